#include "gateway/history_records.h"

#include <utility>

#include "base/json_indent.h"

namespace zanu {

namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json headerJson(const aiGatewayHeaderMap& h) {
  Json o = Json::object();
  for (const auto& [name, values] : h) o[name] = stringList(values);
  return o;
}

// Free-form values are written with sorted keys; an absent one stays null.
Json freeForm(const Json& v) { return sortedKeys(v); }

Json optionalInt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::vector<std::string> readStringList(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = getMember(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

aiGatewayHeaderMap readHeaders(const Json& j, std::string_view key) {
  aiGatewayHeaderMap out;
  const Json* v = getMember(j, key);
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto& values = out[it.key()];
    if (!it.value().is_array()) continue;
    for (const auto& e : it.value()) {
      if (e.is_string()) values.push_back(e.get<std::string>());
    }
  }
  return out;
}

Json readObject(const Json& j, std::string_view key) {
  const Json* v = getMember(j, key);
  return v != nullptr && v->is_object() ? *v : Json::object();
}

Json readAny(const Json& j, std::string_view key) {
  const Json* v = getMember(j, key);
  return v != nullptr ? *v : Json();
}

std::optional<int64_t> readOptionalInt(const Json& j, std::string_view key) {
  const Json* v = getMember(j, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return getInt(j, key);
}

}  // namespace

Json aiGatewayCurrentSnapshot::toJson() const {
  Json j = Json::object();
  j["turn_id"] = turn_id;
  j["agent_id"] = agent_id;
  j["conversation_id"] = conversation_id;
  j["request_id"] = request_id;
  j["provider"] = provider;
  j["model"] = model;
  j["url"] = url;
  j["method"] = method;
  j["headers"] = headerJson(headers);
  j["body"] = freeForm(body);
  if (max_history_id != 0) j["max_history_id"] = max_history_id;
  j["timestamp"] = timestamp;
  j["status"] = status;
  j["started_at"] = started_at;
  j["updated_at"] = updated_at;
  j["request_ids"] = stringList(request_ids);
  j["active_request_ids"] = stringList(active_request_ids);
  j["conversation_ids"] = stringList(conversation_ids);
  return j;
}

namespace {

void writeHeaders(JSONIndentObject& o, std::string_view key, const aiGatewayHeaderMap& h) {
  JSONIndentObject headers = o.object(key);
  for (const auto& [name, values] : h) headers.stringList(name, values);
  headers.end();
}

// The snapshot's indented form with the given body; from and to tell where the body member's
// bytes lie (from the comma before its key to the end of its value).
void writeCurrentIndented(const aiGatewayCurrentSnapshot& c, const Json& body, std::string& out, size_t& from,
                          size_t& to) {
  JSONIndentObject j(out);
  j.string("turn_id", c.turn_id);
  j.string("agent_id", c.agent_id);
  j.string("conversation_id", c.conversation_id);
  j.string("request_id", c.request_id);
  j.string("provider", c.provider);
  j.string("model", c.model);
  j.string("url", c.url);
  j.string("method", c.method);
  writeHeaders(j, "headers", c.headers);
  from = out.size();
  j.value("body", body, true);
  to = out.size();
  if (c.max_history_id != 0) j.integer("max_history_id", c.max_history_id);
  j.string("timestamp", c.timestamp);
  j.string("status", c.status);
  j.string("started_at", c.started_at);
  j.string("updated_at", c.updated_at);
  j.stringList("request_ids", c.request_ids);
  j.stringList("active_request_ids", c.active_request_ids);
  j.stringList("conversation_ids", c.conversation_ids);
  j.end();
  out += '\n';
}

}  // namespace

std::string aiGatewayCurrentSnapshot::toIndentedJSON() const {
  size_t from = 0, to = 0;
  return toIndentedJSON(from, to);
}

std::string aiGatewayCurrentSnapshot::toIndentedJSON(size_t& bodyFrom, size_t& bodyTo, size_t spare) const {
  return toIndentedJSON(body, bodyFrom, bodyTo, spare);
}

std::string aiGatewayCurrentSnapshot::toIndentedJSON(const Json& otherBody, size_t& bodyFrom, size_t& bodyTo,
                                                     size_t spare) const {
  std::string out;
  out.reserve(1024 + spare + jsonIndentSizeEstimate(otherBody, 1));
  writeCurrentIndented(*this, otherBody, out, bodyFrom, bodyTo);
  return out;
}

std::string aiGatewayCurrentSnapshot::toIndentedJSONAround(std::string earlier, size_t bodyFrom, size_t bodyTo) const {
  // The fields around a stand-in body, then the earlier body member put in its place.
  static const Json kStandIn;
  std::string around;
  size_t from = 0, to = 0;
  writeCurrentIndented(*this, kStandIn, around, from, to);
  earlier.replace(bodyTo, std::string::npos, std::string_view(around).substr(to));
  earlier.replace(0, bodyFrom, std::string_view(around).substr(0, from));
  return earlier;
}

aiGatewayCurrentSnapshot aiGatewayCurrentSnapshot::fromJson(Json&& j) {
  Json body;
  if (j.is_object()) {
    if (auto it = j.find("body"); it != j.end()) {
      body = std::move(*it);
      *it = nullptr;
    }
  }
  aiGatewayCurrentSnapshot s = fromJson(std::as_const(j));
  if (j.is_object()) s.body = std::move(body);
  return s;
}

aiGatewayCurrentSnapshot aiGatewayCurrentSnapshot::fromJson(const Json& j) {
  aiGatewayCurrentSnapshot s;
  if (!j.is_object()) return s;
  s.turn_id = getString(j, "turn_id");
  s.agent_id = getString(j, "agent_id");
  s.conversation_id = getString(j, "conversation_id");
  s.request_id = getString(j, "request_id");
  s.provider = getString(j, "provider");
  s.model = getString(j, "model");
  s.url = getString(j, "url");
  s.method = getString(j, "method");
  s.headers = readHeaders(j, "headers");
  s.body = readAny(j, "body");
  s.max_history_id = getInt(j, "max_history_id");
  s.timestamp = getString(j, "timestamp");
  s.status = getString(j, "status");
  s.started_at = getString(j, "started_at");
  s.updated_at = getString(j, "updated_at");
  s.request_ids = readStringList(j, "request_ids");
  s.active_request_ids = readStringList(j, "active_request_ids");
  s.conversation_ids = readStringList(j, "conversation_ids");
  return s;
}

Json aiGatewayToolCall::toJson() const {
  return Json{{"tool_id", tool_id}, {"tool_name", tool_name}, {"arguments", arguments}};
}

aiGatewayToolCall aiGatewayToolCall::fromJson(const Json& j) {
  return {getString(j, "tool_id"), getString(j, "tool_name"), getString(j, "arguments")};
}

Json aiGatewayRequestSpan::toJson() const {
  Json j = Json::object();
  j["turn_id"] = turn_id;
  j["conversation_id"] = conversation_id;
  j["request_id"] = request_id;
  j["provider"] = provider;
  j["model"] = model;
  j["url"] = url;
  j["method"] = method;
  j["request_headers"] = headerJson(request_headers);
  j["request_body"] = freeForm(request_body);
  j["status"] = status;
  j["status_code"] = optionalInt(status_code);
  j["started_at"] = started_at;
  j["updated_at"] = updated_at;
  j["latency_ms"] = optionalInt(latency_ms);
  j["thinking_preview"] = thinking_preview;
  j["answer_preview"] = answer_preview;
  j["usage"] = freeForm(usage);
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["total_tokens"] = total_tokens;
  j["cost_credit"] = cost_credit;
  j["tool_call_count"] = tool_call_count;
  j["auxiliary"] = auxiliary;
  return j;
}

aiGatewayRequestSpan aiGatewayRequestSpan::fromJson(const Json& j) {
  aiGatewayRequestSpan s;
  if (!j.is_object()) return s;
  s.turn_id = getString(j, "turn_id");
  s.conversation_id = getString(j, "conversation_id");
  s.request_id = getString(j, "request_id");
  s.provider = getString(j, "provider");
  s.model = getString(j, "model");
  s.url = getString(j, "url");
  s.method = getString(j, "method");
  s.request_headers = readHeaders(j, "request_headers");
  s.request_body = readAny(j, "request_body");
  s.status = getString(j, "status");
  s.status_code = readOptionalInt(j, "status_code");
  s.started_at = getString(j, "started_at");
  s.updated_at = getString(j, "updated_at");
  s.latency_ms = readOptionalInt(j, "latency_ms");
  s.thinking_preview = getString(j, "thinking_preview");
  s.answer_preview = getString(j, "answer_preview");
  s.usage = readObject(j, "usage");
  s.input_tokens = getInt(j, "input_tokens");
  s.output_tokens = getInt(j, "output_tokens");
  s.total_tokens = getInt(j, "total_tokens");
  s.cost_credit = getDouble(j, "cost_credit");
  s.tool_call_count = getInt(j, "tool_call_count");
  s.auxiliary = getBool(j, "auxiliary");
  return s;
}

Json aiGatewayStatusMap::toJson() const {
  // Built member by member: an initializer list copies every value twice (built at every
  // status broadcast).
  Json items = Json::array();
  for (const auto& it : Items) {
    Json e = Json::object();
    e["kind"] = it.Kind;
    e["label"] = it.Label;
    e["active"] = it.Active;
    e["count"] = it.Count;
    items.push_back(std::move(e));
  }
  Json j = Json::object();
  j["primary"] = Primary;
  j["items"] = std::move(items);
  return j;
}

aiGatewayStatusMap aiGatewayStatusMap::fromJson(const Json& j) {
  aiGatewayStatusMap m;
  if (!j.is_object()) return m;
  m.Primary = getString(j, "primary");
  if (const Json* items = getMember(j, "items"); items && items->is_array()) {
    for (const auto& e : *items) {
      if (!e.is_object()) continue;
      m.Items.push_back({getString(e, "kind"), getString(e, "label"), getBool(e, "active"), getInt(e, "count")});
    }
  }
  return m;
}

Json aiGatewayReplySnapshot::toJson() const {
  Json j = Json::object();
  j["turn_id"] = turn_id;
  if (!conversation_id.empty()) j["conversation_id"] = conversation_id;
  if (history_id != 0) j["history_id"] = history_id;
  j["status"] = status;
  j["started_at"] = started_at;
  j["updated_at"] = updated_at;
  j["thinking"] = thinking;
  j["answer"] = answer;
  Json calls = Json::array();
  for (const auto& c : tool_calls) calls.push_back(c.toJson());
  j["tool_calls"] = std::move(calls);
  Json itemList = Json::array();
  for (const auto& it : items) itemList.push_back(freeForm(it));
  j["items"] = std::move(itemList);
  Json spans = Json::array();
  for (const auto& s : http_requests) spans.push_back(s.toJson());
  j["http_requests"] = std::move(spans);
  j["usage"] = freeForm(usage);
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["cache_creation_input_tokens"] = cache_creation_input_tokens;
  j["cache_read_input_tokens"] = cache_read_input_tokens;
  j["total_tokens"] = total_tokens;
  j["cost_credit"] = cost_credit;
  if (last_usage.is_object() && !last_usage.empty()) j["last_usage"] = freeForm(last_usage);
  if (last_input_tokens != 0) j["last_input_tokens"] = last_input_tokens;
  if (last_output_tokens != 0) j["last_output_tokens"] = last_output_tokens;
  if (last_total_tokens != 0) j["last_total_tokens"] = last_total_tokens;
  if (last_cost_credit != 0) j["last_cost_credit"] = last_cost_credit;
  j["models"] = stringList(models);
  if (!model.empty()) j["model"] = model;
  j["request_count"] = request_count;
  j["status_map"] = status_map.toJson();
  if (!last_stop_reason.empty()) j["last_stop_reason"] = last_stop_reason;
  return j;
}

Json aiGatewayReplySnapshot::toLiteJson(const std::string& primaryModel) const {
  Json j = Json::object();
  j["turn_id"] = turn_id;
  if (!conversation_id.empty()) j["conversation_id"] = conversation_id;
  if (history_id != 0) j["history_id"] = history_id;
  j["status"] = status;
  j["started_at"] = started_at;
  j["updated_at"] = updated_at;
  Json itemList = Json::array();
  for (const auto& it : items) itemList.push_back(freeForm(it));
  j["items"] = std::move(itemList);
  if (!primaryModel.empty()) j["model"] = primaryModel;
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["cache_creation_input_tokens"] = cache_creation_input_tokens;
  j["cache_read_input_tokens"] = cache_read_input_tokens;
  j["total_tokens"] = total_tokens;
  j["cost_credit"] = cost_credit;
  if (!last_stop_reason.empty()) j["last_stop_reason"] = last_stop_reason;
  return j;
}

std::string aiGatewayReplySnapshot::toLiteIndentedJSON(const std::string& primaryModel) const {
  return toLiteIndentedJSON(primaryModel, nullptr);
}

std::string aiGatewayReplySnapshot::toLiteIndentedJSON(const std::string& primaryModel,
                                                      const aiGatewayTrailingItem* trailing) const {
  std::string out;
  out.reserve(1024 + (trailing ? trailing->text.size() + trailing->text.size() / 8 : 0));
  JSONIndentObject j(out);
  j.string("turn_id", turn_id);
  if (!conversation_id.empty()) j.string("conversation_id", conversation_id);
  if (history_id != 0) j.integer("history_id", history_id);
  j.string("status", status);
  j.string("started_at", started_at);
  j.string("updated_at", updated_at);
  JSONIndentArray itemList = j.array("items");
  for (const auto& it : items) itemList.value(it, true);
  if (trailing) {
    // Its members in ascending key order, as the items' are.
    JSONIndentObject item = itemList.object();
    item.integer("id", trailing->id);
    item.string(trailing->type == "thinking" ? "thinking" : "text", trailing->text);
    item.string("type", trailing->type == "thinking" ? "thinking" : "text");
    item.end();
  }
  itemList.end();
  if (!primaryModel.empty()) j.string("model", primaryModel);
  j.integer("input_tokens", input_tokens);
  j.integer("output_tokens", output_tokens);
  j.integer("cache_creation_input_tokens", cache_creation_input_tokens);
  j.integer("cache_read_input_tokens", cache_read_input_tokens);
  j.integer("total_tokens", total_tokens);
  j.number("cost_credit", cost_credit);
  if (!last_stop_reason.empty()) j.string("last_stop_reason", last_stop_reason);
  j.end();
  out += '\n';
  return out;
}

aiGatewayReplySnapshot aiGatewayReplySnapshot::fromJson(const Json& j) {
  aiGatewayReplySnapshot s;
  if (!j.is_object()) return s;
  s.turn_id = getString(j, "turn_id");
  s.conversation_id = getString(j, "conversation_id");
  s.history_id = getInt(j, "history_id");
  s.status = getString(j, "status");
  s.started_at = getString(j, "started_at");
  s.updated_at = getString(j, "updated_at");
  s.thinking = getString(j, "thinking");
  s.answer = getString(j, "answer");
  if (const Json* calls = getMember(j, "tool_calls"); calls && calls->is_array()) {
    for (const auto& c : *calls) {
      if (c.is_object()) s.tool_calls.push_back(aiGatewayToolCall::fromJson(c));
    }
  }
  if (const Json* items = getMember(j, "items"); items && items->is_array()) {
    for (const auto& it : *items) {
      if (it.is_object()) s.items.push_back(it);
    }
  } else {
    s.items_absent = true;
  }
  if (const Json* spans = getMember(j, "http_requests"); spans && spans->is_array()) {
    for (const auto& sp : *spans) {
      if (sp.is_object()) s.http_requests.push_back(aiGatewayRequestSpan::fromJson(sp));
    }
  }
  s.usage = readObject(j, "usage");
  s.input_tokens = getInt(j, "input_tokens");
  s.output_tokens = getInt(j, "output_tokens");
  s.cache_creation_input_tokens = getInt(j, "cache_creation_input_tokens");
  s.cache_read_input_tokens = getInt(j, "cache_read_input_tokens");
  s.total_tokens = getInt(j, "total_tokens");
  s.cost_credit = getDouble(j, "cost_credit");
  s.last_usage = readObject(j, "last_usage");
  s.last_input_tokens = getInt(j, "last_input_tokens");
  s.last_output_tokens = getInt(j, "last_output_tokens");
  s.last_total_tokens = getInt(j, "last_total_tokens");
  s.last_cost_credit = getDouble(j, "last_cost_credit");
  s.models = readStringList(j, "models");
  s.model = getString(j, "model");
  s.request_count = getInt(j, "request_count");
  s.status_map = aiGatewayStatusMap::fromJson(readAny(j, "status_map"));
  s.last_stop_reason = getString(j, "last_stop_reason");
  return s;
}

}  // namespace zanu
