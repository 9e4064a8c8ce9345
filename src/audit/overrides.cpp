#include "audit/overrides.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "core/foreign_files.h"
#include "base/strings.h"
#include "core/pane_ids.h"

namespace zanu::audit {

namespace {

std::mutex& overrideMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> sortedUnion(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return {s.begin(), s.end()};
}

}  // namespace

bool AgentOverride::empty() const {
  return rules_override.empty() && paths.empty() && content_hashes.empty() &&
         (!responsible_persons || responsible_persons->empty());
}

std::string agentOverridePath(const std::string& workersDir, const std::string& agent) {
  return pathJoin({workersDir, agent, ".zanu", "audit-overrides.json"});
}

namespace {
// The worker's folder is the server's; its ".zanu" is the agent's to write.
ForeignPath overridePlace(const std::string& workersDir, const std::string& agent) {
  return ForeignPath{pathJoin({workersDir, agent}), ".zanu/audit-overrides.json"};
}
}  // namespace

Json agentOverrideToJson(const AgentOverride& o) {
  Json j = Json::object();
  if (!o.rules_override.empty()) {
    Json a = Json::array();
    for (const auto& r : o.rules_override) a.push_back(ruleOverrideToJson(r));
    j["rules_override"] = std::move(a);
  }
  Json al = Json::object();
  if (!o.paths.empty()) al["paths"] = o.paths;
  if (!o.content_hashes.empty()) al["content_hashes"] = o.content_hashes;
  j["allow_list"] = std::move(al);
  if (o.responsible_persons) j["responsible_persons"] = responsiblePersonsToJson(*o.responsible_persons);
  return j;
}

Result<AgentOverride> decodeAgentOverride(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  AgentOverride o;
  if (j.is_null()) return o;
  if (!j.is_object()) return fail("json: cannot unmarshal into AgentOverride");
  auto strList = [](const Json& v, std::vector<std::string>& out, const char* where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_array()) return fail(std::string("json: cannot unmarshal into ") + where);
    for (const auto& el : v) {
      if (!el.is_string()) return fail(std::string("json: cannot unmarshal into ") + where);
      out.push_back(el.get<std::string>());
    }
    return {};
  };
  if (auto it = j.find("rules_override"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: cannot unmarshal into AgentOverride.rules_override");
    for (const auto& el : *it) {
      auto r = decodeRuleOverride(el, "AgentOverride.rules_override");
      if (!r) return std::unexpected(r.error());
      o.rules_override.push_back(*r);
    }
  }
  if (auto it = j.find("allow_list"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("json: cannot unmarshal into AgentOverride.allow_list");
    if (auto p = it->find("paths"); p != it->end())
      if (auto st = strList(*p, o.paths, "AgentOverride.allow_list.paths"); !st) return std::unexpected(st.error());
    if (auto p = it->find("content_hashes"); p != it->end())
      if (auto st = strList(*p, o.content_hashes, "AgentOverride.allow_list.content_hashes"); !st)
        return std::unexpected(st.error());
  }
  if (auto it = j.find("responsible_persons"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("json: cannot unmarshal into AgentOverride.responsible_persons");
    auto r = decodeResponsiblePersons(*it, "AgentOverride.responsible_persons");
    if (!r) return std::unexpected(r.error());
    o.responsible_persons = *r;
  }
  return o;
}

Status validateAgentOverride(const AgentOverride& o) {
  for (size_t i = 0; i < o.rules_override.size(); i++) {
    const auto& r = o.rules_override[i];
    std::string at = "audit: agent override rules_override[" + std::to_string(i) + "]: ";
    if (r.id.empty()) return fail(at + "empty id", ErrorKind::BadRequest);
    if (!isBuiltinRuleID(r.id)) return fail(at + "unknown rule " + quoteQ(r.id), ErrorKind::BadRequest);
    if (!r.severity.empty() && !validSeverity(r.severity))
      return fail(at + "invalid severity " + quoteQ(r.severity), ErrorKind::BadRequest);
    if (!r.default_action.empty() && !validAction(r.default_action))
      return fail(at + "invalid action " + quoteQ(r.default_action), ErrorKind::BadRequest);
  }
  return {};
}

Result<std::optional<AgentOverride>> LoadAgentOverride(const std::string& workersDir, const std::string& agent) {
  if (agent.empty() || !validAgentFolderID(agent)) return std::optional<AgentOverride>();
  std::string path = agentOverridePath(workersDir, agent);
  auto read = readForeignFileIfAny(overridePlace(workersDir, agent), kRequestFileMaxBytes);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<AgentOverride>();
  auto text = std::move(*read);
  if (text->empty()) return std::optional<AgentOverride>();
  auto o = decodeAgentOverride(*text);
  if (!o) return fail("audit: parse " + path + ": " + o.error().message);
  if (auto st = validateAgentOverride(*o); !st) return std::unexpected(st.error());
  return std::optional<AgentOverride>(std::move(*o));
}

Status SaveAgentOverride(const std::string& workersDir, const std::string& agent,
                         const std::optional<AgentOverride>& o) {
  if (agent.empty()) return fail("audit: empty agent_id", ErrorKind::BadRequest);
  if (!validAgentFolderID(agent)) return fail("audit: invalid agent_id " + quoteQ(agent), ErrorKind::BadRequest);
  if (o)
    if (auto st = validateAgentOverride(*o); !st) return st;
  std::lock_guard lock(overrideMu());
  const ForeignPath place = overridePlace(workersDir, agent);
  if (!o || o->empty()) return removeForeign(place);
  return writeForeignFile(place, toJSONIndent(agentOverrideToJson(*o), true), {.mode = 0600, .dirMode = 0700});
}

Policy MergeIntoEffective(const Policy* global, const AgentOverride* o) {
  Policy p = global ? *global : Policy{};
  if (!o) return p;
  if (!o->rules_override.empty()) {
    std::set<std::string> ids;
    for (const auto& r : o->rules_override) ids.insert(r.id);
    std::vector<RuleOverride> merged = o->rules_override;
    for (const auto& r : p.rules_override)
      if (!ids.count(r.id)) merged.push_back(r);
    p.rules_override = std::move(merged);
  }
  p.allow_list.paths = sortedUnion(p.allow_list.paths, o->paths);
  p.allow_list.content_hashes = sortedUnion(p.allow_list.content_hashes, o->content_hashes);
  if (o->responsible_persons) {
    const auto& r = *o->responsible_persons;
    auto& g = p.responsible_persons;
    if (!r.default_.empty()) g.default_ = r.default_;
    if (!r.by_severity.empty()) g.by_severity = r.by_severity;
    if (!r.by_agent.empty()) g.by_agent = r.by_agent;
    if (!r.by_user.empty()) g.by_user = r.by_user;
    if (!r.by_rule.empty()) g.by_rule = r.by_rule;
  }
  return p;
}

std::vector<Finding> ApplyRulesOverrideToFindings(const std::vector<Finding>& findings,
                                                  const std::vector<RuleOverride>& overrides) {
  if (findings.empty() || overrides.empty()) return findings;
  std::map<std::string, const RuleOverride*> byID;
  for (const auto& o : overrides) byID[o.id] = &o;
  std::vector<Finding> out;
  for (const auto& f : findings) {
    auto it = byID.find(f.rule_id);
    if (it == byID.end()) {
      out.push_back(f);
      continue;
    }
    if (it->second->disabled) continue;
    Finding copy = f;
    if (!it->second->severity.empty()) copy.severity = it->second->severity;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace zanu::audit
