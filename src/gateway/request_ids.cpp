#include "gateway/request_ids.h"

#include <cerrno>
#include <span>
#include <unistd.h>

#include "core/foreign_files.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

std::string lowerType(const Json& o, std::string_view key) { return toLowerASCII(aiGatewayTextOf(o, key)); }

// The input items as the question rule takes them, where they stand: a non-empty list, else
// one present value.
std::span<const Json> questionItemsIn(const Json& body) {
  const Json& input = jsonMember(body, "input");
  if (input.is_array() && !input.empty()) return input.get_ref<const Json::array_t&>();
  if (getMember(body, "input") != nullptr && !input.is_null()) return {&input, 1};
  return {};
}

}  // namespace

std::string aiGatewayExtractQuestion(const Json& body) {
  std::string q = aiGatewayQuestionFromMessageList(jsonMember(body, "messages"));
  if (q.empty()) q = aiGatewayQuestionFromItems(questionItemsIn(body));
  if (q.empty()) q = aiGatewayTextOf(body, "input");
  if (q.empty()) {
    q = aiGatewayFirstNonEmpty({aiGatewayTextOf(body, "prompt"), aiGatewayTextOf(body, "question"),
                                aiGatewayTextOf(body, "query"), aiGatewayTextOf(body, "message")});
  }
  if (!q.empty()) aiGatewaySanitizeUserQuestionInPlace(q);
  return q;
}

std::string aiGatewayCurrentQuestion(const aiGatewayCurrentSnapshot& current) {
  if (!isNonEmptyObject(current.body)) return "";
  std::string q = aiGatewayExtractQuestion(current.body);
  if (!q.empty()) aiGatewaySanitizeUserQuestionInPlace(q);
  return q;
}

bool aiGatewayIsToolContinuation(const Json& body) {
  if (!body.is_object()) return false;
  // The last message that is a non-empty object, looked up in place: the list is the whole
  // conversation.
  const Json* lastMessage = nullptr;
  if (const Json& messages = jsonMember(body, "messages"); messages.is_array()) {
    for (auto it = messages.rbegin(); it != messages.rend() && lastMessage == nullptr; ++it) {
      if (isNonEmptyObject(*it)) lastMessage = &*it;
    }
  }
  if (lastMessage != nullptr) {
    const Json& last = *lastMessage;
    std::string role = lowerType(last, "role");
    if (role == "tool" || role == "function") return true;
    if (role != "user") return false;
    const Json& content = jsonMember(last, "content");
    if (!content.is_array()) return false;
    for (const auto& p : content) {
      if (!isNonEmptyObject(p)) continue;
      std::string type = lowerType(p, "type");
      if (type == "tool_result" || type == "tool_use_result" || type == "function_call_output") return true;
    }
    return false;
  }
  std::span<const Json> items = questionItemsIn(body);
  if (items.empty() || !isNonEmptyObject(items.back())) return false;
  std::string type = lowerType(items.back(), "type");
  for (auto t : {"tool_result", "tool_use_result", "function_call_output", "shell_call_output", "computer_call_output",
                 "apply_patch_call_output", "custom_tool_call_output", "local_shell_call_output"}) {
    if (type == t) return true;
  }
  return false;
}

std::string aiGatewayAuxiliaryKind(std::string_view question, const Json& body) {
  // Only the start is read: the question can be the whole prompt.
  constexpr std::string_view kSuggestionMark = "[SUGGESTION MODE";
  if (std::string_view q = skipLeadingSpace(question);
      q.size() >= kSuggestionMark.size() && equalFoldASCII(q.substr(0, kSuggestionMark.size()), kSuggestionMark)) {
    return "suggestion";
  }
  if (const Json* mt = getMember(body, "max_tokens"); mt && mt->is_number() && aiGatewayInt(*mt) == 1) return "probe";
  if (const Json& meta = jsonMember(body, "metadata"); isNonEmptyObject(meta)) {
    for (auto key : {"purpose", "kind", "category"}) {
      const Json& v = jsonMember(meta, key);
      if (v.is_string() && toLowerASCII(trimSpace(v.get<std::string>())).find("suggestion") != std::string::npos) {
        return "suggestion";
      }
    }
  }
  if (toLowerASCII(trimSpace(aiGatewayTitleSystemInstruction(body))).starts_with("you are a title generator")) {
    return "title";
  }
  return "";
}

std::string aiGatewayTitleSystemInstruction(const Json& body) {
  if (const Json* system = getMember(body, "system"); system && !system->is_null()) {
    if (std::string s = trimSpace(aiGatewayFlattenPromptValue(*system)); !s.empty()) return s;
  }
  // The messages where they stand: the list is the whole conversation.
  if (const Json& messages = jsonMember(body, "messages"); messages.is_array()) {
    for (const auto& m : messages) {
      if (!isNonEmptyObject(m) || !equalFoldASCII(aiGatewayTextOf(m, "role"), "system")) continue;
      return trimSpace(aiGatewayFlattenPromptValue(jsonMember(m, "content")));
    }
  }
  return "";
}

bool aiGatewayLooksLikeTitleRequest(const Json& body) {
  if (!body.is_object()) return false;
  return toLowerASCII(trimSpace(aiGatewayTitleSystemInstruction(body))).starts_with("you are a title generator");
}

void aiGatewayWriteTitleFile(std::string_view agent, std::string_view turnID, std::string_view model,
                             std::string_view status, std::string_view title, std::string_view updatedAt) {
  auto failed = [&](const std::string& err) {
    std::string who = aiGatewayValidAgentID(agent) ? std::string(agent) : quoteQ(agent);
    logf("[ai-gateway] write title.json failed for {}: {}", who, err);
  };
  std::string dir = aiGatewayHistoryDir(agent);
  if (dir.empty()) return failed(std::string(kInvalidAgentID));
  Json obj = {{"model", model}, {"status", status}, {"title", trimSpace(title)}, {"turn_id", turnID}, {"updated_at", updatedAt}};
  // In the agent's workspace: replaced link-free, in a folder that exists already.
  auto place = aiGatewayHistoryPlace(agent, "title.json");
  if (!place) return failed(std::string(kInvalidAgentID));
  if (auto st = writeForeignFile(*place, toJSONIndent(obj, false), {.makeDirs = false}); !st) failed(st.error().message);
}

std::string aiGatewayHeaderFirst(const Headers& headers, std::string_view name) {
  for (const auto& v : headers.values(name)) {
    if (std::string t = trimSpace(v); !t.empty()) return t;
  }
  return "";
}

aiGatewayCodexTurnMetadata aiGatewayExtractCodexTurnMetadata(const Headers& headers) {
  aiGatewayCodexTurnMetadata m;
  std::string raw = aiGatewayHeaderFirst(headers, "X-Codex-Turn-Metadata");
  if (raw.empty()) return m;
  auto parsed = parseJSON(raw);
  if (!parsed || !parsed->is_object()) return m;
  // A member of the wrong type fails the whole decoding.
  for (auto key : {"session_id", "turn_id", "thread_source"}) {
    if (const Json* v = getMember(*parsed, key); v && !v->is_null() && !v->is_string()) return m;
  }
  if (const Json* v = getMember(*parsed, "turn_started_at_unix_ms"); v && !v->is_null() && !v->is_number_integer()) return m;
  m.session_id = aiGatewayTextOf(*parsed, "session_id");
  m.turn_id = aiGatewayTextOf(*parsed, "turn_id");
  m.thread_source = aiGatewayTextOf(*parsed, "thread_source");
  m.turn_started_at_unix_ms = getInt(*parsed, "turn_started_at_unix_ms");
  return m;
}

std::string aiGatewayExtractSessionIDFromHeaders(const Headers& headers, const aiGatewayCodexTurnMetadata& meta) {
  if (!meta.session_id.empty()) return meta.session_id;
  for (auto name : {"X-Claude-Code-Session-Id", "Session_id", "Session-Id", "X-Window-Id"}) {
    if (std::string v = aiGatewayHeaderFirst(headers, name); !v.empty()) return v;
  }
  std::string w = aiGatewayHeaderFirst(headers, "X-Codex-Window-Id");
  if (auto colon = w.find(':'); colon != std::string::npos && !isBlank(std::string_view(w).substr(0, colon))) {
    return trimSpace(std::string_view(w).substr(0, colon));
  }
  return w;
}

std::string aiGatewayExtractSessionIDFromBody(const Json& body) {
  const Json& meta = jsonMember(body, "metadata");
  if (!isNonEmptyObject(meta)) return "";
  if (std::string s = aiGatewayTextOf(meta, "session_id"); !s.empty()) return s;
  std::string user = aiGatewayTextOf(meta, "user_id");
  if (user.empty()) return "";
  auto parsed = parseJSON(user);
  if (!parsed || !parsed->is_object()) return "";
  return aiGatewayTextOf(*parsed, "session_id");
}

std::string aiGatewayExtractConversationID(const Json& body) {
  return aiGatewayFirstNonEmpty({aiGatewayTextOf(body, "conversation_id"), aiGatewayTextOf(body, "session_id"),
                                 aiGatewayTextOf(body, "thread_id"), aiGatewayTextOf(body, "chat_id")});
}

aiGatewayRequestIDs aiGatewayRequestIdentifiers(const Headers& headers, const Json& body) {
  auto meta = aiGatewayExtractCodexTurnMetadata(headers);
  aiGatewayRequestIDs ids;
  ids.conversationID = aiGatewayFirstNonEmpty({aiGatewayExtractSessionIDFromHeaders(headers, meta),
                                               aiGatewayExtractSessionIDFromBody(body),
                                               aiGatewayExtractConversationID(body), aiGatewayShortID()});
  ids.requestID = aiGatewayFirstNonEmpty({aiGatewayTextOf(body, "request_id"), aiGatewayTextOf(body, "id"), aiGatewayShortID()});
  ids.turnID = aiGatewayFirstNonEmpty({meta.turn_id, aiGatewayTextOf(body, "turn_id"), aiGatewayShortID()});
  return ids;
}

std::string aiGatewayExtractErrorText(std::string_view body, const std::optional<std::string>& transportError) {
  if (transportError) return trimSpace(*transportError);
  if (auto parsed = parseJSON(body); parsed && parsed->is_object()) {
    if (std::string d = aiGatewayTextOf(*parsed, "detail"); !d.empty()) return d;
    if (const Json& err = jsonMember(*parsed, "error"); isNonEmptyObject(err)) {
      if (std::string m = aiGatewayTextOf(err, "message"); !m.empty()) return m;
    }
  }
  return trimSpace(body);
}

namespace {

// The cut of a folded text (or of its first n + 2 code points, which cut the same).
std::string previewOfFolded(std::string folded, size_t n) {
  if (codePointCount(folded) <= n) return folded;
  return trimRightSpace(firstCodePoints(folded, n)) + "...";
}

}  // namespace

std::string aiGatewayPreviewText(std::string_view text, int64_t n) {
  if (n < 0) return joinStrings(splitFields(text), " ");
  // Folded only as far as the preview reaches: a long answer is not split whole.
  aiGatewayGrowingPreview p(static_cast<size_t>(n));
  p.add(text);
  return p.preview();
}

bool aiGatewayGrowingPreview::add(std::string_view chunk) {
  if (full_) return false;
  size_t i = 0;
  while (i < chunk.size()) {
    const unsigned char c = static_cast<unsigned char>(chunk[i]);
    std::string_view bytes;
    size_t runes = 1;
    if (c < 0x80) {
      if (isSpaceRune(c)) {
        if (!folded_.empty()) spacePending_ = true;
        ++i;
        continue;
      }
      // Visible ASCII goes in as one run, no longer than the preview can still use.
      const size_t want = codePoints_ >= n_ + 2 ? 1 : n_ + 2 - codePoints_;
      size_t j = i + 1;
      while (j < chunk.size() && j - i < want && static_cast<unsigned char>(chunk[j]) < 0x80 &&
             !isSpaceRune(static_cast<unsigned char>(chunk[j])))
        ++j;
      bytes = chunk.substr(i, j - i);
      runes = j - i;
    } else {
      const DecodedRune r = decodeRune(chunk, i);
      if (r.valid && isSpaceRune(r.rune)) {
        if (!folded_.empty()) spacePending_ = true;
        i += r.size;
        continue;
      }
      bytes = chunk.substr(i, r.size);
    }
    i += bytes.size();
    if (spacePending_) {
      folded_ += ' ';
      ++codePoints_;
      spacePending_ = false;
    }
    folded_.append(bytes);
    codePoints_ += runes;
    if (codePoints_ > n_ + 1) {
      full_ = true;
      break;
    }
  }
  return true;
}

std::string aiGatewayGrowingPreview::preview() const { return previewOfFolded(folded_, n_); }


// The random source never fails quietly here (base ends the process instead), so there is no
// time-based fallback.
std::string aiGatewayShortID() { return randomHex(4); }

}  // namespace zanu
