#pragma once
// The history views' routes: history sync, the numbered items of the captured request, the
// highest history id and one tool of a stored or live turn.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

// The agent a history route names: the path without the prefix, "/" trimmed at both ends and
// the first ":main.0" removed. None for an empty id or one that names no folder ("/", "\",
// NUL, "." or ".."): the route answers 400 "pane id required".
std::optional<std::string> historyRoutePaneID(const Request& r, std::string_view prefix);
// A reply with its object keys in byte order, as every history view answers.
void historyJ(ResponseWriter& w, const Json& v);
// The first value of a query parameter, trimmed.
std::string historyQuery(const Request& r, std::string_view key);

// The flat, numbered items of the rebuilt conversation (user, thinking, tool, assistant).
std::vector<Json> agentInspectorBuildSyncItems(std::string_view paneID, const aiGatewayCurrentSnapshot& current,
                                               const aiGatewayReplySnapshot& reply);

void handleAgentHistorySyncByPane(ResponseWriter& w, Request& r);
void handleAgentCurrentHistoryByPane(ResponseWriter& w, Request& r);
void handleAgentHistoryTurnByPane(ResponseWriter& w, Request& r);
void handleAgentHistoryIDsByPane(ResponseWriter& w, Request& r);
void handleAgentCurrentHistoryToolDetailByPane(ResponseWriter& w, Request& r);

void handleAgentUsageLogByPane(ResponseWriter& w, Request& r);

void registerHistoryRoutes(Router& router);

}  // namespace zanu
