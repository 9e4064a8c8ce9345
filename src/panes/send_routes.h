#pragma once
// The browser's routes that type into panes: "/api/tmux/send" and "/api/tmux/send-keys".
namespace zanu {

class ResponseWriter;
struct Request;

// {"win_id" | "pane_id", "text", "submit", "callback_to"} or {"win_id", "keys"}.
void handleSend(ResponseWriter& w, Request& r);
// {"win_id" | "pane_id", "keys"}: key names or characters, typed at once.
void handleSendKeys(ResponseWriter& w, Request& r);

}  // namespace zanu
