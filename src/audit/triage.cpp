#include "audit/triage.h"

#include <algorithm>
#include <limits>

#include "audit/policy.h"
#include "base/crypto.h"
#include "base/guarded.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

Guarded<std::optional<AutonomyModelConfig>>& autonomySlot() {
  static Guarded<std::optional<AutonomyModelConfig>> g;
  return g;
}
Guarded<AIHTTPClient>& clientSlot() {
  static Guarded<AIHTTPClient> g;
  return g;
}

std::string cut60(const std::string& s) {
  if (s.empty()) return "未知字段";
  if (s.size() <= 60) return s;
  return s.substr(0, 60) + "…";
}

std::string severityOr(const std::string& s, const char* def) { return validSeverity(s) ? s : def; }

const char* kTriageInstructions =
    "You are a senior security analyst triaging a data-loss-prevention alert raised on AI-agent network traffic. "
    "Decide whether the match is a real secret or personal-data leak or a false positive, and recommend one action. "
    "Weigh these signals in order: (1) the path of the match in the request body: provider protocol fields "
    "(for example .signature, the Anthropic thinking signature), base64 image data (.source.data, data:image) and "
    "message or diagnostic ids are almost always false positives, while an authorization header, a tool-call "
    "argument or user content could be real; (2) the rule: structured credentials (api_key or sk- keys, jwt, "
    "bearer, aws, private key) weigh more than the generic high_entropy rule, which fires on any random-looking "
    "string such as base64, hashes or encoded blobs; (3) the masked context: a match wrapped in more base64 or "
    "encoded data is likely a blob; (4) the destination: outbound traffic to the agent's own sanctioned model "
    "provider is far lower risk than traffic to an unknown destination. Answer with a JSON object only, no "
    "markdown, with the keys \"verdict\" (false_positive|low|medium|high|critical), \"confidence\" "
    "(high|medium|low), \"conclusion\" (one sentence for a non-expert) and \"action\" (one short recommended "
    "action).";

}  // namespace

Json triageInputToJson(const TriageInput& in) {
  Json j = Json::object();
  j["rule_id"] = in.rule_id;
  j["severity"] = in.severity;
  j["category"] = in.category;
  j["path"] = in.path;
  j["context"] = in.context;
  j["agent_id"] = in.agent_id;
  j["agent_type"] = in.agent_type;
  j["provider"] = in.provider;
  j["model"] = in.model;
  j["direction"] = in.direction;
  j["action"] = in.action;
  j["payload_size_kb"] = in.payload_size_kb;
  return j;
}

Json triageResultToJson(const TriageResult& r) {
  Json j = Json::object();
  j["verdict"] = r.verdict;
  j["confidence"] = r.confidence;
  j["conclusion"] = r.conclusion;
  j["action"] = r.action;
  j["source"] = r.source;
  return j;
}

std::optional<AutonomyModelConfig> activeAutonomyConfig() { return autonomySlot().get(); }
void setActiveAutonomyConfig(std::optional<AutonomyModelConfig> cfg) { autonomySlot().set(std::move(cfg)); }

Result<HttpClientResponse> aiHTTPDo(HttpClientRequest req) {
  if (auto c = clientSlot().get()) return c(std::move(req));
  if (req.timeout.count() == 0 || req.timeout > kAIHTTPTimeout) req.timeout = kAIHTTPTimeout;
  return httpDo(req);
}

void setAIHTTPClientForTest(AIHTTPClient client) { clientSlot().set(std::move(client)); }

std::optional<TriageResult> triageViaLLM(const AutonomyModelConfig& cfg, const TriageInput& in) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = cfg.endpoint;
  req.headers.set("Content-Type", "application/json");
  if (!cfg.apiKey.empty()) req.headers.set("Authorization", "Bearer " + cfg.apiKey);
  Json body = Json::object();
  body["model"] = cfg.model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", kTriageInstructions}},
                                  Json{{"role", "user"}, {"content", toJSON(triageInputToJson(in))}}});
  body["max_tokens"] = 400;
  body["temperature"] = 0.1;
  req.body = toJSON(body);
  req.timeout = kAIHTTPTimeout;
  auto resp = aiHTTPDo(std::move(req));
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  std::string text = resp->body.substr(0, 1 << 20);
  auto reply = parseJSON(text);
  if (!reply || !reply->is_object()) return std::nullopt;
  const Json* choices = getMember(*reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* msg = getMember((*choices)[0], "message");
  if (!msg) return std::nullopt;
  std::string content = getString(*msg, "content");
  size_t open = content.find('{'), close = content.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
  auto obj = parseJSON(content.substr(open, close - open + 1));
  if (!obj || !obj->is_object()) return std::nullopt;
  TriageResult r{getString(*obj, "verdict"), getString(*obj, "confidence"), getString(*obj, "conclusion"),
                 getString(*obj, "action"), "llm"};
  if (r.verdict.empty()) return std::nullopt;
  return r;
}

TriageResult heuristicTriage(const TriageInput& in) {
  std::string path = toLowerASCII(in.path), rule = toLowerASCII(in.rule_id);
  auto has = [](const std::string& s, const char* n) { return s.find(n) != std::string::npos; };
  if (has(path, "signature") || has(path, ".source.data") || has(path, "data:image") || path.ends_with("_id") ||
      has(path, "message_id"))
    return {"false_positive", "high", "命中落在协议/ID 字段(" + cut60(in.path) + "),并非用户机密。",
            "标记误报,或给该字段加白名单。", "heuristic"};
  if (has(rule, "high_entropy") && (has(path, "header") || has(path, "authorization")))
    return {"high", "medium", "高熵串出现在请求头中,可能是凭证泄露。", "立即核实该值,确认是凭证则吊销并改走密钥管理。",
            "heuristic"};
  if (has(rule, "high_entropy"))
    return {"false_positive", "medium", "高熵串多为 base64/编码内容(如图片、哈希、签名),通常不是真实密钥。",
            "抽查上下文确认;是编码数据则标记误报。", "heuristic"};
  if (has(rule, "api_key") || has(rule, "jwt") || has(rule, "bearer") || has(rule, "aws") || has(rule, "private_key"))
    return {severityOr(in.severity, "high"), "medium",
            "检测到结构化凭证特征(" + cut60(in.rule_id) + "),有真实泄露风险。",
            "确认是否真实密钥;若是,吊销并通过密钥管理传递,勿明文外发。", "heuristic"};
  if (in.category == "pii" || has(rule, "pii"))
    return {severityOr(in.severity, "medium"), "medium", "检测到个人信息(PII),需确认是否应外发。",
            "核实合规性;非必要则脱敏或拦截。", "heuristic"};
  return {severityOr(in.severity, "low"), "low", "命中一条规则,证据不足以判定真伪,建议人工抽查。",
          "查看命中上下文后再定性。", "heuristic"};
}

TriageResult TriageFinding(const TriageInput& in) {
  if (auto cfg = activeAutonomyConfig(); cfg && !cfg->endpoint.empty() && !cfg->model.empty())
    if (auto r = triageViaLLM(*cfg, in)) return *r;
  return heuristicTriage(in);
}

namespace {
const Finding* topFinding(const std::vector<Finding>& fs) {
  const Finding* top = nullptr;
  int best = 0;
  for (const auto& f : fs) {
    int r = severityRank(f.severity);
    if (r > best) {
      best = r;
      top = &f;
    }
  }
  return top;
}
}  // namespace

std::string EventFindingHash(const Event& e) {
  const Finding* top = topFinding(e.findings);
  if (!top) return "";
  std::string data = e.identity.agent_id + "|" + top->rule_id;
  if (!top->spans.empty()) data += "|" + top->spans[0].preview;
  return "sha256:" + sha256Hex(data);
}

std::string topFindingRule(const std::vector<Finding>& findings) {
  if (const Finding* top = topFinding(findings)) return top->rule_id;
  return findings.empty() ? "" : findings[0].rule_id;
}

int64_t policySecondsToNanos(int64_t seconds) {
  constexpr int64_t kNs = 1000000000LL;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNs;
  return std::clamp(seconds, -kMax, kMax) * kNs;
}

NotifySettings notifySettingsOf(const NotifyConfig& n) {
  return {n.suspended, n.cooldown_seconds, n.window_seconds, n.max_per_agent_per_rule};
}

std::string noiseTracker::EvaluateNotify(const std::string& agent, const std::string& rule, const std::string& hash,
                                         int64_t now, const NotifySettings& cfg, const std::string& topSeverity) {
  bool critical = topSeverity == "critical";
  bool severe = critical || topSeverity == "high";
  if (cfg.suspended && !critical) return "suspended";
  std::lock_guard lock(mu_);
  if (!severe && !hash.empty() && cfg.cooldownSeconds > 0) {
    auto it = cooldown_.find(hash);
    if (it != cooldown_.end() && now - it->second < policySecondsToNanos(cfg.cooldownSeconds)) return "cooldown";
  }
  if (!critical && cfg.windowSeconds > 0 && cfg.maxPerAgentPerRule > 0) {
    std::string key = agent + "|" + rule;
    auto& times = hits_[key];
    // Saturated at both ends: a window reaching before the clock's start holds every hit kept.
    int64_t span = policySecondsToNanos(cfg.windowSeconds);
    int64_t from = now < std::numeric_limits<int64_t>::min() + span ? std::numeric_limits<int64_t>::min() : now - span;
    std::vector<int64_t> kept;
    for (int64_t t : times)
      if (t > from) kept.push_back(t);
    if (static_cast<int64_t>(kept.size()) >= cfg.maxPerAgentPerRule) {
      times = std::move(kept);
      return "rate_limit";
    }
    kept.push_back(now);
    times = std::move(kept);
  }
  if (!hash.empty() && cfg.cooldownSeconds > 0) cooldown_[hash] = now;
  return "";
}

}  // namespace zanu::audit
