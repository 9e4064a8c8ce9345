#pragma once
// The policy autonomy loop: at a fixed interval a model reads statistics of the recent audit
// events and a summary of the policy and proposes patches, which are held against limits and a
// forbidden list, merged into "policy.json" and committed to git. Every tick leaves one
// decision record in "~/zanu-ai/autonomy/decisions.ndjson".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/event.h"
#include "audit/policy_patch.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace zanu::audit {

struct AutonomyLLM {
  std::string endpoint, model, api_key;
};

struct AutonomyConfig {
  bool enabled = false;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds lookback{0};
  int64_t max_changes_per_hour = 0;
  int64_t max_changes_per_tick = 0;
  std::optional<std::vector<std::string>> forbidden_actions;  // null when absent
  AutonomyLLM llm;
  // Zero spans and limits take their defaults; empty model fields their environment fallbacks.
  void applyDefaults();
};

// The written form ("interval" as "10m0s", "forbidden_actions" null when absent); with mask
// an "api_key" is shown as eight asterisks.
Json autonomyConfigToJson(const AutonomyConfig& c, bool maskKey);
Result<AutonomyConfig> decodeAutonomyConfig(std::string_view body);
// An empty path means the default one; a missing file is the disabled default.
Result<AutonomyConfig> LoadAutonomyConfig(const std::string& path);
// A duration as JSON writes it: surrounding double quotes stripped, "" and "null" keep value.
Status unmarshalJSONDuration(const Json& token, std::chrono::nanoseconds& value);

std::string autonomyDir();  // ~/zanu-ai/autonomy (relative "zanu-ai/autonomy" without a home)
std::string autonomyConfigPath();
std::string decisionsPath();

struct AutonomyDecisionAction {
  std::string kind;
  PolicyPatch patch;
  std::string rationale;
  bool applied = false;
  std::string skipped_reason;
};

struct AutonomyDecision {
  std::string id;
  TimePoint timestamp{};
  std::string trigger;
  std::optional<TimePoint> events_window_from, events_window_to;  // absent: the zero time
  int64_t events_considered = 0;
  std::string llm_response_text;
  std::vector<AutonomyDecisionAction> actions;  // written as null when empty
  std::string policy_hash_before, policy_hash_after, git_sha, error;
  int appliedCount() const;
};

Json decisionToJson(const AutonomyDecision& d);
std::optional<AutonomyDecision> decisionFromJson(const Json& j);
std::string newDecisionID();  // "dec-" + UUID v4

// The configuration of the running loop (set by StartAutonomy, or by the run and explain
// commands for their duration); triage and explanation use its model.
std::optional<AutonomyConfig> activeAutonomy();
void setActiveAutonomy(std::optional<AutonomyConfig> cfg);

// Ends a loop started with it (the server passes none: its loop never ends).
class AutonomyStop {
 public:
  void stop();
  bool stopped() const;
  // Waits until the deadline or the stop; true when stopped.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Starts the loop at most once per process.
void StartAutonomy(const AutonomyConfig& cfg, std::shared_ptr<AutonomyStop> stop = nullptr);
// A cancellation test for a tick's model call (a client that went away); may be empty.
using CancelFn = std::function<bool()>;
AutonomyDecision RunOneTickNow(const std::string& trigger, CancelFn cancelled = {});
AutonomyDecision runOneTick(const AutonomyConfig& cfg, const std::string& trigger, CancelFn cancelled = {});

// The decision log.
void appendDecision(const AutonomyDecision& d);
std::vector<AutonomyDecision> ReadDecisions(int64_t limit);
std::optional<AutonomyDecision> ReadDecisionByID(const std::string& id);
int64_t recentDecisionsCount(std::chrono::nanoseconds window);

// The tick's pieces.
std::string violatesConstraints(const PolicyPatch& p, const std::optional<std::vector<std::string>>& forbidden);
bool hasAnyPatch(const PolicyPatch& p);
Json buildAutonomyStats(const std::vector<Event>& events);
Json summarizePolicyForSuggesterMin(const Policy& p);
std::string autonomySystemPrompt(const std::optional<std::vector<std::string>>& forbidden);
Result<std::string> callAutonomyLLM(const AutonomyConfig& cfg, const Json& summary, const Json& stats,
                                    const CancelFn& cancelled);
struct AutonomyProposal {
  std::string kind, rationale;
  PolicyPatch patch;
};
Result<std::vector<AutonomyProposal>> parseAutonomyResponse(const std::string& text);

// One chat-completions call through the audit package's client: the first choice's content.
// bodyLimit: the bytes of a failed reply kept in its error.
Result<std::string> chatCompletion(const AutonomyLLM& llm, const std::string& system, const std::string& user,
                                   int maxTokens, double temperature, std::chrono::seconds deadline,
                                   size_t bodyLimit, bool prefixUnmarshal, const CancelFn& cancelled);

// Tests: the clock, the loop's start delay, and a fresh process state.
void setAutonomyClockForTest(std::function<TimePoint()> clock);
void setAutonomyStartDelayForTest(std::chrono::nanoseconds d);
void resetAutonomyForTest();
TimePoint autonomyNow();

}  // namespace zanu::audit
