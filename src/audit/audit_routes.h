#pragma once
// The audit HTTP routes: events, statistics, agents, triage, snapshots, ingest, false
// positives, the policy and per-agent overrides, acknowledgement links, and the incident-response
// routes (readiness, notify, channel test, WeChat binding prompt).
#include <functional>
#include <string_view>

#include "base/json.h"

namespace zanu {

class Router;

// Sends one event to every connected browser client (the hub's broadcastAll, set by src/app).
using BrowserBroadcastHook = std::function<void(std::string_view type, const Json& data)>;
void setBrowserBroadcastHook(BrowserBroadcastHook h);

void registerAuditRoutes(Router& router);

}  // namespace zanu
