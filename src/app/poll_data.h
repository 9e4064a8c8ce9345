#pragma once
// The poll data: one master pane's agents with their liveness and reply metrics, the host's
// latest resource sample and the server time.
#include <string_view>
#include "base/json.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

Json buildPollData(std::string_view id);
Json pollAgentStatuses(std::string_view id, const Json& agents);

// GET "/api/poll?pane_id=...".
void handlePoll(ResponseWriter& w, Request& r);
void registerPollRoutes(Router& router);
// Hands buildPollData to the event hub.
void installPollDataBuilder();

}  // namespace zanu
