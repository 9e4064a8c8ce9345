#pragma once
// Reading stored events: a filtered newest-first page, one event by id, the audited agents,
// summary counts, and the readiness of incident response.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit/event.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace zanu::audit {

struct QueryOptions {
  std::string AgentID;
  std::optional<TimePoint> From, To;
  std::vector<std::string> Severities;
  std::vector<std::string> RuleIDs;
  std::string Direction;
  int64_t Limit = 100;
  int64_t Offset = 0;
};

struct QueryResult {
  std::vector<Event> events;
  int64_t total = 0;
};
Json queryResultToJson(const QueryResult& r);

// The events of one NDJSON file (missing: none); unparsable lines are skipped.
Result<std::vector<Event>> readEventsFile(const std::string& path, std::vector<Event>* partial = nullptr);

// Over explicit roots (the pipeline's, or a test's).
Result<QueryResult> QueryIn(const std::string& auditRoot, const std::string& workersRoot, QueryOptions opts);
std::optional<Event> GetEventByIDIn(const std::string& auditRoot, const std::string& id);
Result<std::vector<std::string>> AgentsIn(const std::string& workersRoot);
Result<Json> ComputeStatsIn(const std::string& auditRoot, const std::string& workersRoot, QueryOptions opts);

// Through the process's pipeline; empty answers without one.
Result<QueryResult> Query(QueryOptions opts);
std::optional<Event> GetEventByID(const std::string& id);
Result<std::vector<std::string>> Agents();
Result<Json> ComputeStats(QueryOptions opts);

std::vector<std::string> SeveritiesFromCSV(const std::string& csv);

// Whether an IM account is bound (installed by the server; unset: false).
using IMBoundHook = std::function<bool()>;
void setIMBoundHook(IMBoundHook h);
Json GetResponseReadiness();

}  // namespace zanu::audit
