#pragma once
// The runtime event log: per pane session, the latest events sent to its browser clients,
// each stamped with an id, a time and the pane's work context. Memory only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

inline constexpr size_t kRuntimeEventsPerSession = 200;
inline constexpr std::string_view kDefaultRuntimeWorkspace = "workspace-zanu-virtual-employees";

struct runtimeEvent {
  std::string EventID;  // "rt_evt_<n>"
  std::string WorkspaceID, EmployeeID, WorkItemID, ArtifactID, HandoffID;
  std::optional<int64_t> TaskID;
  std::string SessionID;
  std::string RuntimeInstanceID;
  std::string Type;
  std::string TS;
  Json Payload;  // null: none
  uint64_t seq = 0;  // the number in EventID
  size_t bytes = 0;  // what the log counts it as (set when stored)
};

Json runtimeEventToJSON(const runtimeEvent& e);

struct RuntimeEventContext {
  std::string machineID;
  std::optional<int64_t> taskID;
  std::string workspaceID, workItemID, artifactID, handoffID, employeeID;
};

// normPaneID, then the first ":main.0" removed: "w-1001" and "w-1001:main.0" share one.
std::string runtimeSessionID(std::string_view id);

runtimeEvent appendRuntimeEvent(std::string_view paneOrAgent, std::string_view type,
                                Json payload = nullptr);
// The same with the session's context already looked up (a caller publishing many events for
// one pane looks it up once).
runtimeEvent appendRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                                const RuntimeEventContext& ctx);
// The same without handing a copy back (the hub's publishing).
void recordRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                        const RuntimeEventContext& ctx);
// Events after `since` (an event id), oldest first; every event for an empty `since`, one
// that is not an event id, or one from before a restart (above the current counter).
std::vector<runtimeEvent> listRuntimeEvents(std::string_view paneOrAgent, std::string_view since);
// Machine and newest queued task of the session's pane; failed look-ups leave fields empty.
RuntimeEventContext lookupRuntimeEventContext(std::string_view sessionID);

// The pane's stored status record. Stored statuses are kept only while the pane status
// watcher runs, and it is switched off: always none.
std::optional<Json> getPaneStatus(std::string_view paneID);

// The log's bounds beside the events per session: sessions and bytes held in all. Past the
// first, the session appended to least recently is given up; past the second, the oldest events
// of all go first (a session left without events is given up). The event just appended always
// stays.
struct RuntimeEventLimits {
  size_t maxSessions = 256;
  size_t maxBytes = size_t{32} << 20;
};
RuntimeEventLimits runtimeEventLimits();
void setRuntimeEventLimits(const RuntimeEventLimits& limits);

// What the log holds now: sessions, events and their counted bytes.
struct RuntimeEventUsage {
  size_t sessions = 0;
  size_t events = 0;
  size_t bytes = 0;
};
RuntimeEventUsage runtimeEventUsage();

// Tests: an empty log with the counter back at 0.
void resetRuntimeEventsForTests();

}  // namespace zanu
