#include "app/poll_data.h"

#include <set>

#include "agent/pane_bindings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/routes.h"
#include "history/lite_metrics.h"
#include "hub/poll_source.h"
#include "net/frame.h"
#include "workspace/resource_sampler.h"

namespace zanu {

Json pollAgentStatuses(std::string_view id, const Json& agents) {
  Json statuses = Json::object();
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view value) {
    std::string shortID = shortPaneID(normPaneID(trimSpace(value)));
    if (shortID.empty() || !seen.insert(shortID).second) return;
    if (auto metrics = agentInspectorLiteMetrics(shortID)) statuses[shortID + ":main.0"] = *metrics;
  };
  add(id);
  if (agents.is_array()) {
    for (const auto& row : agents) add(getString(row, "name"));
  }
  return statuses;
}

Json buildPollData(std::string_view id) {
  auto listed = listAgentsByPane(id);
  Json agents = listed && listed->is_array() ? *listed : Json::array();
  Json out = Json::object();
  out["success"] = true;
  out["pane_id"] = shortPaneID(normPaneID(id));
  out["agents"] = agents;
  out["statuses"] = pollAgentStatuses(id, agents);
  out["system_resources"] = systemResourceSnapshotToJSON(resourceHub().getLatest());
  out["server_time"] = formatRFC3339(nowTime());
  return out;
}

void handlePoll(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  J(w, buildPollData(r.query("pane_id")));
}

void registerPollRoutes(Router& router) {
  bindRoute(router, "/api/poll", RouteClass::AuthOnly, handlePoll);
}

void installPollDataBuilder() {
  setPollDataBuilder([](std::string_view id) { return buildPollData(id); });
}

}  // namespace zanu
