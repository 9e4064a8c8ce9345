#include "audit/autonomy.h"

#include <sys/stat.h>

#include <atomic>
#include <map>

#include "audit/pipeline.h"
#include "audit/policy_git.h"
#include "audit/queries.h"
#include "audit/triage.h"
#include "base/env.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace zanu::audit {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultInterval = std::chrono::nanoseconds(10min);
constexpr auto kDefaultLookback = std::chrono::nanoseconds(24h);
constexpr int64_t kDefaultMaxPerHour = 5;
constexpr int64_t kDefaultMaxPerTick = 3;
constexpr const char* kDefaultModel = "deepseek-v4-pro";
constexpr uintmax_t kRotateAbove = 10u * 1024 * 1024;
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

struct AutonomyState {
  std::mutex logMu;   // the decision log
  std::mutex tickMu;  // one tick at a time, so two ticks never both pass the hourly limit
  std::mutex startMu;
  bool started = false;
  std::shared_ptr<AutonomyStop> stop;
};

AutonomyState& st() {
  static AutonomyState s;
  return s;
}

Guarded<std::optional<AutonomyConfig>>& activeSlot() {
  static Guarded<std::optional<AutonomyConfig>> g;
  return g;
}
Guarded<std::function<TimePoint()>>& clockSlot() {
  static Guarded<std::function<TimePoint()>> g;
  return g;
}
std::atomic<int64_t> startDelayNs{std::chrono::nanoseconds(30s).count()};

const char* jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string durationParseError(const std::string& text) {
  std::string s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  bool numeric = !s.empty();
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
  if (numeric) return "missing unit in duration " + quoteQ(text);
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
  size_t j = i;
  while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
  if (i > 0 && j > i) {
    std::string unit = s.substr(i, j - i);
    if (unit != "ns" && unit != "us" && unit != "\xC2\xB5s" && unit != "\xCE\xBCs" && unit != "ms" && unit != "s" &&
        unit != "m" && unit != "h")
      return "unknown unit " + quoteQ(unit) + " in duration " + quoteQ(text);
  }
  return "invalid duration " + quoteQ(text);
}

std::string formatDecisionTime(const std::optional<TimePoint>& t) {
  return t ? formatRFC3339Nano(*t) : std::string(kZeroTime);
}

std::optional<TimePoint> parseDecisionTime(const std::string& s) {
  if (s.empty() || s.starts_with("0001-01-01T00:00:00")) return std::nullopt;
  return parseRFC3339(s);
}

std::string rotationStamp(TimePoint t) {
  std::string s = formatRFC3339(t);  // 2026-05-15T08:01:02Z
  for (char& c : s)
    if (c == ':') c = '-';
  return s;
}

Status decodeStringField(const Json& obj, const char* key, std::string& out, const std::string& where) {
  const Json* v = getMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail("json: cannot unmarshal " + std::string(jsonKind(*v)) + " into " + where + "." + key +
                                   " of type string");
  out = v->get<std::string>();
  return {};
}

Status decodeIntField(const Json& obj, const char* key, int64_t& out, const std::string& where) {
  const Json* v = getMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return fail("json: cannot unmarshal " + std::string(jsonKind(*v)) + " into " + where +
                                           "." + key + " of type int");
  out = v->get<int64_t>();
  return {};
}

const char* kTickPrompt =
    "You are the autonomous policy administrator for the audit system of zanu-code, a server that runs teams of AI "
    "coding agents and inspects the traffic they send to model services. Your job: read the recent audit-event "
    "statistics and the current policy summary below, and propose targeted changes to policy.json so that the "
    "system catches more real incidents and raises fewer false positives.\n"
    "\n"
    "You work without human approval: your output is applied directly, limited only by numeric rate limits and a "
    "forbidden-action list.\n"
    "\n"
    "Answer with ONLY a JSON object, no markdown and no commentary outside it, of this form:\n"
    "{\"actions\": [{\"kind\": \"...\", \"rationale\": \"...\", \"patch\": {...}}]}\n"
    "- \"kind\" is one of \"rule_override\", \"allow_list\", \"custom_rule\", \"preventive_toggle\".\n"
    "- \"rationale\" is one or two sentences citing the event statistics.\n"
    "- \"patch\" is a policy patch; one example of each part:\n"
    "  {\"rules_override\": [{\"id\": \"secret.bearer_token\", \"severity\": \"low\", \"default_action\": \"log\"}]}\n"
    "  {\"custom_rules\": [{\"id\": \"custom.foo\", \"label\": \"Foo token\", \"category\": \"secret\", "
    "\"severity\": \"medium\", \"scan_directions\": [\"outbound\"], \"default_action\": \"log\", "
    "\"match\": {\"type\": \"regex\", \"pattern\": \"foo_[a-z0-9]{16}\", \"flags\": \"i\"}}]}\n"
    "  {\"allow_list\": {\"paths\": [\".messages[0].content[0].source.data\"], \"agents\": [\"w-1002\"], "
    "\"content_hashes\": [\"sha256:0000000000000000000000000000000000000000000000000000000000000000\"]}}\n"
    "  {\"preventive\": {\"enabled\": true}}\n"
    "\n"
    "Guidelines (heuristics, not rules):\n"
    "- Lowering a severity, adding allow-list entries and disabling a rule that is clearly broken are safe.\n"
    "- New custom rules and broader allow lists need clear evidence in the statistics.\n"
    "- Turning inline blocking on (preventive enabled) has the highest impact: propose it only with at least three "
    "supporting events.\n"
    "- When nothing is actionable, answer {\"actions\": []}.\n"
    "\n"
    "You are FORBIDDEN from these actions on this deployment: ";

Result<Json> decodeChatReply(const std::string& body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKind(j)) + " into chat completion of type object");
  const Json* choices = getMember(j, "choices");
  if (choices && !choices->is_null() && !choices->is_array())
    return fail("json: cannot unmarshal " + std::string(jsonKind(*choices)) + " into chat completion.choices of type array");
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

void AutonomyConfig::applyDefaults() {
  if (interval.count() == 0) interval = kDefaultInterval;
  if (lookback.count() == 0) lookback = kDefaultLookback;
  if (max_changes_per_hour == 0) max_changes_per_hour = kDefaultMaxPerHour;
  if (max_changes_per_tick == 0) max_changes_per_tick = kDefaultMaxPerTick;
  // The file wins; the environment only fills what it leaves empty.
  auto envFirst = [](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (auto v = getEnv(n); v && !v->empty()) return *v;
    return std::string();
  };
  if (llm.endpoint.empty()) llm.endpoint = envFirst({"AUTONOMY_LLM_ENDPOINT", "ZANU_AI_GATEWAY_LLM_ENDPOINT"});
  if (llm.model.empty()) llm.model = envFirst({"AUTONOMY_LLM_MODEL"});
  if (llm.model.empty()) llm.model = kDefaultModel;
  if (llm.api_key.empty()) llm.api_key = envFirst({"AUTONOMY_LLM_API_KEY", "ZANU_AI_GATEWAY_LLM_API_KEY"});
}

Json autonomyConfigToJson(const AutonomyConfig& c, bool maskKey) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["interval"] = formatDuration(c.interval);
  j["lookback"] = formatDuration(c.lookback);
  j["max_changes_per_hour"] = c.max_changes_per_hour;
  j["max_changes_per_tick"] = c.max_changes_per_tick;
  if (c.forbidden_actions) {
    Json a = Json::array();
    for (const auto& s : *c.forbidden_actions) a.push_back(s);
    j["forbidden_actions"] = std::move(a);
  } else {
    j["forbidden_actions"] = nullptr;
  }
  Json l = Json::object();
  l["endpoint"] = c.llm.endpoint;
  l["model"] = c.llm.model;
  if (!c.llm.api_key.empty()) l["api_key"] = maskKey ? std::string("********") : c.llm.api_key;
  j["llm"] = std::move(l);
  return j;
}

Status unmarshalJSONDuration(const Json& token, std::chrono::nanoseconds& value) {
  std::string text = token.is_string() ? token.get<std::string>() : toJSON(token);
  size_t a = 0, b = text.size();
  while (a < b && text[a] == '"') a++;
  while (b > a && text[b - 1] == '"') b--;
  text = text.substr(a, b - a);
  if (text.empty() || text == "null") return {};
  auto d = parseDuration(text);
  if (!d) return fail("autonomy: invalid duration " + quoteQ(text) + ": " + durationParseError(text));
  value = *d;
  return {};
}

Result<AutonomyConfig> decodeAutonomyConfig(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(std::string("autonomy: parse: ") + e.what());
  }
  AutonomyConfig c;
  auto wrap = [](const Error& e) { return fail("autonomy: parse: " + e.message); };
  if (!j.is_null()) {
    const std::string w = "AutonomyConfig";
    if (!j.is_object()) return fail("autonomy: parse: json: cannot unmarshal " + std::string(jsonKind(j)) + " into " + w);
    if (const Json* v = getMember(j, "enabled"); v && !v->is_null()) {
      if (!v->is_boolean()) return fail("autonomy: parse: json: cannot unmarshal " + std::string(jsonKind(*v)) + " into " +
                                        w + ".enabled of type bool");
      c.enabled = v->get<bool>();
    }
    if (const Json* v = getMember(j, "interval"))
      if (auto s = unmarshalJSONDuration(*v, c.interval); !s) return wrap(s.error());
    if (const Json* v = getMember(j, "lookback"))
      if (auto s = unmarshalJSONDuration(*v, c.lookback); !s) return wrap(s.error());
    if (auto s = decodeIntField(j, "max_changes_per_hour", c.max_changes_per_hour, w); !s) return wrap(s.error());
    if (auto s = decodeIntField(j, "max_changes_per_tick", c.max_changes_per_tick, w); !s) return wrap(s.error());
    if (const Json* v = getMember(j, "forbidden_actions"); v && !v->is_null()) {
      if (!v->is_array()) return fail("autonomy: parse: json: cannot unmarshal " + std::string(jsonKind(*v)) + " into " +
                                      w + ".forbidden_actions of type []string");
      std::vector<std::string> list;
      for (const auto& el : *v) {
        if (el.is_string()) list.push_back(el.get<std::string>());
        else if (el.is_null()) list.emplace_back();
        else return fail("autonomy: parse: json: cannot unmarshal " + std::string(jsonKind(el)) + " into " + w +
                         ".forbidden_actions of type string");
      }
      c.forbidden_actions = std::move(list);
    }
    if (const Json* l = getMember(j, "llm"); l && !l->is_null()) {
      if (!l->is_object()) return fail("autonomy: parse: json: cannot unmarshal " + std::string(jsonKind(*l)) + " into " +
                                      w + ".llm of type object");
      for (auto [key, field] : {std::pair{"endpoint", &c.llm.endpoint}, std::pair{"model", &c.llm.model},
                                std::pair{"api_key", &c.llm.api_key}})
        if (auto s = decodeStringField(*l, key, *field, w + ".llm"); !s) return wrap(s.error());
    }
  }
  // A timer needs a positive period: a negative interval would spin it.
  if (c.interval.count() < 0) return fail("autonomy: interval must be positive", ErrorKind::BadRequest);
  c.applyDefaults();
  return c;
}

Result<AutonomyConfig> LoadAutonomyConfig(const std::string& path) {
  std::string p = path.empty() ? autonomyConfigPath() : path;
  auto text = readFile(p);  // own-place: the autonomy folder in the server's state (0700)
  if (!text) {
    if (!fileExists(p)) {
      AutonomyConfig c;
      c.applyDefaults();
      return c;
    }
    return fail("autonomy: read " + p + ": " + errnoText(EACCES));
  }
  return decodeAutonomyConfig(*text);
}

std::string autonomyDir() {
  std::string home = homeDir();
  if (home.empty()) return pathJoin({"zanu-ai", "autonomy"});
  return pathJoin({home, "zanu-ai", "autonomy"});
}
std::string autonomyConfigPath() { return pathJoin({autonomyDir(), "autonomy.json"}); }
std::string decisionsPath() { return pathJoin({autonomyDir(), "decisions.ndjson"}); }

// ---------------------------------------------------------------------------------------------
// Decision records

int AutonomyDecision::appliedCount() const {
  int n = 0;
  for (const auto& a : actions) n += a.applied ? 1 : 0;
  return n;
}

Json decisionToJson(const AutonomyDecision& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["timestamp"] = formatRFC3339Nano(d.timestamp);
  j["trigger"] = d.trigger;
  j["events_window_from"] = formatDecisionTime(d.events_window_from);
  j["events_window_to"] = formatDecisionTime(d.events_window_to);
  j["events_considered"] = d.events_considered;
  if (!d.llm_response_text.empty()) j["llm_response_text"] = d.llm_response_text;
  if (d.actions.empty()) {
    j["actions"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& act : d.actions) {
      Json o = Json::object();
      o["kind"] = act.kind;
      o["patch"] = policyPatchToJson(act.patch);
      o["rationale"] = act.rationale;
      o["applied"] = act.applied;
      if (!act.skipped_reason.empty()) o["skipped_reason"] = act.skipped_reason;
      a.push_back(std::move(o));
    }
    j["actions"] = std::move(a);
  }
  j["policy_hash_before"] = d.policy_hash_before;
  if (!d.policy_hash_after.empty()) j["policy_hash_after"] = d.policy_hash_after;
  if (!d.git_sha.empty()) j["git_sha"] = d.git_sha;
  if (!d.error.empty()) j["error"] = d.error;
  return j;
}

std::optional<AutonomyDecision> decisionFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  AutonomyDecision d;
  d.id = getString(j, "id");
  if (auto t = parseRFC3339(getString(j, "timestamp"))) d.timestamp = *t;
  d.trigger = getString(j, "trigger");
  d.events_window_from = parseDecisionTime(getString(j, "events_window_from"));
  d.events_window_to = parseDecisionTime(getString(j, "events_window_to"));
  d.events_considered = getInt(j, "events_considered");
  d.llm_response_text = getString(j, "llm_response_text");
  if (const Json* a = getMember(j, "actions"); a && a->is_array()) {
    for (const auto& el : *a) {
      if (!el.is_object()) continue;
      AutonomyDecisionAction act;
      act.kind = getString(el, "kind");
      if (const Json* p = getMember(el, "patch"))
        if (auto patch = decodePolicyPatch(*p)) act.patch = std::move(*patch);
      act.rationale = getString(el, "rationale");
      act.applied = getBool(el, "applied");
      act.skipped_reason = getString(el, "skipped_reason");
      d.actions.push_back(std::move(act));
    }
  }
  d.policy_hash_before = getString(j, "policy_hash_before");
  d.policy_hash_after = getString(j, "policy_hash_after");
  d.git_sha = getString(j, "git_sha");
  d.error = getString(j, "error");
  return d;
}

std::string newDecisionID() { return "dec-" + newUUIDv4(); }

// ---------------------------------------------------------------------------------------------
// The decision log

namespace {

// Every decodable record of the current log, in file order (the log lock is held).
std::vector<AutonomyDecision> readAllLocked() {
  std::vector<AutonomyDecision> out;
  auto text = readFile(decisionsPath());  // own-place: the autonomy folder in the server's state (0700)
  if (!text) return out;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto j = parseJSON(line);
    if (!j) continue;
    if (auto d = decisionFromJson(*j)) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

void appendDecision(const AutonomyDecision& d) {
  std::lock_guard lock(st().logMu);
  std::string path = decisionsPath();
  if (auto s = mkdirAll(pathDir(path), 0700); !s) {  // own-place: the autonomy folder in the server's state (0700)
    logf("[autonomy] mkdir decisions: {}", s.error().message);
    return;
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && static_cast<uintmax_t>(sb.st_size) > kRotateAbove) {
    std::string rotated = path + "." + rotationStamp(autonomyNow());
    if (::rename(path.c_str(), rotated.c_str()) == 0) logf("[autonomy] rotated decisions.ndjson \u2192 {}", pathBase(rotated));
    else logf("[autonomy] rotate decisions: {}", errnoText(errno));
  }
  std::string line = toJSON(decisionToJson(d)) + "\n";
  if (auto s = appendFile(path, line, 0600); !s) {  // own-place: the autonomy folder in the server's state (0700)
    if (s.error().message.starts_with("open ")) logf("[autonomy] open decisions: {}", s.error().message);
    else logf("[autonomy] write decision: {}", s.error().message);
  }
}

std::vector<AutonomyDecision> ReadDecisions(int64_t limit) {
  if (limit <= 0) limit = 100;
  std::vector<AutonomyDecision> all;
  {
    std::lock_guard lock(st().logMu);
    all = readAllLocked();
  }
  std::vector<AutonomyDecision> out;
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int64_t>(out.size()) < limit; ++it)
    out.push_back(std::move(*it));
  return out;
}

std::optional<AutonomyDecision> ReadDecisionByID(const std::string& id) {
  for (auto& d : ReadDecisions(100000))
    if (d.id == id) return std::move(d);
  return std::nullopt;
}

int64_t recentDecisionsCount(std::chrono::nanoseconds window) {
  TimePoint since = autonomyNow() - window;
  std::lock_guard lock(st().logMu);
  int64_t n = 0;
  for (const auto& d : readAllLocked())
    if (d.timestamp >= since && d.appliedCount() > 0) n++;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The tick's pieces

std::string violatesConstraints(const PolicyPatch& p, const std::optional<std::vector<std::string>>& forbidden) {
  if (forbidden)
    for (const auto& name : *forbidden) {
      if (name == "enable_preventive_block" && p.preventive && p.preventive->enabled)
        return "forbidden: enable_preventive_block";
      if (name == "custom_rules_add" && !p.custom_rules.empty()) return "forbidden: custom_rules_add";
      if (name == "rules_override" && !p.rules_override.empty()) return "forbidden: rules_override";
      if (name == "allow_list" && p.allow_list) return "forbidden: allow_list";
    }
  if (!hasAnyPatch(p)) return "empty_patch";
  return "";
}

bool hasAnyPatch(const PolicyPatch& p) {
  if (!p.rules_override.empty() || !p.custom_rules.empty() || p.preventive) return true;
  return p.allow_list &&
         (!p.allow_list->paths.empty() || !p.allow_list->content_hashes.empty() || !p.allow_list->agents.empty());
}

Json buildAutonomyStats(const std::vector<Event>& events) {
  Json ruleHits = Json::object(), agentHits = Json::object(), providerHits = Json::object(),
       actionCounts = Json::object();
  auto bump = [](Json& obj, const std::string& key) {
    Json& v = obj[key];
    v = v.is_number_integer() ? v.get<int64_t>() + 1 : 1;
  };
  for (const auto& e : events) {
    const std::string& agent = e.identity.agent_id;
    if (!agent.empty()) bump(agentHits, agent);
    if (!e.subject.provider.empty()) bump(providerHits, e.subject.provider);
    if (!e.decision.action.empty()) bump(actionCounts, e.decision.action);
    for (const auto& f : e.findings) {
      Json& r = ruleHits[f.rule_id];
      if (!r.is_object()) r = Json{{"count", 0}, {"by_agent", Json::object()}, {"severities", Json::object()}};
      r["count"] = r["count"].get<int64_t>() + 1;
      if (!agent.empty()) bump(r["by_agent"], agent);
      bump(r["severities"], f.severity);
    }
  }
  Json s = Json::object();
  s["events"] = static_cast<int64_t>(events.size());
  s["rule_hits"] = std::move(ruleHits);
  s["agent_hits"] = std::move(agentHits);
  s["provider_hits"] = std::move(providerHits);
  s["action_counts"] = std::move(actionCounts);
  return s;
}

Json summarizePolicyForSuggesterMin(const Policy& p) {
  Json s = Json::object();
  s["version"] = p.version;
  s["enabled"] = p.enabled;
  s["fail_mode"] = p.fail_mode;
  s["hash"] = p.Hash;
  s["preventive_enabled"] = p.preventive.enabled;
  if (!p.rules_override.empty()) {
    Json a = Json::array();
    for (const auto& o : p.rules_override)
      a.push_back(Json{{"id", o.id}, {"disabled", o.disabled}, {"severity", o.severity},
                       {"default_action", o.default_action}});
    s["rules_override"] = std::move(a);
  }
  if (!p.custom_rules.empty()) s["custom_rules_count"] = static_cast<int64_t>(p.custom_rules.size());
  return s;
}

std::string autonomySystemPrompt(const std::optional<std::vector<std::string>>& forbidden) {
  std::string list = forbidden && !forbidden->empty() ? joinStrings(*forbidden, ", ") : "(none)";
  return std::string(kTickPrompt) + list;
}

Result<std::string> chatCompletion(const AutonomyLLM& llm, const std::string& system, const std::string& user,
                                   int maxTokens, double temperature, std::chrono::seconds deadline,
                                   size_t bodyLimit, bool prefixUnmarshal, const CancelFn& cancelled) {
  Json body = Json::object();
  body["model"] = llm.model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
  body["max_tokens"] = maxTokens;
  body["temperature"] = temperature;
  HttpClientRequest req;
  req.method = "POST";
  req.url = llm.endpoint;
  req.headers.set("Content-Type", "application/json");
  if (!llm.api_key.empty()) req.headers.set("Authorization", "Bearer " + llm.api_key);
  req.body = toJSON(body);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  if (cancelled) req.cancelled = cancelled;
  req.causeOnlyErrors = true;  // the endpoint may carry a key in its query
  auto resp = aiHTTPDo(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail("status " + std::to_string(resp->status) + ": " + resp->body.substr(0, bodyLimit));
  auto reply = decodeChatReply(resp->body);
  if (!reply) return fail((prefixUnmarshal ? "unmarshal: " : "") + reply.error().message);
  const Json* choices = getMember(*reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return fail("no choices");
  const Json& first = (*choices)[0];
  const Json* msg = first.is_object() ? getMember(first, "message") : nullptr;
  return msg && msg->is_object() ? getString(*msg, "content") : std::string();
}

Result<std::string> callAutonomyLLM(const AutonomyConfig& cfg, const Json& summary, const Json& stats,
                                    const CancelFn& cancelled) {
  Json user = Json::object();
  user["current_policy_summary"] = summary;
  user["event_stats"] = stats;
  return chatCompletion(cfg.llm, autonomySystemPrompt(cfg.forbidden_actions), toJSONSorted(user), 2000, 0.2, 60s,
                        2048, true, cancelled);
}

Result<std::vector<AutonomyProposal>> parseAutonomyResponse(const std::string& text) {
  size_t open = text.find('{'), close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close)
    return fail("no JSON object in response");
  Json j;
  try {
    j = Json::parse(text.substr(open, close - open + 1));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::vector<AutonomyProposal> out;
  const Json* actions = getMember(j, "actions");
  if (!actions || actions->is_null()) return out;
  if (!actions->is_array())
    return fail("json: cannot unmarshal " + std::string(jsonKind(*actions)) + " into actions of type array");
  for (const auto& el : *actions) {
    AutonomyProposal p;
    if (el.is_null()) {
      out.push_back(std::move(p));
      continue;
    }
    if (!el.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKind(el)) + " into actions of type object");
    if (auto s = decodeStringField(el, "kind", p.kind, "autonomyProposal"); !s) return std::unexpected(s.error());
    if (auto s = decodeStringField(el, "rationale", p.rationale, "autonomyProposal"); !s) return std::unexpected(s.error());
    if (const Json* patch = getMember(el, "patch")) {
      auto decoded = decodePolicyPatch(*patch);
      if (!decoded) return std::unexpected(decoded.error());
      p.patch = std::move(*decoded);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The tick and the loop

AutonomyDecision runOneTick(const AutonomyConfig& cfg, const std::string& trigger, CancelFn cancelled) {
  std::lock_guard tickLock(st().tickMu);
  AutonomyDecision d;
  d.id = newDecisionID();
  d.timestamp = autonomyNow();
  d.trigger = trigger;

  int64_t n = recentDecisionsCount(1h);
  if (n >= cfg.max_changes_per_hour) {
    d.error = "rate limited (" + std::to_string(n) + "/" + std::to_string(cfg.max_changes_per_hour) + " in last hour)";
    appendDecision(d);
    logf("[autonomy] tick skipped: {}", d.error);
    return d;
  }
  TimePoint to = autonomyNow();
  TimePoint from = to - cfg.lookback;
  d.events_window_from = from;
  d.events_window_to = to;

  QueryOptions q;
  q.From = from;
  q.To = to;
  q.Limit = 1000;
  auto res = Query(q);
  if (!res) {
    d.error = "query: " + res.error().message;
    appendDecision(d);
    return d;
  }
  d.events_considered = static_cast<int64_t>(res->events.size());

  auto pipeline = defaultPipeline();
  std::shared_ptr<const Policy> policy = pipeline ? pipeline->CurrentPolicy() : nullptr;
  Json summary = nullptr;
  if (policy) {
    summary = summarizePolicyForSuggesterMin(*policy);
    d.policy_hash_before = policy->Hash;
  }
  Json stats = buildAutonomyStats(res->events);
  if (d.events_considered == 0) {
    appendDecision(d);
    return d;
  }

  auto reply = callAutonomyLLM(cfg, summary, stats, cancelled);
  if (!reply) {
    d.error = "llm: " + reply.error().message;
    appendDecision(d);
    logf("[autonomy] llm failed: {}", reply.error().message);
    return d;
  }
  d.llm_response_text = *reply;
  auto proposals = parseAutonomyResponse(*reply);
  if (!proposals) {
    d.error = "parse: " + proposals.error().message;
    appendDecision(d);
    return d;
  }

  int64_t applied = 0;
  bool outsideCommitted = false;
  for (auto& p : *proposals) {
    AutonomyDecisionAction act{p.kind, p.patch, p.rationale, false, ""};
    if (applied >= cfg.max_changes_per_tick) {
      act.skipped_reason = "per_tick_cap";
    } else if (auto why = violatesConstraints(p.patch, cfg.forbidden_actions); !why.empty()) {
      act.skipped_reason = why;
    } else {
      // The owner's edits since the last commit get a commit of their own, so reverting this
      // decision later undoes only its own change.
      if (!outsideCommitted) {
        GitAutoCommitDecision(kOutsideChangesMessage);
        outsideCommitted = true;
      }
      if (auto s = applyPatch(p.patch); !s) {
        act.skipped_reason = "apply_error: " + s.error().message;
      } else {
        act.applied = true;
        applied++;
      }
    }
    d.actions.push_back(std::move(act));
  }
  if (pipeline)
    if (auto after = pipeline->CurrentPolicy()) d.policy_hash_after = after->Hash;
  if (applied > 0) {
    logf("[autonomy] tick applied {} / proposed {}", applied, proposals->size());
    d.git_sha = GitAutoCommitDecisionReturningSHA("autonomy " + d.id + ": " + std::to_string(applied) + " applied / " +
                                                  std::to_string(proposals->size()) + " proposed");
  }
  appendDecision(d);
  return d;
}

AutonomyDecision RunOneTickNow(const std::string& trigger, CancelFn cancelled) {
  auto cfg = activeAutonomy();
  if (!cfg) {
    AutonomyDecision d;
    d.id = newDecisionID();
    d.timestamp = autonomyNow();
    d.trigger = trigger;
    d.error = "autonomy not started";
    return d;
  }
  return runOneTick(*cfg, trigger, std::move(cancelled));
}

void AutonomyStop::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool AutonomyStop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool AutonomyStop::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return stopped_; });
}

namespace {

void autonomyLoop(AutonomyConfig cfg, std::shared_ptr<AutonomyStop> stop) {
  using SC = std::chrono::steady_clock;
  if (stop->waitUntil(SC::now() + std::chrono::nanoseconds(startDelayNs.load()))) return;
  const auto interval = std::chrono::duration_cast<SC::duration>(cfg.interval);
  auto next = SC::now() + interval;
  for (;;) {
    (void)runOneTick(cfg, "interval");
    if (stop->waitUntil(next)) {
      logf("[autonomy] stopped");
      return;
    }
    // One pending fire at most: fires missed while a tick ran are dropped.
    auto now = SC::now();
    while (next <= now) next += interval;
  }
}

}  // namespace

void StartAutonomy(const AutonomyConfig& cfg, std::shared_ptr<AutonomyStop> stop) {
  if (!cfg.enabled) {
    logf("[autonomy] disabled");
    return;
  }
  if (cfg.llm.endpoint.empty() || cfg.llm.model.empty()) {
    logf("[autonomy] LLM not configured (need endpoint+model) \u2014 disabled");
    return;
  }
  std::lock_guard lock(st().startMu);
  if (st().started) return;
  st().started = true;
  if (!stop) stop = std::make_shared<AutonomyStop>();
  st().stop = stop;
  setActiveAutonomy(cfg);
  logf("[autonomy] starting: interval={} lookback={} max/hr={} max/tick={} model={}", formatDuration(cfg.interval),
       formatDuration(cfg.lookback), cfg.max_changes_per_hour, cfg.max_changes_per_tick, cfg.llm.model);
  spawnTask("autonomy-loop", [cfg, stop] { autonomyLoop(cfg, stop); });
}

std::optional<AutonomyConfig> activeAutonomy() { return activeSlot().get(); }

void setActiveAutonomy(std::optional<AutonomyConfig> cfg) {
  // Triage reads the model part through its own slot.
  if (cfg) setActiveAutonomyConfig(AutonomyModelConfig{cfg->llm.endpoint, cfg->llm.model, cfg->llm.api_key});
  else setActiveAutonomyConfig(std::nullopt);
  activeSlot().set(std::move(cfg));
}

TimePoint autonomyNow() {
  if (auto c = clockSlot().get()) return c();
  return nowTime();
}

void setAutonomyClockForTest(std::function<TimePoint()> clock) { clockSlot().set(std::move(clock)); }
void setAutonomyStartDelayForTest(std::chrono::nanoseconds d) { startDelayNs = d.count(); }

void resetAutonomyForTest() {
  std::lock_guard lock(st().startMu);
  if (st().stop) st().stop->stop();
  st().stop.reset();
  st().started = false;
  setActiveAutonomy(std::nullopt);
  setAutonomyClockForTest({});
  startDelayNs = std::chrono::nanoseconds(30s).count();
}

}  // namespace zanu::audit
