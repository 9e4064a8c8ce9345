#include "audit/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

std::mutex& policyFileMu() {
  static std::mutex mu;
  return mu;
}

const char* jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decoding over defaults: absent or null keeps the default; another type fails.
struct Dec {
  std::string err;
  bool bad(const Json& v, const std::string& where, const char* want) {
    if (err.empty()) err = std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into " + where + " of type " + want;
    return false;
  }
  const Json* get(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const Json& o, const char* key, std::string& out, const std::string& where) {
    if (auto* v = get(o, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(*v, where + "." + key, "string");
    }
  }
  void i64(const Json& o, const char* key, int64_t& out, const std::string& where) {
    if (auto* v = get(o, key)) {
      if (v->is_number_integer()) out = v->get<int64_t>();
      else bad(*v, where + "." + key, "int");
    }
  }
  void boolean(const Json& o, const char* key, bool& out, const std::string& where) {
    if (auto* v = get(o, key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(*v, where + "." + key, "bool");
    }
  }
  void strings(const Json& o, const char* key, std::vector<std::string>& out, const std::string& where) {
    if (auto* v = get(o, key)) {
      if (!v->is_array()) {
        bad(*v, where + "." + key, "[]string");
        return;
      }
      out.clear();
      for (const auto& el : *v) {
        if (el.is_string()) out.push_back(el.get<std::string>());
        else if (el.is_null()) out.emplace_back();
        else {
          bad(el, where + "." + key, "string");
          return;
        }
      }
    }
  }
  const Json* object(const Json& o, const char* key, const std::string& where) {
    auto* v = get(o, key);
    if (v && !v->is_object()) {
      bad(*v, where + "." + key, "object");
      return nullptr;
    }
    return v;
  }
  const Json* list(const Json& o, const char* key, const std::string& where) {
    auto* v = get(o, key);
    if (v && !v->is_array()) {
      bad(*v, where + "." + key, "array");
      return nullptr;
    }
    return v;
  }
  void stringMap(const Json& o, const char* key, std::map<std::string, std::vector<std::string>>& out,
                 const std::string& where) {
    auto* m = object(o, key, where);
    if (!m) return;
    out.clear();
    for (const auto& [k, v] : m->items()) {
      std::vector<std::string> list;
      if (!v.is_null()) {
        Json wrap = Json::object();
        wrap["x"] = v;
        strings(wrap, "x", list, where + "." + key + "." + k);
      }
      out[k] = std::move(list);
    }
  }
};

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json customRuleToJson(const CustomRule& c) {
  Json j = Json::object();
  j["id"] = c.id;
  if (!c.label.empty()) j["label"] = c.label;
  if (!c.category.empty()) j["category"] = c.category;
  j["severity"] = c.severity;
  j["scan_directions"] = c.scan_directions.empty() ? Json(nullptr) : stringList(c.scan_directions);
  if (c.inline_) j["inline"] = true;
  if (!c.default_action.empty()) j["default_action"] = c.default_action;
  Json m = Json::object();
  m["type"] = c.match.type;
  if (!c.match.pattern.empty()) m["pattern"] = c.match.pattern;
  if (!c.match.flags.empty()) m["flags"] = c.match.flags;
  if (!c.match.path.empty()) m["path"] = c.match.path;
  j["match"] = std::move(m);
  return j;
}

namespace {

Status writeViaTmp(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // own-place: the audit policy in the server's state (0700)
  if (auto st = writeFileDirect(tmp, data, 0600, false); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + path + ": " + errnoText(err));
  }
  return {};
}

std::string trimmedOrEmpty(const std::string& s) { return trimSpace(s); }

}  // namespace

Result<RuleOverride> decodeRuleOverride(const Json& j, const std::string& where) {
  RuleOverride o;
  if (j.is_null()) return o;
  Dec d;
  if (!j.is_object()) {
    d.bad(j, where, "object");
    return fail(d.err);
  }
  d.str(j, "id", o.id, where);
  d.boolean(j, "disabled", o.disabled, where);
  d.str(j, "severity", o.severity, where);
  d.str(j, "default_action", o.default_action, where);
  if (!d.err.empty()) return fail(d.err);
  return o;
}

Result<CustomRule> decodeCustomRule(const Json& el, const std::string& cw) {
  CustomRule c;
  if (el.is_null()) return c;
  Dec d;
  if (!el.is_object()) {
    d.bad(el, cw, "object");
    return fail(d.err);
  }
  d.str(el, "id", c.id, cw);
  d.str(el, "label", c.label, cw);
  d.str(el, "category", c.category, cw);
  d.str(el, "severity", c.severity, cw);
  d.strings(el, "scan_directions", c.scan_directions, cw);
  d.boolean(el, "inline", c.inline_, cw);
  d.str(el, "default_action", c.default_action, cw);
  if (auto* m = d.object(el, "match", cw)) {
    d.str(*m, "type", c.match.type, cw + ".match");
    d.str(*m, "pattern", c.match.pattern, cw + ".match");
    d.str(*m, "flags", c.match.flags, cw + ".match");
    d.str(*m, "path", c.match.path, cw + ".match");
  }
  if (!d.err.empty()) return fail(d.err);
  return c;
}

Result<ResponsiblePersonsConfig> decodeResponsiblePersons(const Json& j, const std::string& where) {
  ResponsiblePersonsConfig r;
  Dec d;
  d.strings(j, "default", r.default_, where);
  d.stringMap(j, "by_severity", r.by_severity, where);
  d.stringMap(j, "by_agent", r.by_agent, where);
  d.stringMap(j, "by_user", r.by_user, where);
  d.stringMap(j, "by_rule", r.by_rule, where);
  if (!d.err.empty()) return fail(d.err);
  return r;
}

Result<Policy> decodePolicy(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Policy p;
  if (j.is_null()) return p;
  Dec d;
  if (!j.is_object()) {
    d.bad(j, "Policy", "object");
    return fail(d.err);
  }
  const std::string w = "Policy";
  d.i64(j, "version", p.version, w);
  d.boolean(j, "enabled", p.enabled, w);
  d.str(j, "fail_mode", p.fail_mode, w);
  if (auto* l = d.list(j, "rules_override", w))
    for (const auto& el : *l) {
      auto o = decodeRuleOverride(el, w + ".rules_override");
      if (!o) return std::unexpected(o.error());
      p.rules_override.push_back(*o);
    }
  if (auto* l = d.list(j, "custom_rules", w))
    for (const auto& el : *l) {
      auto c = decodeCustomRule(el, w + ".custom_rules");
      if (!c) return std::unexpected(c.error());
      p.custom_rules.push_back(std::move(*c));
    }
  if (auto* a = d.object(j, "allow_list", w)) {
    d.strings(*a, "paths", p.allow_list.paths, w + ".allow_list");
    d.strings(*a, "content_hashes", p.allow_list.content_hashes, w + ".allow_list");
    d.strings(*a, "agents", p.allow_list.agents, w + ".allow_list");
  }
  if (auto* n = d.object(j, "notify", w)) {
    std::string nw = w + ".notify";
    d.str(*n, "min_severity", p.notify.min_severity, nw);
    if (auto* r = d.object(*n, "rate_limit", nw)) {
      d.i64(*r, "window_seconds", p.notify.window_seconds, nw + ".rate_limit");
      d.i64(*r, "max_per_agent_per_rule", p.notify.max_per_agent_per_rule, nw + ".rate_limit");
    }
    if (auto* c = d.object(*n, "cooldown", nw)) d.i64(*c, "seconds", p.notify.cooldown_seconds, nw + ".cooldown");
    if (auto* ch = d.list(*n, "channels", nw))
      for (const auto& el : *ch) p.notify.channels.push_back(el);
    d.boolean(*n, "suspended", p.notify.suspended, nw);
  }
  if (auto* pr = d.object(j, "preventive", w)) {
    d.boolean(*pr, "enabled", p.preventive.enabled, w + ".preventive");
    d.str(*pr, "fail_mode", p.preventive.fail_mode, w + ".preventive");
  }
  if (auto* rp = d.object(j, "responsible_persons", w)) {
    auto r = decodeResponsiblePersons(*rp, w + ".responsible_persons");
    if (!r) return std::unexpected(r.error());
    p.responsible_persons = *r;
  }
  if (auto* ir = d.object(j, "incident_response", w)) {
    std::string iw = w + ".incident_response";
    auto& x = p.incident_response;
    d.boolean(*ir, "enabled", x.enabled, iw);
    d.str(*ir, "trigger_min_severity", x.trigger_min_severity, iw);
    d.i64(*ir, "cooldown_seconds", x.cooldown_seconds, iw);
    d.str(*ir, "output_dir", x.output_dir, iw);
    d.str(*ir, "email_template", x.email_template, iw);
    d.strings(*ir, "languages", x.languages, iw);
    d.str(*ir, "email_from", x.email_from, iw);
    if (auto* ai = d.object(*ir, "ai_remediation", iw)) {
      std::string aw = iw + ".ai_remediation";
      d.boolean(*ai, "enabled", x.ai_remediation.enabled, aw);
      d.str(*ai, "endpoint", x.ai_remediation.endpoint, aw);
      d.str(*ai, "model", x.ai_remediation.model, aw);
      d.str(*ai, "api_key", x.ai_remediation.api_key, aw);
      d.i64(*ai, "max_tokens", x.ai_remediation.max_tokens, aw);
      d.i64(*ai, "timeout_seconds", x.ai_remediation.timeout_seconds, aw);
    }
  }
  if (auto* r = d.object(j, "retention", w)) p.retention = *r;
  if (auto* a = d.object(j, "ai_assist", w)) p.ai_assist = *a;
  if (!d.err.empty()) return fail(d.err);
  return p;
}

Json ruleOverrideToJson(const RuleOverride& o) {
  Json j = Json::object();
  j["id"] = o.id;
  if (o.disabled) j["disabled"] = true;
  if (!o.severity.empty()) j["severity"] = o.severity;
  if (!o.default_action.empty()) j["default_action"] = o.default_action;
  return j;
}

Json responsiblePersonsToJson(const ResponsiblePersonsConfig& r) {
  Json j = Json::object();
  if (!r.default_.empty()) j["default"] = stringList(r.default_);
  auto putMap = [&](const char* k, const std::map<std::string, std::vector<std::string>>& m) {
    if (m.empty()) return;
    Json o = Json::object();
    for (const auto& [key, v] : m) o[key] = stringList(v);
    j[k] = std::move(o);
  };
  putMap("by_severity", r.by_severity);
  putMap("by_agent", r.by_agent);
  putMap("by_user", r.by_user);
  putMap("by_rule", r.by_rule);
  return j;
}

Json policyToJson(const Policy& p) {
  Json j = Json::object();
  j["version"] = p.version;
  j["enabled"] = p.enabled;
  j["fail_mode"] = p.fail_mode;
  if (p.rules_override.empty()) j["rules_override"] = nullptr;
  else {
    Json a = Json::array();
    for (const auto& o : p.rules_override) a.push_back(ruleOverrideToJson(o));
    j["rules_override"] = std::move(a);
  }
  if (p.custom_rules.empty()) j["custom_rules"] = nullptr;
  else {
    Json a = Json::array();
    for (const auto& c : p.custom_rules) a.push_back(customRuleToJson(c));
    j["custom_rules"] = std::move(a);
  }
  Json al = Json::object();
  al["paths"] = stringList(p.allow_list.paths);
  al["content_hashes"] = stringList(p.allow_list.content_hashes);
  al["agents"] = stringList(p.allow_list.agents);
  j["allow_list"] = std::move(al);
  Json n = Json::object();
  if (!p.notify.min_severity.empty()) n["min_severity"] = p.notify.min_severity;
  n["rate_limit"] = {{"window_seconds", p.notify.window_seconds},
                     {"max_per_agent_per_rule", p.notify.max_per_agent_per_rule}};
  n["cooldown"] = {{"seconds", p.notify.cooldown_seconds}};
  if (!p.notify.channels.empty()) n["channels"] = Json(p.notify.channels);
  if (p.notify.suspended) n["suspended"] = true;
  j["notify"] = std::move(n);
  Json pr = Json::object();
  pr["enabled"] = p.preventive.enabled;
  if (!p.preventive.fail_mode.empty()) pr["fail_mode"] = p.preventive.fail_mode;
  j["preventive"] = std::move(pr);
  j["responsible_persons"] = responsiblePersonsToJson(p.responsible_persons);
  const auto& x = p.incident_response;
  Json ir = Json::object();
  ir["enabled"] = x.enabled;
  if (!x.trigger_min_severity.empty()) ir["trigger_min_severity"] = x.trigger_min_severity;
  if (x.cooldown_seconds != 0) ir["cooldown_seconds"] = x.cooldown_seconds;
  if (!x.output_dir.empty()) ir["output_dir"] = x.output_dir;
  if (!x.email_template.empty()) ir["email_template"] = x.email_template;
  if (!x.languages.empty()) ir["languages"] = stringList(x.languages);
  if (!x.email_from.empty()) ir["email_from"] = x.email_from;
  Json ai = Json::object();
  ai["enabled"] = x.ai_remediation.enabled;
  if (!x.ai_remediation.endpoint.empty()) ai["endpoint"] = x.ai_remediation.endpoint;
  if (!x.ai_remediation.model.empty()) ai["model"] = x.ai_remediation.model;
  if (!x.ai_remediation.api_key.empty()) ai["api_key"] = x.ai_remediation.api_key;
  if (x.ai_remediation.max_tokens != 0) ai["max_tokens"] = x.ai_remediation.max_tokens;
  if (x.ai_remediation.timeout_seconds != 0) ai["timeout_seconds"] = x.ai_remediation.timeout_seconds;
  ir["ai_remediation"] = std::move(ai);
  j["incident_response"] = std::move(ir);
  if (p.retention.is_object() && !p.retention.empty()) j["retention"] = p.retention;
  if (p.ai_assist.is_object() && !p.ai_assist.empty()) j["ai_assist"] = p.ai_assist;
  return j;
}

Status validatePolicy(Policy& p) {
  if (p.fail_mode != "" && p.fail_mode != "open" && p.fail_mode != "closed")
    return fail("audit: invalid fail_mode " + quoteQ(p.fail_mode) + " (want open|closed)");
  if (p.fail_mode.empty()) p.fail_mode = "open";
  for (size_t i = 0; i < p.rules_override.size(); i++) {
    const auto& o = p.rules_override[i];
    std::string at = "audit: rules_override[" + std::to_string(i) + "]: ";
    if (o.id.empty()) return fail(at + "empty id");
    if (!isBuiltinRuleID(o.id)) return fail(at + "unknown builtin rule id " + quoteQ(o.id));
    if (!o.severity.empty() && !validSeverity(o.severity)) return fail(at + "invalid severity " + quoteQ(o.severity));
    if (!o.default_action.empty() && !validAction(o.default_action))
      return fail(at + "invalid action " + quoteQ(o.default_action));
  }
  for (size_t i = 0; i < p.custom_rules.size(); i++) {
    const auto& c = p.custom_rules[i];
    if (!c.id.starts_with("custom."))
      return fail("audit: custom_rules[" + std::to_string(i) + "]: id " + quoteQ(c.id) +
                  " must start with \"custom.\"");
    std::string at = "audit: custom_rules[" + std::to_string(i) + " " + c.id + "]: ";
    if (!validSeverity(c.severity)) return fail(at + "invalid severity " + quoteQ(c.severity));
    if (!c.default_action.empty() && !validAction(c.default_action))
      return fail(at + "invalid default_action " + quoteQ(c.default_action));
    if (c.scan_directions.empty()) return fail(at + "scan_directions must list at least one of outbound/inbound");
    for (const auto& d : c.scan_directions)
      if (d != "outbound" && d != "inbound") return fail(at + "invalid scan_direction " + quoteQ(d));
    if (c.match.type == "regex") {
      std::string pattern = c.match.flags.empty() ? c.match.pattern : "(?" + c.match.flags + ")" + c.match.pattern;
      if (auto err = regexCompileError(pattern); !err.empty()) return fail(at + "regex compile: " + err);
    } else if (c.match.type == "dict_file") {
      if (isBlank(c.match.path)) return fail(at + "dict_file path required");
    } else {
      return fail(at + "unknown match.type " + quoteQ(c.match.type));
    }
  }
  return {};
}

namespace {

// The checks of loading that a writer also makes, so that what it accepts loads again.
Status validateLoadOnly(Policy& p) {
  if (p.preventive.fail_mode.empty()) p.preventive.fail_mode = "open";
  if (p.preventive.fail_mode != "open" && p.preventive.fail_mode != "closed")
    return fail("audit: preventive.fail_mode invalid " + quoteQ(p.preventive.fail_mode) + " (want open|closed)");
  auto& ir = p.incident_response;
  if (ir.trigger_min_severity.empty()) ir.trigger_min_severity = "high";
  if (!validSeverity(ir.trigger_min_severity))
    return fail("audit: incident_response.trigger_min_severity invalid " + quoteQ(ir.trigger_min_severity));
  return {};
}

}  // namespace

std::string DefaultPolicyPath() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return pathJoin({home, "zanu-ai", "audit", "policy.json"});
}

Result<Policy> LoadPolicy(const std::string& path) {
  auto text = readFile(path);  // own-place: the audit policy in the server's state (0700)
  if (!text) {
    if (!fileExists(path)) return Policy{};
    return fail("open " + path + ": " + errnoText(EACCES));
  }
  auto decoded = decodePolicy(*text);
  if (!decoded) return fail("audit: parse policy.json: " + decoded.error().message);
  Policy p = std::move(*decoded);
  p.Hash = "sha256:" + sha256Hex(*text);
  if (auto st = validatePolicy(p); !st) return std::unexpected(st.error());
  auto& n = p.notify;
  if (n.min_severity.empty()) n.min_severity = "medium";
  if (n.window_seconds == 0) n.window_seconds = 3600;
  if (n.max_per_agent_per_rule == 0) n.max_per_agent_per_rule = 50;
  if (n.cooldown_seconds == 0) n.cooldown_seconds = 86400;
  if (auto st = validateLoadOnly(p); !st) return std::unexpected(st.error());
  auto& ir = p.incident_response;
  if (ir.cooldown_seconds == 0) ir.cooldown_seconds = 1800;
  if (ir.email_template.empty()) ir.email_template = "default";
  if (ir.languages.empty()) ir.languages = {"zh-CN", "en"};
  return p;
}

namespace {

Result<std::string> writeGlobalPolicyLocked(std::string_view body) {
  if (body.empty()) return fail("audit: empty policy body", ErrorKind::BadRequest);
  auto decoded = decodePolicy(body);
  if (!decoded) return fail("audit: parse policy body: " + decoded.error().message, ErrorKind::BadRequest);
  if (auto st = validatePolicy(*decoded); !st) return fail(st.error().message, ErrorKind::BadRequest);
  if (auto st = validateLoadOnly(*decoded); !st) return fail(st.error().message, ErrorKind::BadRequest);
  std::string path = DefaultPolicyPath();
  if (path.empty()) return fail("audit: cannot resolve policy.json path");
  // own-place: the audit policy in the server's state (0700)
  if (auto st = mkdirAll(pathDir(path), 0700); !st) return std::unexpected(st.error());
  std::string out = reindentJSON(body) + "\n";
  if (auto st = writeViaTmp(path, out); !st) return std::unexpected(st.error());
  return "sha256:" + sha256Hex(out);
}

}  // namespace

Result<std::string> WriteGlobalPolicy(std::string_view body) {
  std::lock_guard lock(policyFileMu());
  return writeGlobalPolicyLocked(body);
}

Result<std::string> ModifyGlobalPolicy(const std::function<Result<std::string>(const std::string&)>& modify) {
  std::lock_guard lock(policyFileMu());
  std::string path = DefaultPolicyPath();
  if (path.empty()) return fail("audit: cannot resolve policy.json path");
  std::string current = "{}";
  if (auto text = readFile(path)) current = *text;  // own-place: the audit policy in the server's state (0700)
  else if (fileExists(path)) return fail("open " + path + ": " + errnoText(EACCES));
  auto next = modify(current);
  if (!next) return std::unexpected(next.error());
  return writeGlobalPolicyLocked(*next);
}

Result<std::string> ReadGlobalPolicyRaw() {
  std::string path = DefaultPolicyPath();
  if (path.empty()) return fail("audit: cannot resolve policy.json path");
  auto text = readFile(path);  // own-place: the audit policy in the server's state (0700)
  if (text) return *text;
  if (!fileExists(path)) return std::string("{}");
  return fail("open " + path + ": " + errnoText(EACCES));
}

Result<std::string> AddToAllowList(const std::string& kind, const std::string& value) {
  if (isBlank(value)) return fail("audit: allow_list value empty", ErrorKind::BadRequest);
  std::string list;
  if (kind == "agent") list = "agents";
  else if (kind == "path") list = "paths";
  else if (kind == "content_hash") list = "content_hashes";
  else return fail("audit: unknown allow_list category " + quoteQ(kind), ErrorKind::BadRequest);
  std::string path = DefaultPolicyPath();
  if (path.empty()) return fail("audit: cannot resolve policy.json path");
  std::lock_guard lock(policyFileMu());
  // own-place: the audit policy in the server's state (0700)
  if (auto st = mkdirAll(pathDir(path), 0700); !st) return std::unexpected(st.error());
  Json doc = Json::object();
  if (auto text = readFile(path)) {  // own-place: the audit policy in the server's state (0700)
    try {
      doc = Json::parse(*text);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    if (!doc.is_object()) return fail("json: cannot unmarshal " + std::string(jsonTypeName(doc)) + " into map");
  } else if (fileExists(path)) {
    return fail("open " + path + ": " + errnoText(EACCES));
  }
  if (!doc.contains("allow_list") || !doc["allow_list"].is_object()) doc["allow_list"] = Json::object();
  Json& al = doc["allow_list"];
  if (!al.contains(list) || !al[list].is_array()) al[list] = Json::array();
  for (const auto& el : al[list])
    if (el.is_string() && el.get<std::string>() == value) return std::string();
  al[list].push_back(value);
  if (auto st = writeViaTmp(path, toJSONIndent(sortedKeys(doc), true)); !st) return std::unexpected(st.error());
  return path;
}

AllowlistDecision Policy::CheckAllowList(const std::string& agent, const std::string& payloadRef,
                                         const std::string& payloadDigest) const {
  for (const auto& a : allow_list.agents)
    if (!a.empty() && a == agent) return {true, "agent", a};
  for (const auto& p : allow_list.paths)
    if (!p.empty() && payloadRef.starts_with(p)) return {true, "path", p};
  for (const auto& h : allow_list.content_hashes)
    if (!h.empty() && h == payloadDigest) return {true, "content_hash", h};
  return {};
}

std::vector<std::string> ResponsiblePersonsConfig::Resolve(const std::string& severity, const std::string& agent,
                                                           const std::string& user,
                                                           const std::vector<std::string>& ruleIDs) const {
  std::set<std::string> out;
  auto add = [&](const std::vector<std::string>& list) {
    for (const auto& r : list) {
      std::string t = trimmedOrEmpty(r);
      if (!t.empty()) out.insert(t);
    }
  };
  for (const auto& id : ruleIDs)
    if (auto it = by_rule.find(id); it != by_rule.end()) add(it->second);
  if (!user.empty())
    if (auto it = by_user.find(user); it != by_user.end()) add(it->second);
  if (!agent.empty())
    for (const auto& [pattern, list] : by_agent) {
      bool match = (!pattern.empty() && pattern == agent) ||
                   (pattern.ends_with("*") && agent.starts_with(pattern.substr(0, pattern.size() - 1)));
      if (match) add(list);
    }
  if (!severity.empty())
    if (auto it = by_severity.find(severity); it != by_severity.end()) add(it->second);
  if (out.empty()) add(default_);
  return {out.begin(), out.end()};
}

std::string reindentJSON(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < b.size(); i++) {
    char c = b[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"': {
        out += '"';
        for (i++; i < b.size(); i++) {
          char s = b[i];
          if (s == '\\') {
            out += s;
            if (i + 1 < b.size()) out += b[++i];
            continue;
          }
          if (s == '"') break;
          if (s == '<') out += "\\u003c";
          else if (s == '>') out += "\\u003e";
          else if (s == '&') out += "\\u0026";
          else out += s;
        }
        out += '"';
        break;
      }
      case '{': case '[': {
        // An empty container stays as it is.
        size_t j = i + 1;
        while (j < b.size() && (b[j] == ' ' || b[j] == '\t' || b[j] == '\n' || b[j] == '\r')) j++;
        char close = c == '{' ? '}' : ']';
        if (j < b.size() && b[j] == close) {
          out += c;
          out += close;
          i = j;
          break;
        }
        out += c;
        depth++;
        newline();
        break;
      }
      case '}': case ']':
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zanu::audit
