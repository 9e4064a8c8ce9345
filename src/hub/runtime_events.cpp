#include "hub/runtime_events.h"

#include <malloc.h>

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/adaptive_mutex.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_context.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

struct SessionEvents {
  std::deque<runtimeEvent> events;
  size_t bytes = 0;
  uint64_t lastSeq = 0;  // of its newest event: its place in byLastSeq
};

struct RuntimeEventLog {
  // Every turn appends two events here, from each handler thread at once; a listing copies a
  // few. A short plain lock: readers gain nothing from sharing it.
  AdaptiveMutex mu;
  std::map<std::string, SessionEvents, std::less<>> sessions;
  // The sessions by their newest event's number: the first was appended to least recently.
  std::map<uint64_t, std::string> byLastSeq;
  // The sessions by their oldest event's number: the first holds the oldest event of all.
  std::map<uint64_t, std::string> byFirstSeq;
  size_t events = 0;
  size_t bytes = 0;
  RuntimeEventLimits limits;
  // Bytes given up since the allocator was last asked to hand free pages back.
  size_t freedSinceTrim = 0;
  uint64_t counter = 0;
  // The events' time stamps have whole seconds.
  SecondStamp stamp{true};
};

// Freed in one go past this, the heap's free pages go back to the system.
constexpr size_t kTrimAfterBytes = size_t{8} << 20;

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

// What a JSON value holds, roughly as the heap holds it.
size_t jsonBytes(const Json& v) {
  size_t n = sizeof(Json);
  switch (v.type()) {
    case Json::value_t::string: return n + v.get_ref<const std::string&>().size();
    case Json::value_t::binary: return n + v.get_binary().size();
    case Json::value_t::array:
      for (const auto& e : v) n += jsonBytes(e);
      return n;
    case Json::value_t::object:
      for (const auto& [k, e] : v.items()) n += sizeof(std::string) + k.size() + jsonBytes(e);
      return n;
    default: return n;
  }
}

size_t eventBytes(const runtimeEvent& e) {
  return sizeof(runtimeEvent) + e.EventID.size() + e.WorkspaceID.size() + e.EmployeeID.size() +
         e.WorkItemID.size() + e.ArtifactID.size() + e.HandoffID.size() + e.SessionID.size() +
         e.RuntimeInstanceID.size() + e.Type.size() + e.TS.size() + jsonBytes(e.Payload);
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

// Events given up under the lock, freed after it is released (every agent's events share it).
struct Evicted {
  std::vector<runtimeEvent> events;
  size_t bytes = 0;
};

using SessionIt = std::map<std::string, SessionEvents, std::less<>>::iterator;

// Moves the session's oldest event out.
void evictOldestLocked(RuntimeEventLog& log, SessionIt it, Evicted& out) {
  SessionEvents& s = it->second;
  runtimeEvent& e = s.events.front();
  log.byFirstSeq.erase(e.seq);
  s.bytes -= e.bytes;
  log.bytes -= e.bytes;
  log.events--;
  out.bytes += e.bytes;
  out.events.push_back(std::move(e));
  s.events.pop_front();
  if (!s.events.empty()) log.byFirstSeq.emplace(s.events.front().seq, it->first);
}

void dropSessionLocked(RuntimeEventLog& log, SessionIt it, Evicted& out) {
  while (!it->second.events.empty()) evictOldestLocked(log, it, out);
  log.byLastSeq.erase(it->second.lastSeq);
  log.sessions.erase(it);
}

// Past the bound of sessions, the session appended to least recently is given up; past the
// bound of bytes, the oldest events of all go first. The newest event (the one just stored,
// numbered newest) always stays.
void enforceLimitsLocked(RuntimeEventLog& log, uint64_t newest, Evicted& out) {
  while (log.sessions.size() > log.limits.maxSessions && log.sessions.size() > 1) {
    dropSessionLocked(log, log.sessions.find(log.byLastSeq.begin()->second), out);
  }
  while (log.bytes > log.limits.maxBytes && log.byFirstSeq.begin()->first != newest) {
    auto it = log.sessions.find(log.byFirstSeq.begin()->second);
    evictOldestLocked(log, it, out);
    if (it->second.events.empty()) dropSessionLocked(log, it, out);
  }
}

// Appends the event and hands back the stored one (valid while the lock is held). The events
// it pushes out move to evicted, for the caller to free once the lock is released.
const runtimeEvent& storeRuntimeEventLocked(RuntimeEventLog& log, runtimeEvent e, Evicted& evicted) {
  e.seq = ++log.counter;
  e.EventID = std::string(kEventPrefix) + std::to_string(e.seq);
  e.TS = log.stamp.of(nowTime());
  e.bytes = eventBytes(e);
  const uint64_t seq = e.seq;
  auto [it, fresh] = log.sessions.try_emplace(e.SessionID);
  SessionEvents& s = it->second;
  if (!fresh) log.byLastSeq.erase(s.lastSeq);
  s.lastSeq = seq;
  log.byLastSeq.emplace(seq, it->first);
  if (s.events.empty()) log.byFirstSeq.emplace(seq, it->first);
  s.bytes += e.bytes;
  log.bytes += e.bytes;
  log.events++;
  s.events.push_back(std::move(e));
  while (s.events.size() > kRuntimeEventsPerSession) evictOldestLocked(log, it, evicted);
  enforceLimitsLocked(log, seq, evicted);
  // Never dropped above: it holds the newest event of all.
  return s.events.back();
}

// Frees what was given up, outside the lock; after much was freed the allocator hands its
// free pages back, so a burst of large events leaves no lasting footprint.
void releaseEvicted(Evicted& evicted) {
  if (evicted.events.empty()) return;
  size_t bytes = evicted.bytes;
  evicted.events.clear();
  evicted.events.shrink_to_fit();
  bool trim = false;
  {
    auto& log = eventLog();
    std::lock_guard lock(log.mu);
    log.freedSinceTrim += bytes;
    if (log.freedSinceTrim >= kTrimAfterBytes) {
      log.freedSinceTrim = 0;
      trim = true;
    }
  }
  if (trim) malloc_trim(0);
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
  Evicted evicted;
  struct Release {
    Evicted& e;
    ~Release() { releaseEvicted(e); }
  } release{evicted};  // runs after the lock below is released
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
  auto found = log.sessions.find(session);
  if (found == log.sessions.end()) return {};
  const auto& events = found->second.events;
  // Anything that is not an event id of this run (an id from before a restart is above the
  // counter) selects every event: its client has seen none of these.
  uint64_t after = 0;
  if (auto n = eventNumber(since); n && *n <= log.counter) after = *n;
  std::vector<runtimeEvent> out;
  for (const auto& e : events) {
    if (e.seq > after) out.push_back(e);
  }
  return out;
}

RuntimeEventLimits runtimeEventLimits() {
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  return log.limits;
}

void setRuntimeEventLimits(const RuntimeEventLimits& limits) {
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  log.limits = limits;
  if (log.limits.maxSessions == 0) log.limits.maxSessions = 1;
}

RuntimeEventUsage runtimeEventUsage() {
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  return {log.sessions.size(), log.events, log.bytes};
}

std::optional<Json> getPaneStatus(std::string_view /*paneID*/) { return std::nullopt; }

void resetRuntimeEventsForTests() {
  auto& log = eventLog();
  std::lock_guard lock(log.mu);
  log.sessions.clear();
  log.byLastSeq.clear();
  log.byFirstSeq.clear();
  log.events = 0;
  log.bytes = 0;
  log.freedSinceTrim = 0;
  log.limits = RuntimeEventLimits{};
  log.counter = 0;
}

}  // namespace zanu
