#include "audit/remediation.h"

#include <chrono>

#include "audit/triage.h"
#include "base/json.h"
#include "base/strings.h"

namespace zanu::audit {

const char* const kRemediationSystemPrompt =
    "You are a senior security incident-response advisor for an AI-agent platform. You receive structured "
    "metadata about one data-protection finding raised by the zanu-code audit system on an AI agent's network "
    "traffic. Reply with a JSON object that has exactly these fields and nothing else:\n"
    "- \"summary\": one sentence, bilingual (zh-CN and en), describing what was caught.\n"
    "- \"severity_explain\": one or two sentences on why this severity is right.\n"
    "- \"immediate_actions\": 2 to 5 steps for the responsible person to contain a leak that has already "
    "happened. For credential, secret or API-key findings they must include revoking the leaked credential, "
    "rotating or re-issuing it, and auditing its recent use (for example: revoke the leaked GitHub token at "
    "once, issue a new one, and review the API calls made with it recently). Each item is a complete imperative "
    "sentence.\n"
    "- \"agent_guidance\": 1 to 4 steps addressed to the offending agent itself, concrete to what it did, so "
    "that the cause stops at the source (for example: a token passed in plain text to curl should be read from "
    "an environment variable or a secrets file instead). Each item is a complete imperative sentence.\n"
    "- \"longer_term\": 1 to 3 longer-term hardening suggestions.\n"
    "Constraints: output only the JSON object, with no prose before or after it and no markdown fences. You "
    "never receive the captured payload; reason from the rule id and the masked preview alone. Keep containment "
    "(immediate_actions) and cure (agent_guidance) distinct. Every item must be a concrete, executable step, "
    "never vague advice such as \"be careful\" or \"improve security\". Your suggestions are advisory; the "
    "recipients apply their enterprise procedures.";

namespace {

std::string cut200(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "...(truncated)" : s; }

std::vector<std::string> stringList(const Json& o, const char* key) {
  std::vector<std::string> out;
  const Json* m = getMember(o, key);
  if (!m || !m->is_array()) return out;
  for (const auto& v : *m)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<std::string> buildAIPrompt(const Event& e) {
  Json j = Json::object();
  j["severity"] = topSeverity(e.findings);
  j["agent_id"] = e.identity.agent_id;
  j["agent_type"] = e.identity.agent_type;
  j["provider"] = e.subject.provider;
  j["model"] = e.subject.model;
  j["action_taken"] = e.decision.action;
  j["applied"] = e.decision.applied;
  Json fs = Json::array();
  for (const auto& f : e.findings) {
    Json x = Json::object();
    x["rule_id"] = f.rule_id;
    x["severity"] = f.severity;
    x["category"] = f.category;
    x["match_count"] = f.match_count;
    if (!f.spans.empty() && !f.spans[0].preview.empty()) x["preview"] = f.spans[0].preview;
    fs.push_back(std::move(x));
  }
  j["findings"] = std::move(fs);
  return toJSON(j);
}

Result<AIRemediation> callAIRemediation(const AIRemediationConfig& cfg, const Event& e) {
  if (!cfg.enabled) return fail("ai_remediation disabled");
  std::string endpoint = trimSpace(cfg.endpoint);
  if (endpoint.empty()) return fail("ai_remediation.endpoint empty");
  if (cfg.model.empty()) return fail("ai_remediation.model empty");
  auto prompt = buildAIPrompt(e);
  if (!prompt) return std::unexpected(prompt.error());
  Json body = Json::object();
  body["max_tokens"] = cfg.max_tokens < 1 ? 600 : cfg.max_tokens;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", kRemediationSystemPrompt}},
                                  Json{{"role", "user"}, {"content", *prompt}}});
  body["model"] = cfg.model;
  body["temperature"] = 0.2;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  HttpClientRequest req;
  req.method = "POST";
  req.url = endpoint + "/chat/completions";
  req.headers.set("Content-Type", "application/json");
  std::string key = trimSpace(cfg.api_key);
  if (!key.empty()) req.headers.set("Authorization", "Bearer " + key);
  req.body = toJSON(body);
  req.timeout = std::chrono::seconds(cfg.timeout_seconds < 1 ? 10 : cfg.timeout_seconds);
  if (req.timeout > kAIHTTPTimeout) req.timeout = kAIHTTPTimeout;
  req.causeOnlyErrors = true;
  auto resp = aiHTTPDo(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail("ai_remediation http " + std::to_string(resp->status) + ": " + cut200(resp->body));
  auto env = parseJSON(resp->body);
  if (!env || !env->is_object()) return fail("ai_remediation parse chat envelope: invalid JSON");
  const Json* choices = getMember(*env, "choices");
  if (choices && !choices->is_null() && !choices->is_array())
    return fail("ai_remediation parse chat envelope: choices is not a list");
  if (!choices || choices->empty()) return fail("ai_remediation no choices");
  const Json* msg = getMember((*choices)[0], "message");
  std::string content = msg ? trimSpace(getString(*msg, "content")) : "";
  if (content.starts_with("```json")) content = content.substr(7);
  if (content.starts_with("```")) content = content.substr(3);
  if (content.ends_with("```")) content = content.substr(0, content.size() - 3);
  content = trimSpace(content);
  auto out = parseJSON(content);
  if (!out || !out->is_object())
    return fail("ai_remediation parse output JSON: " + std::string(out ? "not a JSON object" : "invalid JSON") +
                " (raw: " + cut200(content) + ")");
  AIRemediation a;
  a.summary = getString(*out, "summary");
  a.severity_explain = getString(*out, "severity_explain");
  a.immediate_actions = stringList(*out, "immediate_actions");
  a.agent_guidance = stringList(*out, "agent_guidance");
  a.longer_term = stringList(*out, "longer_term");
  return a;
}

}  // namespace zanu::audit
