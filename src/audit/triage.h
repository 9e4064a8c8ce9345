#pragma once
// Triage of one finding (a model's verdict when the autonomy model is configured, else fixed
// heuristics) and the noise gate that throttles notices.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/event.h"
#include "base/error.h"
#include "net/http_client.h"

namespace zanu::audit {

struct NotifyConfig;

struct TriageInput {
  std::string rule_id, severity, category, path, context, agent_id, agent_type, provider, model, direction, action;
  int64_t payload_size_kb = 0;
};

struct TriageResult {
  std::string verdict, confidence, conclusion, action, source;
};

Json triageInputToJson(const TriageInput& in);
Json triageResultToJson(const TriageResult& r);

// The model of the running autonomy loop; absent until that loop runs.
struct AutonomyModelConfig {
  std::string endpoint, model, apiKey;
};
std::optional<AutonomyModelConfig> activeAutonomyConfig();
void setActiveAutonomyConfig(std::optional<AutonomyModelConfig> cfg);

// The audit package's client for its own chat-completions calls (12 s per exchange);
// replaceable in tests.
using AIHTTPClient = std::function<Result<HttpClientResponse>(HttpClientRequest)>;
Result<HttpClientResponse> aiHTTPDo(HttpClientRequest req);
void setAIHTTPClientForTest(AIHTTPClient client);  // empty: the real one
inline constexpr std::chrono::seconds kAIHTTPTimeout{12};

TriageResult TriageFinding(const TriageInput& in);
std::optional<TriageResult> triageViaLLM(const AutonomyModelConfig& cfg, const TriageInput& in);
TriageResult heuristicTriage(const TriageInput& in);

// "sha256:<hex>" over agent | top rule [| first preview]; empty without a ranked finding.
std::string EventFindingHash(const Event& e);
std::string topFindingRule(const std::vector<Finding>& findings);

struct NotifySettings {
  bool suspended = false;
  int64_t cooldownSeconds = 0;
  int64_t windowSeconds = 0;
  int64_t maxPerAgentPerRule = 0;
};
NotifySettings notifySettingsOf(const NotifyConfig& n);
// A policy's seconds as nanoseconds, saturated: a huge hold-back holds for good instead of
// wrapping to a negative span that holds nothing back.
int64_t policySecondsToNanos(int64_t seconds);

class noiseTracker {
 public:
  // "" (notify), "suspended", "cooldown" or "rate_limit".
  std::string EvaluateNotify(const std::string& agent, const std::string& rule, const std::string& hash, int64_t nowNs,
                             const NotifySettings& cfg, const std::string& topSeverity);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<int64_t>> hits_;
  std::map<std::string, int64_t> cooldown_;
};

}  // namespace zanu::audit
