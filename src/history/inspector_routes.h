#pragma once
// The inspector ("/api/agents/inspector/": a pane's settings row and provider request view, and
// the owner's notes), the history view ("/api/agents/history-view/": chat turns), and the turn
// lookup by index ("/api/tmux/chat_history").
#include <string_view>
#include "base/json.h"
#include "net/http.h"

namespace zanu {

// {"pane_id", "pane", "history_view", "provider_request_view"}; never fails.
Json agentInspectorBuildBundle(std::string_view pane);

void handleAgentInspectorByPane(ResponseWriter& w, Request& r);
void handleAgentHistoryViewByPane(ResponseWriter& w, Request& r);
void handleAgentChatHistory(ResponseWriter& w, Request& r);

}  // namespace zanu
