#include "history/provider_request_view.h"

#include <algorithm>

#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"
#include "history/snapshot_records.h"

namespace zanu {

namespace {

std::string prvText(const Json& v) { return trimSpace(aiGatewayFlattenPromptValue(v)); }

std::string prvJSONText(const Json& v) { return trimSpace(aiGatewayJSONString(v)); }

// The value's own text when it is a text, else its JSON text; trimmed.
std::string prvRaw(const Json& v) { return v.is_string() ? trimSpace(v.get<std::string>()) : prvJSONText(v); }

std::vector<const Json*> prvAsList(const Json* v) {
  std::vector<const Json*> out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_array()) {
    for (const auto& e : *v) out.push_back(&e);
  } else {
    out.push_back(v);
  }
  return out;
}

Json prvSection(const char* type, const char* label, const std::string& text, const std::vector<Json>& items) {
  Json s = Json::object();
  s["type"] = type;
  s["label"] = label;
  if (!text.empty()) s["text"] = text;
  if (!items.empty()) s["items"] = Json(items);
  return s;
}

Json prvProperty(const std::string& name, const Json& p) {
  Json item{{"name", name}};
  if (!isNonEmptyObject(p)) return item;
  if (auto t = aiGatewayTextOf(p, "type"); !t.empty()) item["type"] = t;
  if (auto d = aiGatewayTextOf(p, "description"); !d.empty()) item["description"] = agentInspectorCompactText(d, 400);
  if (const Json* e = getMember(p, "enum"); e && e->is_array() && !e->empty()) {
    item["enum"] = aiGatewayStringList(std::vector<Json>(e->begin(), e->end()), 12);
  }
  if (const Json* it = getMember(p, "items"); it && isNonEmptyObject(*it)) {
    Json sub = Json::object();
    if (auto t = aiGatewayTextOf(*it, "type"); !t.empty()) sub["type"] = t;
    if (auto d = aiGatewayTextOf(*it, "description"); !d.empty()) sub["description"] = agentInspectorCompactText(d, 220);
    if (!sub.empty()) item["items"] = std::move(sub);
  }
  if (const Json* ap = getMember(p, "additionalProperties")) item["additional_properties"] = *ap;
  return item;
}

}  // namespace

std::vector<Json> agentInspectorProviderRequestPromptItems(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  int64_t index = 0;
  for (const auto& el : list) {
    std::string text = prvText(el);
    if (text.empty()) text = prvRaw(el);
    if (!text.empty()) {
      Json item{{"index", index}, {"text", text}};
      if (isNonEmptyObject(el)) {
        if (auto t = aiGatewayTextOf(el, "type"); !t.empty()) item["part_type"] = t;
        if (const Json* cc = getMember(el, "cache_control"); cc && cc->is_object()) item["cache_control"] = *cc;
      }
      out.push_back(std::move(item));
    }
    ++index;
  }
  return out;
}

std::vector<Json> agentInspectorProviderRequestMessageItems(const Json& list) {
  std::vector<Json> out;
  for (const Json* el : prvAsList(&list)) {
    if (isNonEmptyObject(*el)) {
      std::string role = aiGatewayFirstNonEmpty({aiGatewayTextOf(*el, "role"), aiGatewayTextOf(*el, "type")});
      std::string text = prvText(jsonMember(*el, "content"));
      if (text.empty()) text = prvText(jsonMember(*el, "input"));
      if (text.empty()) text = prvJSONText(*el);
      if (!text.empty()) out.push_back(Json{{"role", role.empty() ? "message" : role}, {"text", agentInspectorCompactText(text, 1600)}});
      continue;
    }
    std::string text = prvRaw(*el);
    if (!text.empty()) out.push_back(Json{{"role", "input"}, {"text", agentInspectorCompactText(text, 1200)}});
  }
  return out;
}

std::vector<Json> agentInspectorProviderRequestMessageItemsByRole(const Json& list, std::string_view role) {
  auto all = agentInspectorProviderRequestMessageItems(list);
  std::string want = toLowerASCII(trimSpace(role));
  if (want.empty()) return all;
  std::vector<Json> out;
  for (auto& it : all) {
    if (toLowerASCII(aiGatewayTextOf(it, "role")) == want) out.push_back(std::move(it));
  }
  return out;
}

std::vector<Json> agentInspectorProviderRequestToolItems(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const auto& tool : list) {
    if (!isNonEmptyObject(tool)) continue;
    const Json& fn = jsonMember(tool, "function");
    std::string name = aiGatewayFirstNonEmpty({aiGatewayTextOf(tool, "name"), aiGatewayTextOf(fn, "name")});
    if (name.empty()) continue;
    Json item{{"name", name}};
    std::string desc = aiGatewayFirstNonEmpty({aiGatewayTextOf(tool, "description"), aiGatewayTextOf(fn, "description")});
    if (!desc.empty()) {
      item["summary"] = agentInspectorCompactText(desc, 240);
      item["description"] = desc;
    }
    const Json* schema = nullptr;
    for (const Json* cand : {&jsonMember(tool, "input_schema"), &jsonMember(tool, "parameters"), &jsonMember(fn, "parameters")}) {
      if (isNonEmptyObject(*cand)) {
        schema = cand;
        break;
      }
    }
    if (schema != nullptr) {
      if (auto t = aiGatewayTextOf(*schema, "type"); !t.empty()) item["schema_type"] = t;
      const Json& props = jsonMember(*schema, "properties");
      if (isNonEmptyObject(props)) {
        item["property_count"] = props.size();
        std::vector<std::string> names;
        for (auto it = props.begin(); it != props.end(); ++it) names.push_back(it.key());
        std::sort(names.begin(), names.end());
        Json list2 = Json::array();
        for (const auto& n : names) list2.push_back(prvProperty(n, props[n]));
        item["properties"] = std::move(list2);
      }
      const Json& req = jsonMember(*schema, "required");
      if (req.is_array()) {
        Json names = Json::array();
        for (const auto& r : req) {
          if (r.is_string() && !isBlank(r.get<std::string>())) names.push_back(trimSpace(r.get<std::string>()));
        }
        if (!names.empty()) item["required"] = std::move(names);
      }
      if (const Json* ap = getMember(*schema, "additionalProperties"); ap && !ap->is_null()) {
        item["additional_properties"] = *ap;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

Json agentInspectorProviderRequestView(const aiGatewayCurrentSnapshot& current, const aiGatewayReplySnapshot& reply) {
  const Json& body = current.body;
  if (!isNonEmptyObject(body)) return Json::object();
  std::string spanProvider = reply.http_requests.empty() ? "" : reply.http_requests.front().provider;
  std::string provider = aiGatewayFirstNonEmpty({current.provider, spanProvider});
  std::string model = aiGatewayFirstNonEmpty({current.model, aiGatewayReplyPrimaryModel(reply)});
  Json sections = Json::array();
  std::string kind = "generic";
  const Json& system = jsonMember(body, "system");
  const Json& instructions = jsonMember(body, "instructions");
  if (system.is_array() && !system.empty()) {
    kind = "anthropic_messages";
    std::string text = prvText(system);
    if (!text.empty()) sections.push_back(prvSection("prompt", "System", text, agentInspectorProviderRequestPromptItems(system)));
  } else if (system.is_string() && !isBlank(system.get<std::string>())) {
    kind = "anthropic_messages";
    sections.push_back(prvSection("prompt", "System", trimSpace(system.get<std::string>()), {}));
  } else if (instructions.is_string() && !isBlank(instructions.get<std::string>())) {
    kind = "openai_responses";
    sections.push_back(prvSection("prompt", "Instructions", trimSpace(instructions.get<std::string>()), {}));
  }
  if (kind == "openai_responses") {
    auto dev = agentInspectorProviderRequestMessageItemsByRole(jsonMember(body, "input"), "developer");
    if (!dev.empty()) sections.push_back(prvSection("developer_messages", "Developer Messages", "", dev));
  }
  auto tools = agentInspectorProviderRequestToolItems(jsonMember(body, "tools"));
  if (!tools.empty()) sections.push_back(prvSection("tools", "Tools", "", tools));
  std::vector<Json> meta = {
      {{"key", "provider"}, {"value", provider}},
      {{"key", "model"}, {"value", model}},
      {{"key", "method"}, {"value", trimSpace(current.method)}},
      {{"key", "url"}, {"value", trimSpace(current.url)}},
      {{"key", "status"}, {"value", aiGatewayFirstNonEmpty({reply.status, current.status})}},
  };
  sections.push_back(prvSection("meta", "Meta", "", meta));
  Json view = Json::object();
  view["provider"] = provider;
  view["model"] = model;
  view["request_kind"] = kind;
  view["request_id"] = trimSpace(current.request_id);
  view["updated_at"] = aiGatewayFirstNonEmpty({reply.updated_at, current.updated_at});
  view["tool_count"] = tools.size();
  view["sections"] = std::move(sections);
  return view;
}

}  // namespace zanu
