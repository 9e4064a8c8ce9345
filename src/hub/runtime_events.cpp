#include "hub/runtime_events.h"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/adaptive_mutex.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_context.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

struct RuntimeEventLog {
  // Every turn appends two events here, from each handler thread at once; a listing copies a
  // few. A short plain lock: readers gain nothing from sharing it.
  AdaptiveMutex mu;
  std::map<std::string, std::deque<runtimeEvent>, std::less<>> sessions;
  uint64_t counter = 0;
  // The events' time stamps have whole seconds.
  SecondStamp stamp{true};
};

RuntimeEventLog& eventLog() {
  static RuntimeEventLog log;
  return log;
}

constexpr std::string_view kEventPrefix = "rt_evt_";

std::optional<uint64_t> eventNumber(std::string_view id) {
  if (!id.starts_with(kEventPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kEventPrefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string storedType(std::string_view type) {
  std::string t = trimSpace(type);
  if (t == "worker_idle") return "task_completed";
  if (t == "status_change") return "session_status_changed";
  return std::string(type);
}

}  // namespace

std::string runtimeSessionID(std::string_view id) { return shortPaneID(normPaneID(id)); }

Json runtimeEventToJSON(const runtimeEvent& e) {
  Json j = Json::object();
  j["event_id"] = e.EventID;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("workspace_id", e.WorkspaceID);
  text("employee_id", e.EmployeeID);
  text("work_item_id", e.WorkItemID);
  text("artifact_id", e.ArtifactID);
  text("handoff_id", e.HandoffID);
  if (e.TaskID) j["task_id"] = *e.TaskID;
  j["session_id"] = e.SessionID;
  text("runtime_instance_id", e.RuntimeInstanceID);
  j["type"] = e.Type;
  j["ts"] = e.TS;
  if (!e.Payload.is_null()) j["payload"] = e.Payload;
  return j;
}

RuntimeEventContext lookupRuntimeEventContext(std::string_view sessionID) {
  RuntimeEventContext ctx;
  if (auto machine = paneMachineID(normPaneID(sessionID)); machine && *machine) {
    ctx.machineID = std::to_string(**machine);
  }
  if (auto task = newestQueueTaskForPane(sessionID); task && *task) {
    const PaneQueueTask& t = **task;
    ctx.taskID = t.id;
    ctx.workspaceID = t.workspaceID;
    ctx.workItemID = t.workItemID;
    ctx.artifactID = t.artifactID;
    ctx.handoffID = t.handoffID;
    ctx.employeeID = t.employeeID;
  }
  return ctx;
}

runtimeEvent appendRuntimeEvent(std::string_view paneOrAgent, std::string_view type,
                                Json payload) {
  // Both look-ups run before the lock: a slow database never holds up readers.
  return appendRuntimeEvent(paneOrAgent, type, std::move(payload),
                            lookupRuntimeEventContext(runtimeSessionID(paneOrAgent)));
}

namespace {

// Appends the event and hands back the stored one (valid while the lock is held). The oldest
// event it pushes out moves to evicted, for the caller to free once the lock is released.
const runtimeEvent& storeRuntimeEventLocked(RuntimeEventLog& log, runtimeEvent e,
                                            std::optional<runtimeEvent>& evicted) {
  e.seq = ++log.counter;
  e.EventID = std::string(kEventPrefix) + std::to_string(e.seq);
  e.TS = log.stamp.of(nowTime());
  auto& events = log.sessions[e.SessionID];
  events.push_back(std::move(e));
  while (events.size() > kRuntimeEventsPerSession) {
    evicted = std::move(events.front());
    events.pop_front();
  }
  return events.back();
}

runtimeEvent newRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                             const RuntimeEventContext& ctx) {
  runtimeEvent e;
  e.WorkspaceID = isBlank(ctx.workspaceID) ? std::string(kDefaultRuntimeWorkspace) : ctx.workspaceID;
  e.EmployeeID = ctx.employeeID;
  e.WorkItemID = ctx.workItemID;
  e.ArtifactID = ctx.artifactID;
  e.HandoffID = ctx.handoffID;
  e.TaskID = ctx.taskID;
  e.SessionID = runtimeSessionID(paneOrAgent);
  e.RuntimeInstanceID = ctx.machineID;
  e.Type = storedType(type);
  e.Payload = std::move(payload);
  return e;
}

// Stores a new event and hands the stored one to use, under the log's lock. The event it
// pushes out is freed after the lock: every agent's events share it.
template <class Use>
auto storeNewRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                          const RuntimeEventContext& ctx, Use use) {
  runtimeEvent e = newRuntimeEvent(paneOrAgent, type, std::move(payload), ctx);
  auto& log = eventLog();
  std::optional<runtimeEvent> evicted;
  std::lock_guard lock(log.mu);
  return use(storeRuntimeEventLocked(log, std::move(e), evicted));
}

}  // namespace

runtimeEvent appendRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                                const RuntimeEventContext& ctx) {
  return storeNewRuntimeEvent(paneOrAgent, type, std::move(payload), ctx,
                              [](const runtimeEvent& stored) { return stored; });
}

void recordRuntimeEvent(std::string_view paneOrAgent, std::string_view type, Json payload,
                        const RuntimeEventContext& ctx) {
  storeNewRuntimeEvent(paneOrAgent, type, std::move(payload), ctx, [](const runtimeEvent&) {});
}

std::vector<runtimeEvent> listRuntimeEvents(std::string_view paneOrAgent, std::string_view since) {
  std::string session = runtimeSessionID(paneOrAgent);
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  auto it = log.sessions.find(session);
  if (it == log.sessions.end()) return {};
  // Anything that is not an event id of this run (an id from before a restart is above the
  // counter) selects every event: its client has seen none of these.
  uint64_t after = 0;
  if (auto n = eventNumber(since); n && *n <= log.counter) after = *n;
  std::vector<runtimeEvent> out;
  for (const auto& e : it->second) {
    if (e.seq > after) out.push_back(e);
  }
  return out;
}

std::optional<Json> getPaneStatus(std::string_view /*paneID*/) { return std::nullopt; }

void resetRuntimeEventsForTests() {
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  log.sessions.clear();
  log.counter = 0;
}

}  // namespace zanu
