#pragma once
// The one way a line built from request fields is typed into a pane. tmux hands every byte of
// the line to the pane as a key: a control character in a field acts before the shell reads
// any quote (^U erases the line, CR runs what is typed so far, ESC starts a sequence), so no
// field may hold one; and only a caller who holds the right to type gets a line typed.
// Update hints, relaunch, restart, start-up scripts and project links all come through here.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace zanu {

// One value that goes into a typed line, or into the start-up script that a typed line runs.
struct TypedField {
  std::string name;  // as the request or the pane's settings name it ("post_install_hint")
  std::string value;
  // A script's text (the start-up script): its line feeds, carriage returns and tabs are
  // lines and indentation of a file the shell reads, never keys.
  bool script = false;
};

// Who asks for the typing: a request (its token must hold the right to type) or the server
// itself (start-up provisioning, a pane started for a binding, a bot whose binding a holder of
// the right made).
class Typist {
 public:
  static Typist of(const Request& r) { return Typist(&r); }
  static Typist server() { return Typist(nullptr); }
  const Request* request() const { return request_; }

 private:
  explicit Typist(const Request* r) : request_(r) {}
  const Request* request_;
};

// The first control character of text (C0, DEL, C1; for a script, line feed, carriage
// return and tab are allowed), as its byte offset; npos when there is none.
size_t firstTypedControl(std::string_view text, bool script = false);

// Forbidden when a request's token lacks the right to type; what names the thing refused.
Status requireRightToType(const Typist& who, std::string_view what);
// Bad request naming the first field that holds a control character.
Status checkTypedFields(const std::vector<TypedField>& fields);
// Both checks of a line typed for a caller, before anything is done for it.
Status admitTypedLine(const Typist& who, std::string_view what, const std::vector<TypedField>& fields);

// A row of the pane message queue as it will be delivered: the dispatcher presses a
// "command" row's message as keys followed by Enter, and pastes any other row's message as a
// prompt (its line feeds are the prompt's own).
struct QueuedRowText {
  std::string type;
  TypedField message;  // named as the request names it ("message", "steps[1].message")
  // false when the request gave the message (or the type) as something other than a string:
  // stored as its JSON text, it would be checked in one form and typed in another.
  bool strings = true;
};

// Making or changing a queue row is typing into its pane, later: the caller must hold the
// right to type, a row's message and type are strings, and a "command" row's message is a typed
// line, so it holds no control character. Every route that writes rows the dispatcher will
// deliver asks this first.
Status admitQueuedRows(const Typist& who, std::string_view what, const std::vector<QueuedRowText>& rows);

// Types line into the pane at target (a pane of this server, "w-N:main.0") as literal text, then
// Enter. The caller's right and the fields are checked first; the finished line must hold no
// control character either (a field the caller forgot to list is still caught).
Status typeLineIntoPane(const Typist& who, std::string_view what, const std::string& target,
                        std::string_view line, const std::vector<TypedField>& fields);

// Whether e is one of the gate's refusals (the right or a field), not a failure of tmux.
bool isTypedLineRefusal(const Error& e);
// The refusal as a reply: 403 or 400 with {"detail": message}.
void answerTypedLineRefusal(ResponseWriter& w, const Error& e);

}  // namespace zanu
