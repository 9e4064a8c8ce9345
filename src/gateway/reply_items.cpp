#include "gateway/reply_items.h"

#include "base/strings.h"
#include "gateway/request_reading.h"
#include "gateway/response_parsing.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

std::string stringMember(const Json& obj, std::string_view key) {
  const Json& v = jsonMember(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string trimmedMember(const Json& obj, std::string_view key) { return trimSpace(stringMember(obj, key)); }

bool isReplyToolItemType(std::string_view t) {
  return t == "function_call" || t == "tool_use" || t == "custom_tool_call";
}

}  // namespace

Json aiGatewayToolItemInput(std::string_view arguments) {
  if (arguments.empty()) return nullptr;
  if (auto parsed = parseJSON(arguments)) return std::move(*parsed);
  return std::string(arguments);
}

Json aiGatewayTextItem(int64_t id, std::string_view type, std::string_view text) {
  Json item = Json::object();
  item["id"] = id;
  item["type"] = std::string(type);
  item[std::string(type)] = std::string(text);
  return item;
}

Json aiGatewayToolUseItem(int64_t id, std::string_view toolID, std::string_view name, std::string_view arguments) {
  Json item = Json::object();
  item["id"] = id;
  item["type"] = "tool_use";
  item["tool_id"] = std::string(toolID);
  item["name"] = std::string(name);
  item["input"] = aiGatewayToolItemInput(arguments);
  return item;
}

std::optional<Json> aiGatewayPendingItemObject(const aiGatewayPendingItem& item, int64_t id) {
  if (item.Kind == "text") {
    if (isBlank(item.Text)) return std::nullopt;
    return aiGatewayTextItem(id, "text", item.Text);
  }
  if (item.Kind == "thinking") {
    if (isBlank(item.Thinking)) return std::nullopt;
    return aiGatewayTextItem(id, "thinking", item.Thinking);
  }
  if (item.Kind == "tool_use") {
    if (item.ToolID.empty() && item.ToolName.empty()) return std::nullopt;
    return aiGatewayToolUseItem(id, item.OutputToolID.empty() ? item.ToolID : item.OutputToolID, item.ToolName,
                                item.Arguments);
  }
  return std::nullopt;
}

std::vector<aiGatewayReplyEvent> aiGatewayReplyEventsFromStreamPayload(Json& payload) {
  if (!payload.is_object()) return {};
  // The deltas first: their extraction rewrites "usage" only for events that copy nothing here.
  std::vector<aiGatewayStreamDelta> deltas = aiGatewayExtractStreamDeltas(payload);
  return aiGatewayReplyEventsFromStreamPayload(payload, deltas);
}

std::optional<aiGatewayReplyEvent> aiGatewayReplyEventOfDelta(std::string_view type, const aiGatewayStreamDelta& d) {
  // The members go in as they are: no look-up of keys that cannot be there yet.
  Json::object_t members;
  aiGatewayReplyEvent e;
  if (d.Kind == "answer" || d.Kind == "thinking") {
    e.Kind = "sse";
    members.reserve(3);
    members.emplace_back("type", std::string(type));
    members.emplace_back("stream_kind", d.Kind);
    members.emplace_back("content", d.Content);
  } else if (d.Kind == "tool_call") {
    e.Kind = d.ToolName == "web_search_call" ? "web_search" : "tool_call";
    members.reserve(4);
    members.emplace_back("type", std::string(type));
    members.emplace_back("tool_id", d.ToolID);
    members.emplace_back("tool_name", d.ToolName);
    members.emplace_back("arguments", d.Content);
  } else {
    return std::nullopt;
  }
  e.Payload = Json(std::move(members));
  return e;
}

std::vector<aiGatewayReplyEvent> aiGatewayReplyEventsFromStreamPayload(
    const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas) {
  std::vector<aiGatewayReplyEvent> events;
  if (!payload.is_object()) return events;
  const std::string t = trimmedMember(payload, "type");
  auto event = [&](std::string kind) {
    aiGatewayReplyEvent e;
    e.Kind = std::move(kind);
    e.Payload["type"] = t;
    return e;
  };

  if (t.starts_with("response.web_search_call.")) {
    auto e = event("web_search");
    e.Payload["item_id"] = aiGatewayFirstNonEmpty({stringMember(payload, "item_id"), stringMember(payload, "call_id")});
    e.Payload["status"] = t.substr(t.rfind('.') + 1);
    e.Payload["payload"] = aiGatewayCloneJSONValue(payload);
    events.push_back(std::move(e));
  }
  if (t == "response.output_item.added" || t == "response.output_item.done") {
    const Json& item = jsonMember(payload, "item");
    if (item.is_object() && isReplyToolItemType(trimmedMember(item, "type"))) {
      auto e = event("tool_call");
      e.Payload["tool_id"] = aiGatewayFirstNonEmpty({stringMember(item, "id"), stringMember(item, "call_id")});
      e.Payload["output_tool_id"] = trimmedMember(item, "call_id");
      e.Payload["tool_name"] = trimmedMember(item, "name");
      e.Payload["arguments"] = trimmedMember(item, "arguments");
      events.push_back(std::move(e));
    }
  }
  if (t == "response.function_call_arguments.done" || t == "response.custom_tool_call_input.done") {
    auto e = event("tool_call");
    e.Payload["tool_id"] = aiGatewayFirstNonEmpty({stringMember(payload, "item_id"), stringMember(payload, "call_id")});
    e.Payload["output_tool_id"] = trimmedMember(payload, "call_id");
    std::string name = trimmedMember(payload, "name");
    if (name.empty() && t == "response.custom_tool_call_input.done") name = "custom_tool_call";
    e.Payload["tool_name"] = name;
    std::string args = trimmedMember(payload, "arguments");
    if (args.empty()) {
      const Json& input = jsonMember(payload, "input");
      args = input.is_string() ? input.get<std::string>() : aiGatewayJSONString(input);
    }
    e.Payload["arguments"] = args;
    events.push_back(std::move(e));
  }
  for (const auto& d : deltas) {
    if (auto e = aiGatewayReplyEventOfDelta(t, d)) events.push_back(std::move(*e));
  }
  return events;
}

bool aiGatewayUpsertStreamToolCall(std::vector<aiGatewayToolCall>& calls, std::string_view toolID,
                                   std::string_view toolName, std::string_view arguments) {
  std::string id = trimSpace(toolID), name = trimSpace(toolName);
  if (id.empty() && name.empty() && isBlank(arguments)) return false;
  if (!id.empty()) {
    for (auto& c : calls) {
      if (trimSpace(c.tool_id) != id) continue;
      bool changed = false;
      if (!name.empty() && name != c.tool_name) {
        c.tool_name = name;
        changed = true;
      }
      if (!arguments.empty() && arguments != c.arguments) {
        c.arguments = std::string(arguments);
        changed = true;
      }
      return changed;
    }
  }
  calls.push_back({std::string(toolID), std::string(toolName), std::string(arguments)});
  return true;
}

std::string aiGatewayReplyItemsText(const std::vector<Json>& items, std::string_view kind,
                                    const std::set<std::string, std::less<>>* skip) {
  std::string out;
  for (const auto& item : items) {
    if (trimmedMember(item, "type") != kind) continue;
    std::string text = trimmedMember(item, kind);
    if (text.empty() || (skip && skip->contains(text))) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string aiGatewayToolInputKey(const Json& value) {
  if (value.is_null() || value.is_discarded()) return "";
  if (value.is_string()) {
    std::string s = trimSpace(value.get<std::string>());
    if (s.empty()) return "";
    if (auto parsed = parseJSON(s)) return aiGatewayJSONString(*parsed);
    return s;
  }
  std::string key = aiGatewayJSONString(value);
  return key.empty() ? trimSpace(aiGatewayFlattenPromptValue(value)) : key;
}

namespace {

bool isToolUseItem(const Json& item) { return trimmedMember(item, "type") == "tool_use"; }
bool isShadowName(const std::string& name) { return name.empty() || name == "custom_tool_call"; }

// The input keys of the named tool calls.
std::set<std::string, std::less<>> namedToolInputs(const std::vector<Json>& items) {
  std::set<std::string, std::less<>> named;
  for (const auto& item : items) {
    if (!isToolUseItem(item) || isShadowName(trimmedMember(item, "name"))) continue;
    if (std::string k = aiGatewayToolInputKey(jsonMember(item, "input")); !k.empty()) named.insert(k);
  }
  return named;
}

bool isShadowOf(const Json& item, const std::set<std::string, std::less<>>& named) {
  if (!isToolUseItem(item) || !isShadowName(trimmedMember(item, "name"))) return false;
  std::string k = aiGatewayToolInputKey(jsonMember(item, "input"));
  return !k.empty() && named.contains(k);
}

}  // namespace

std::vector<Json> aiGatewayDedupShadowToolCallItems(const std::vector<Json>& items) {
  auto named = namedToolInputs(items);
  if (named.empty()) return items;
  std::vector<Json> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (!isShadowOf(item, named)) out.push_back(item);
  }
  return out;
}

void aiGatewayDedupShadowToolCallItemsInPlace(std::vector<Json>& items) {
  auto named = namedToolInputs(items);
  if (named.empty()) return;
  std::erase_if(items, [&](const Json& item) { return isShadowOf(item, named); });
}

}  // namespace zanu
