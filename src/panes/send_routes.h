#pragma once
// The browser's routes that type into panes: "/api/tmux/send" and "/api/tmux/send-keys".
#include <functional>
#include <string>

#include "base/json.h"

namespace zanu {

class ResponseWriter;
struct Request;

// {"win_id" | "pane_id", "text", "submit", "callback_to"} or {"win_id", "keys"}.
void handleSend(ResponseWriter& w, Request& r);
// {"win_id" | "pane_id", "keys"}: key names or characters, typed at once.
void handleSendKeys(ResponseWriter& w, Request& r);

// How a prompt the send route held ended, for the windows that watch the pane: a page reloaded
// while the server still held its prompt learns the end from it. The event's data: "agent_id"
// (short id), "ok", "status" and "error" (the route's answer), "text_bytes" and "text_head" (the
// prompt's length in bytes and its first 200 code points, to know it by). src/app installs the
// hub's publishAgent (which also keeps it in the pane's runtime events); unset, nothing is told.
using SendEndNotifier = std::function<void(const std::string& shortPane, const Json& end)>;
void setSendEndNotifier(SendEndNotifier notifier);

}  // namespace zanu
