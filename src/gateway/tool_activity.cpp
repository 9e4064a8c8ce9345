#include "gateway/tool_activity.h"
#include <optional>

#include <map>
#include <set>

#include "base/strings.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

constexpr int64_t kToolTextLimit = 12000;
constexpr int64_t kKeyLimit = 256;

const Json kNull;



std::string firstText(const Json& o, std::string_view a, std::string_view b) {
  return aiGatewayFirstNonEmpty({aiGatewayTextOf(o, a), aiGatewayTextOf(o, b)});
}

Json callEntry(std::string id, std::string name, std::string input) {
  return Json{{"kind", "tool_call"}, {"tool_id", std::move(id)}, {"tool_name", std::move(name)},
              {"input", aiGatewayCompactText(input, kToolTextLimit)}};
}

Json resultEntry(std::string id, std::string name, const Json& output) {
  return Json{{"kind", "tool_result"}, {"tool_id", std::move(id)}, {"tool_name", std::move(name)},
              {"output", aiGatewayCompactText(aiGatewayFlattenPromptValue(output), kToolTextLimit)}};
}

// A call entry for a part or item of a calling type; none for any other type.
std::optional<Json> callOf(const Json& p, bool allowToolUse) {
  std::string type = aiGatewayTextOf(p, "type");
  if (type == "tool_use" && allowToolUse) {
    return callEntry(aiGatewayTextOf(p, "id"), aiGatewayTextOf(p, "name"), aiGatewayJSONString(jsonMember(p, "input")));
  }
  if (type == "tool_call" || type == "function_call") {
    std::string args = aiGatewayFirstNonEmpty({aiGatewayTextOf(p, "arguments"), aiGatewayJSONString(jsonMember(p, "arguments"))});
    return callEntry(firstText(p, "call_id", "id"), aiGatewayTextOf(p, "name"), args);
  }
  if (type == "shell_call" || type == "web_search_call" || type == "apply_patch_call" || type == "custom_tool_call") {
    std::string input;
    for (auto key : {"arguments", "input", "action", "operation"}) {
      const Json* v = getMember(p, key);
      if (v && !v->is_null()) {
        input = aiGatewayFlattenPromptValue(*v);
        break;
      }
    }
    return callEntry(firstText(p, "call_id", "id"), firstText(p, "name", "type"), input);
  }
  return std::nullopt;
}

std::string textOrEmpty(const Json& o, std::string_view key) {
  const Json* v = getMember(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string mergeText(std::string_view a, std::string_view b) {
  std::string x = trimSpace(a), y = trimSpace(b);
  if (x.empty()) return y;
  if (y.empty() || y == x) return x;
  return aiGatewayCompactText(x + "\n\n" + y, kToolTextLimit);
}

}  // namespace

std::vector<Json> aiGatewayToolCallsFromMessage(const Json& message) {
  std::vector<Json> out;
  if (aiGatewayTextOf(message, "role") != "assistant") return out;
  const Json& content = jsonMember(message, "content");
  if (!content.is_array()) return out;
  for (const auto& p : content) {
    if (!isNonEmptyObject(p)) continue;
    if (auto c = callOf(p, true)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<Json> aiGatewayToolCallsFromInputItem(const Json& item) {
  if (auto c = callOf(item, false)) return {std::move(*c)};
  return {};
}

std::vector<Json> aiGatewayToolResultsFromMessage(const Json& message) {
  std::string role = aiGatewayTextOf(message, "role");
  if (role == "tool" || role == "function") {
    return {resultEntry(firstText(message, "tool_call_id", "call_id"), firstText(message, "name", "tool_name"),
                        jsonMember(message, "content"))};
  }
  std::vector<Json> out;
  const Json& content = jsonMember(message, "content");
  if (!content.is_array()) return out;
  for (const auto& p : content) {
    if (!isNonEmptyObject(p) || aiGatewayTextOf(p, "type") != "tool_result") continue;
    out.push_back(resultEntry(firstText(p, "tool_use_id", "tool_id"), firstText(p, "name", "tool_name"),
                              jsonMember(p, "content")));
  }
  return out;
}

std::vector<Json> aiGatewayToolResultsFromInputItem(const Json& item) {
  std::string type = aiGatewayTextOf(item, "type");
  std::string name = firstText(item, "name", "tool_name");
  if (type == "tool_result") return {resultEntry(firstText(item, "tool_use_id", "tool_id"), name, jsonMember(item, "content"))};
  if (type == "function_call_output") {
    return {resultEntry(firstText(item, "call_id", "tool_call_id"), name, jsonMember(item, "output"))};
  }
  std::string role = aiGatewayTextOf(item, "role");
  if (role == "tool" || role == "function") {
    return {resultEntry(firstText(item, "tool_call_id", "call_id"), name, jsonMember(item, "content"))};
  }
  return {};
}

std::vector<Json> aiGatewayExtractToolResultsFromRequest(const Json& payload) {
  std::vector<Json> out;
  const Json& body = jsonMember(payload, "body");
  if (!isNonEmptyObject(body)) return out;
  std::string requestID = aiGatewayTextOf(payload, "request_id");
  std::string timestamp = aiGatewayTextOf(payload, "timestamp");
  auto add = [&](std::vector<Json> entries) {
    for (auto& e : entries) {
      if (!requestID.empty()) e["request_id"] = requestID;
      if (!timestamp.empty()) e["timestamp"] = timestamp;
      out.push_back(std::move(e));
    }
  };
  auto messages = aiGatewayExtractMessages(body);
  int64_t k = aiGatewayLastUserPromptIndexMessages(messages);
  for (size_t i = k < 0 ? 0 : static_cast<size_t>(k); i < messages.size(); ++i) {
    add(aiGatewayToolCallsFromMessage(messages[i]));
    add(aiGatewayToolResultsFromMessage(messages[i]));
  }
  auto items = aiGatewayInputItems(body);
  k = aiGatewayLastUserPromptIndexItems(items);
  for (size_t i = k < 0 ? 0 : static_cast<size_t>(k); i < items.size(); ++i) {
    if (!isNonEmptyObject(items[i])) continue;
    add(aiGatewayToolCallsFromInputItem(items[i]));
    add(aiGatewayToolResultsFromInputItem(items[i]));
  }
  return out;
}

void aiGatewayInjectToolResultsIntoItems(std::vector<Json>& items, const Json& body) {
  if (items.empty() || body.is_null()) return;
  std::map<std::string, Json> outputs;
  for (const auto& e : aiGatewayExtractToolResultsFromRequest(Json{{"body", body}})) {
    std::string id = aiGatewayTextOf(e, "tool_id");
    if (aiGatewayTextOf(e, "kind") != "tool_result" || id.empty()) continue;
    outputs.emplace(id, jsonMember(e, "output"));
  }
  if (outputs.empty()) return;
  for (auto& item : items) {
    if (aiGatewayTextOf(item, "type") != "tool_use") continue;
    auto it = outputs.find(aiGatewayTextOf(item, "tool_id"));
    if (it == outputs.end()) continue;
    if (!isBlank(aiGatewayFlattenPromptValue(jsonMember(item, "output")))) continue;
    item["output"] = it->second;
  }
}

std::string aiGatewayWebSearchQuery(const Json& obj) {
  if (!isNonEmptyObject(obj)) return "";
  auto query = [](const Json& o) {
    return aiGatewayFirstNonEmpty({aiGatewayTextOf(o, "query"), aiGatewayTextOf(o, "search_query"), aiGatewayTextOf(o, "q")});
  };
  if (std::string q = query(obj); !q.empty()) return q;
  const Json& action = jsonMember(obj, "action");
  return isNonEmptyObject(action) ? query(action) : "";
}

std::vector<Json> aiGatewayFilterEventsByTurn(const std::vector<Json>& events, std::string_view turnID) {
  std::string t = trimSpace(turnID);
  if (t.empty() || events.empty()) return events;
  std::vector<Json> out;
  for (const auto& e : events) {
    std::string id = aiGatewayTextOf(e, "turn_id");
    if (id.empty() || id == t) out.push_back(e);
  }
  return out;
}

std::vector<Json> aiGatewayExtractToolTimeline(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (const auto& ev : events) {
    const Json& payload = jsonMember(ev, "payload").is_object() ? jsonMember(ev, "payload") : kNull;
    std::string kind = aiGatewayTextOf(ev, "kind");
    auto stamp = [&](Json& entry) {
      if (int64_t idx = aiGatewayInt(getMember(ev, "index")); idx > 0) entry["index"] = idx;
      if (std::string ts = aiGatewayTextOf(ev, "timestamp"); !ts.empty()) entry["timestamp"] = ts;
    };
    if (kind == "request") {
      for (auto& e : aiGatewayExtractToolResultsFromRequest(payload)) out.push_back(std::move(e));
    } else if (kind == "tool_call") {
      Json e = callEntry(aiGatewayTextOf(payload, "tool_id"), aiGatewayTextOf(payload, "tool_name"),
                         aiGatewayTextOf(payload, "arguments"));
      stamp(e);
      out.push_back(std::move(e));
    } else if (kind == "web_search") {
      Json e = callEntry(firstText(payload, "item_id", "tool_id"),
                         aiGatewayFirstNonEmpty({aiGatewayTextOf(payload, "tool_name"), "web_search_call"}),
                         aiGatewayWebSearchQuery(jsonMember(payload, "payload")));
      if (std::string st = aiGatewayTextOf(payload, "status"); !st.empty()) e["status"] = st;
      stamp(e);
      out.push_back(std::move(e));
    }
  }
  return aiGatewayDedupToolTimeline(out);
}

std::vector<Json> aiGatewayDedupToolTimeline(const std::vector<Json>& entries) {
  std::vector<Json> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string key = aiGatewayTextOf(e, "kind") + "|" + aiGatewayTextOf(e, "tool_id") + "|" +
                      aiGatewayTextOf(e, "tool_name") + "|" + aiGatewayCompactText(textOrEmpty(e, "input"), kKeyLimit) +
                      "|" + aiGatewayCompactText(textOrEmpty(e, "output"), kKeyLimit);
    if (seen.insert(key).second) out.push_back(e);
  }
  return out;
}

Json aiGatewayMessageToolCall::toJson() const {
  Json j = Json::object();
  if (!name.empty()) j["name"] = name;
  if (!input.empty()) j["input"] = input;
  if (!output.empty()) j["output"] = output;
  if (index != 0) j["index"] = index;
  return j;
}

std::vector<aiGatewayMessageToolCall> aiGatewayBuildMessageToolCalls(const std::vector<Json>& events,
                                                                     const aiGatewayReplySnapshot& reply) {
  auto timeline = aiGatewayExtractToolTimeline(events);
  if (timeline.empty() && reply.tool_calls.empty()) return {};
  std::vector<aiGatewayMessageToolCall> calls;
  std::map<std::string, size_t> byID;
  auto upsert = [&](std::string_view id, std::string_view name, std::string_view input, std::string_view output,
                    int64_t index) {
    std::string i = trimSpace(id), n = trimSpace(name), in = trimSpace(input), out = trimSpace(output);
    if (auto it = byID.find(i); !i.empty() && it != byID.end()) {
      auto& c = calls[it->second];
      if (c.name.empty()) c.name = n;
      c.input = mergeText(c.input, in);
      c.output = mergeText(c.output, out);
      if (c.index == 0 && index > 0) c.index = index;
      return;
    }
    calls.push_back({n, in, out, index});
    if (!i.empty()) byID[i] = calls.size() - 1;
  };
  for (const auto& e : timeline) {
    upsert(aiGatewayTextOf(e, "tool_id"), aiGatewayTextOf(e, "tool_name"),
           aiGatewayCompactText(textOrEmpty(e, "input"), kToolTextLimit),
           aiGatewayCompactText(textOrEmpty(e, "output"), kToolTextLimit), aiGatewayInt(getMember(e, "index")));
  }
  for (const auto& c : reply.tool_calls) {
    upsert(c.tool_id, c.tool_name, aiGatewayCompactText(c.arguments, kToolTextLimit), "", 0);
  }
  for (const auto& item : reply.items) {
    if (aiGatewayTextOf(item, "type") != "tool_use") continue;
    std::string out = aiGatewayCompactText(aiGatewayFlattenPromptValue(jsonMember(item, "output")), kToolTextLimit);
    if (isBlank(out)) continue;
    std::string id = aiGatewayTextOf(item, "tool_id");
    if (auto it = byID.find(id); it != byID.end()) {
      calls[it->second].output = mergeText(calls[it->second].output, out);
    } else {
      upsert(id, aiGatewayTextOf(item, "name"), aiGatewayCompactText(aiGatewayJSONString(jsonMember(item, "input")), kToolTextLimit),
             out, 0);
    }
  }
  return aiGatewayCompactMessageToolCalls(calls);
}

std::vector<aiGatewayMessageToolCall> aiGatewayCompactMessageToolCalls(
    const std::vector<aiGatewayMessageToolCall>& calls) {
  std::vector<aiGatewayMessageToolCall> out;
  std::set<std::string> seen;
  for (const auto& c : calls) {
    aiGatewayMessageToolCall t{trimSpace(c.name), trimSpace(c.input), trimSpace(c.output), c.index};
    if (t.name.empty()) continue;
    std::string key = t.name + "|" + aiGatewayCompactText(t.input, kKeyLimit) + "|" + aiGatewayCompactText(t.output, kKeyLimit);
    if (seen.insert(key).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zanu
