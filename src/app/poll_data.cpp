#include "app/poll_data.h"

#include <map>
#include <set>

#include "agent/pane_bindings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/bind_route.h"
#include "core/pane_reach.h"
#include "history/lite_metrics.h"
#include "hub/poll_source.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "workspace/resource_sampler.h"

namespace zanu {

Json pollAgentStatuses(std::string_view id, const Json& agents) {
  // A map keyed by pane: written in ascending key order, each metrics object as it came.
  std::map<std::string, Json> byPane;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view value) {
    std::string shortID = shortPaneID(normPaneID(trimSpace(value)));
    if (shortID.empty() || !seen.insert(shortID).second) return;
    if (auto metrics = agentInspectorLiteMetrics(shortID)) byPane[shortID + ":main.0"] = *metrics;
  };
  add(id);
  if (agents.is_array()) {
    for (const auto& row : agents) add(getString(row, "name"));
  }
  Json statuses = Json::object();
  for (auto& [pane, metrics] : byPane) statuses[pane] = std::move(metrics);
  return statuses;
}

Json buildPollData(std::string_view id) {
  auto listed = listAgentsByPane(id);
  Json agents = listed && listed->is_array() ? *listed : Json::array();
  Json statuses = pollAgentStatuses(id, agents);
  // A map on the wire: its keys in ascending order.
  Json out = Json::object();
  out["agents"] = std::move(agents);
  out["pane_id"] = shortPaneID(normPaneID(id));
  out["server_time"] = formatRFC3339(nowTime());
  out["statuses"] = std::move(statuses);
  out["success"] = true;
  out["system_resources"] = systemResourceSnapshotToJSON(resourceHub().getLatest());
  return out;
}

void handlePoll(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  const std::string pane = r.query("pane_id");
  if (refusePaneReach(w, r, pane)) return;
  J(w, pollDataSeenBy(buildPollData(pane), callerHeldPane(r)));
}

void registerPollRoutes(Router& router) {
  bindRoute(router, "/api/poll", RouteClass::AuthOnly, handlePoll);
}

void installPollDataBuilder() {
  setPollDataBuilder([](std::string_view id) { return buildPollData(id); });
}

}  // namespace zanu
