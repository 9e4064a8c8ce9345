#include "panes/typed_line.h"

#include "base/log.h"
#include "base/strings.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

bool isControlRune(char32_t r, bool script) {
  if (script && (r == '\n' || r == '\r' || r == '\t')) return false;
  return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f);
}

}  // namespace

size_t firstTypedControl(std::string_view text, bool script) {
  for (const RuneStep& r : runesOf(text)) {
    if (r.valid && isControlRune(r.rune, script)) return r.pos;
  }
  return std::string_view::npos;
}

Status requireRightToType(const Typist& who, std::string_view what) {
  if (who.request() == nullptr || callerMayType(*who.request())) return {};
  return fail(std::string(what) + " needs the prompt permission: it types into the pane",
              ErrorKind::Forbidden);
}

Status checkTypedFields(const std::vector<TypedField>& fields) {
  for (const TypedField& f : fields) {
    if (firstTypedControl(f.value, f.script) != std::string_view::npos) {
      return fail(f.name + " must not contain control characters", ErrorKind::BadRequest);
    }
  }
  return {};
}

Status admitTypedLine(const Typist& who, std::string_view what, const std::vector<TypedField>& fields) {
  if (auto right = requireRightToType(who, what); !right) return right;
  return checkTypedFields(fields);
}

Status admitQueuedRows(const Typist& who, std::string_view what, const std::vector<QueuedRowText>& rows) {
  if (auto right = requireRightToType(who, what); !right) return right;
  for (const QueuedRowText& row : rows) {
    if (!row.strings) return fail(row.message.name + " and type must be strings", ErrorKind::BadRequest);
    if (row.type != "command") continue;
    if (auto clean = checkTypedFields({row.message}); !clean) return clean;
  }
  return {};
}

Status typeLineIntoPane(const Typist& who, std::string_view what, const std::string& target,
                        std::string_view line, const std::vector<TypedField>& fields) {
  if (auto admitted = admitTypedLine(who, what, fields); !admitted) return admitted;
  if (firstTypedControl(line) != std::string_view::npos) {
    logf("[typed-line] {} for {} refused: the line holds a control character", what, quoteQ(target));
    return fail(std::string(what) + ": the line holds a control character", ErrorKind::BadRequest);
  }
  // "-l": the line is text, never a key name such as "C-c" or "Enter".
  if (auto typed = tmuxOnPane("send-keys", target, {"-l", "--", std::string(line)}); !typed) {
    return std::unexpected(typed.error());
  }
  if (auto entered = tmuxOnPane("send-keys", target, {"Enter"}); !entered) {
    return std::unexpected(entered.error());
  }
  return {};
}

bool isTypedLineRefusal(const Error& e) {
  return e.kind == ErrorKind::BadRequest || e.kind == ErrorKind::Forbidden;
}

void answerTypedLineRefusal(ResponseWriter& w, const Error& e) { httpErr(w, httpStatusFor(e), e.message); }

}  // namespace zanu
