#include "audit/policy_patch.h"

#include <map>
#include <set>

#include "base/files.h"

namespace zanu::audit {

namespace {

const char* patchTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error patchTypeError(const Json& v, const std::string& where, const char* want) {
  return Error("json: cannot unmarshal " + std::string(patchTypeName(v)) + " into " + where + " of type " + want,
               ErrorKind::BadRequest);
}

Json nullableStrings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Status decodeStrings(const Json& obj, const char* key, std::vector<std::string>& out, const std::string& where) {
  const Json* v = getMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(patchTypeError(*v, where + "." + key, "[]string"));
  for (const auto& el : *v) {
    if (el.is_string()) out.push_back(el.get<std::string>());
    else if (el.is_null()) out.emplace_back();
    else return std::unexpected(patchTypeError(el, where + "." + key, "string"));
  }
  return {};
}

// The items of a value that are objects, in order (a value that is not a list gives none).
std::vector<Json> readMapList(const Json* v) {
  std::vector<Json> out;
  if (!v || !v->is_array()) return out;
  for (const auto& el : *v)
    if (el.is_object()) out.push_back(el);
  return out;
}

Json mergeStringSetAuto(const Json* existing, const std::vector<std::string>& added) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (existing && existing->is_array())
    for (const auto& el : *existing)
      if (el.is_string() && !el.get<std::string>().empty() && seen.insert(el.get<std::string>()).second)
        out.push_back(el.get<std::string>());
  for (const auto& s : added)
    if (seen.insert(s).second) out.push_back(s);
  return nullableStrings(out);
}

}  // namespace

Json policyPatchToJson(const PolicyPatch& p) {
  Json j = Json::object();
  if (!p.rules_override.empty()) j["rules_override"] = Json(marshalList(p.rules_override));
  if (!p.custom_rules.empty()) j["custom_rules"] = Json(marshalList(p.custom_rules));
  if (p.allow_list) {
    Json a = Json::object();
    a["paths"] = nullableStrings(p.allow_list->paths);
    a["content_hashes"] = nullableStrings(p.allow_list->content_hashes);
    a["agents"] = nullableStrings(p.allow_list->agents);
    j["allow_list"] = std::move(a);
  }
  if (p.preventive) {
    Json pr = Json::object();
    pr["enabled"] = p.preventive->enabled;
    if (!p.preventive->fail_mode.empty()) pr["fail_mode"] = p.preventive->fail_mode;
    j["preventive"] = std::move(pr);
  }
  return j;
}

Result<PolicyPatch> decodePolicyPatch(const Json& j) {
  PolicyPatch p;
  if (j.is_null()) return p;
  const std::string w = "PolicyPatch";
  if (!j.is_object()) return std::unexpected(patchTypeError(j, w, "object"));
  if (const Json* l = getMember(j, "rules_override"); l && !l->is_null()) {
    if (!l->is_array()) return std::unexpected(patchTypeError(*l, w + ".rules_override", "array"));
    for (const auto& el : *l) {
      auto o = decodeRuleOverride(el, w + ".rules_override");
      if (!o) return std::unexpected(o.error());
      p.rules_override.push_back(std::move(*o));
    }
  }
  if (const Json* l = getMember(j, "custom_rules"); l && !l->is_null()) {
    if (!l->is_array()) return std::unexpected(patchTypeError(*l, w + ".custom_rules", "array"));
    for (const auto& el : *l) {
      auto c = decodeCustomRule(el, w + ".custom_rules");
      if (!c) return std::unexpected(c.error());
      p.custom_rules.push_back(std::move(*c));
    }
  }
  if (const Json* a = getMember(j, "allow_list"); a && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(patchTypeError(*a, w + ".allow_list", "object"));
    AllowList al;
    for (auto [key, list] : {std::pair{"paths", &al.paths}, std::pair{"content_hashes", &al.content_hashes},
                             std::pair{"agents", &al.agents}})
      if (auto st = decodeStrings(*a, key, *list, w + ".allow_list"); !st) return std::unexpected(st.error());
    p.allow_list = std::move(al);
  }
  if (const Json* v = getMember(j, "preventive"); v && !v->is_null()) {
    if (!v->is_object()) return std::unexpected(patchTypeError(*v, w + ".preventive", "object"));
    PatchPreventive pr;
    if (const Json* e = getMember(*v, "enabled"); e && !e->is_null()) {
      if (!e->is_boolean()) return std::unexpected(patchTypeError(*e, w + ".preventive.enabled", "bool"));
      pr.enabled = e->get<bool>();
    }
    if (const Json* f = getMember(*v, "fail_mode"); f && !f->is_null()) {
      if (!f->is_string()) return std::unexpected(patchTypeError(*f, w + ".preventive.fail_mode", "string"));
      pr.fail_mode = f->get<std::string>();
    }
    p.preventive = pr;
  }
  return p;
}

std::vector<Json> marshalList(const std::vector<RuleOverride>& overrides) {
  std::vector<Json> out;
  for (const auto& o : overrides) out.push_back(ruleOverrideToJson(o));
  return out;
}

std::vector<Json> marshalList(const std::vector<CustomRule>& rules) {
  std::vector<Json> out;
  for (const auto& c : rules) out.push_back(customRuleToJson(c));
  return out;
}

Json mergeByIDList(const std::vector<Json>& existing, const std::vector<Json>& added) {
  std::vector<std::string> order;
  std::map<std::string, Json> byKey;
  auto take = [&](const Json& item) {
    std::string key;
    const Json* id = getMember(item, "id");
    if (id && id->is_string() && !id->get<std::string>().empty()) key = id->get<std::string>();
    else key = "__noid_" + std::to_string(byKey.size());
    if (!byKey.contains(key)) order.push_back(key);
    byKey[key] = item;
  };
  for (const auto& e : existing) take(e);
  for (const auto& e : added) take(e);
  Json out = Json::array();
  for (const auto& k : order) out.push_back(byKey[k]);
  return out;
}

void mergeAutonomyPatch(Json& policy, const PolicyPatch& patch) {
  if (!patch.rules_override.empty())
    policy["rules_override"] =
        mergeByIDList(readMapList(getMember(policy, "rules_override")), marshalList(patch.rules_override));
  if (!patch.custom_rules.empty())
    policy["custom_rules"] =
        mergeByIDList(readMapList(getMember(policy, "custom_rules")), marshalList(patch.custom_rules));
  if (patch.allow_list) {
    Json al = Json::object();
    if (const Json* cur = getMember(policy, "allow_list"); cur && cur->is_object()) al = *cur;
    Json paths = mergeStringSetAuto(getMember(al, "paths"), patch.allow_list->paths);
    al["paths"] = std::move(paths);
    Json hashes = mergeStringSetAuto(getMember(al, "content_hashes"), patch.allow_list->content_hashes);
    al["content_hashes"] = std::move(hashes);
    Json agents = mergeStringSetAuto(getMember(al, "agents"), patch.allow_list->agents);
    al["agents"] = std::move(agents);
    policy["allow_list"] = std::move(al);
  }
  if (patch.preventive) {
    Json pr = Json::object();
    if (const Json* cur = getMember(policy, "preventive"); cur && cur->is_object()) pr = *cur;
    pr["enabled"] = patch.preventive->enabled;
    if (!patch.preventive->fail_mode.empty()) pr["fail_mode"] = patch.preventive->fail_mode;
    policy["preventive"] = std::move(pr);
  }
}

Status applyPatch(const PolicyPatch& patch) {
  std::string path = DefaultPolicyPath();
  if (path.empty()) return fail("cannot resolve policy.json path");
  // Read, merge and write under the writer's lock: a concurrent writer's change is never lost.
  auto written = ModifyGlobalPolicy([&](const std::string& current) -> Result<std::string> {
    Json obj;
    if (!fileExists(path)) {
      obj = policyToJson(Policy{});
    } else {
      try {
        obj = Json::parse(current);
      } catch (const std::exception& e) {
        return fail(std::string("parse current policy: ") + e.what(), ErrorKind::BadRequest);
      }
      if (obj.is_null()) obj = Json::object();
      if (!obj.is_object())
        return fail(std::string("parse current policy: json: cannot unmarshal ") + patchTypeName(obj) +
                        " into map",
                    ErrorKind::BadRequest);
    }
    mergeAutonomyPatch(obj, patch);
    return toJSONIndent(sortedKeys(obj), false);
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace zanu::audit
