#pragma once
// The audit HTTP routes: events, statistics, agents, triage, snapshots, ingest, false
// positives, the policy and per-agent overrides, and acknowledgement links.
namespace zanu {

class Router;

void registerAuditRoutes(Router& router);

}  // namespace zanu
