#include "gateway/value_helpers.h"

#include <cmath>
#include <initializer_list>

#include "base/strings.h"

namespace zanu {

const Json& jsonMember(const Json& obj, std::string_view key) {
  static const Json kAbsent;
  const Json* m = getMember(obj, key);
  return m ? *m : kAbsent;
}

namespace {

bool nonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }
bool nonEmptyList(const Json* v) { return v != nullptr && v->is_array() && !v->empty(); }

// The first positive count among the members, 0 when none.
int64_t firstPositive(const Json& usage, std::initializer_list<std::string_view> keys) {
  if (!usage.is_object()) return 0;
  for (auto key : keys) {
    if (int64_t n = aiGatewayInt(getMember(usage, key)); n > 0) return n;
  }
  return 0;
}

}  // namespace

int64_t aiGatewayInt(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t aiGatewayInt(const Json* v) { return v == nullptr ? 0 : aiGatewayInt(*v); }

double aiGatewayFloat(const Json& v) { return v.is_number() ? v.get<double>() : 0; }

std::optional<int64_t> aiGatewayOptionalInt(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return aiGatewayInt(v);
}

std::string aiGatewayFirstNonEmpty(const std::vector<std::string_view>& texts) {
  for (auto t : texts) {
    if (std::string s = trimSpace(t); !s.empty()) return s;
  }
  return "";
}

std::string aiGatewayJSONString(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  return toJSON(sortedKeys(v));
}

Json aiGatewayCloneJSONValue(const Json& v) {
  if (v.is_null()) return nullptr;
  auto back = parseJSON(toJSON(v));
  return back ? std::move(*back) : v;
}

std::vector<std::string> aiGatewayOptionalStringList(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return {};
  return {t};
}

std::string aiGatewayContentPartToText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return "";
  for (auto key : {"input_text", "output_text", "text", "content"}) {
    const Json* m = getMember(v, key);
    if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
  }
  const Json* content = getMember(v, "content");
  if (!nonEmptyList(content)) return "";
  std::string out;
  bool first = true;
  for (const auto& part : *content) {
    std::string t = aiGatewayContentPartToText(part);
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

int64_t aiGatewayFreshInputTokens(const Json& usage) {
  return firstPositive(usage, {"input_tokens", "prompt_tokens", "inputTokens"});
}

aiGatewayCacheTokenCounts aiGatewayCacheTokens(const Json& usage) {
  return {firstPositive(usage, {"cache_creation_input_tokens", "cacheCreationInputTokens"}),
          firstPositive(usage, {"cache_read_input_tokens", "cacheReadInputTokens"})};
}

int64_t aiGatewayInputTokenValue(const Json& usage) {
  auto cache = aiGatewayCacheTokens(usage);
  return aiGatewayFreshInputTokens(usage) + cache.creation + cache.read;
}

int64_t aiGatewayOutputTokenValue(const Json& usage) {
  return firstPositive(usage, {"output_tokens", "completion_tokens", "outputTokens"});
}

aiGatewayUsageTotalsResult aiGatewayUsageTotals(const Json& usage) {
  aiGatewayUsageTotalsResult r;
  r.input = aiGatewayInputTokenValue(usage);
  r.output = aiGatewayOutputTokenValue(usage);
  r.total = firstPositive(usage, {"total_tokens", "totalTokens"});
  if (r.total <= 0) r.total = r.input + r.output;
  return r;
}

Json aiGatewayMergeUsage(const Json& base, const Json& update) {
  bool baseEmpty = !nonEmptyObject(base), updateEmpty = !nonEmptyObject(update);
  if (baseEmpty && updateEmpty) return Json::object();
  Json out = baseEmpty ? Json::object() : base;
  if (updateEmpty) return out;
  for (auto it = update.begin(); it != update.end(); ++it) {
    const Json& v = it.value();
    if (v.is_object()) {
      out[it.key()] = v;
      continue;
    }
    int64_t n = aiGatewayInt(v);
    if (n <= 0) continue;
    if (it.key() == "total_tokens" || it.key() == "totalTokens") {
      out[it.key()] = n;
    } else {
      out[it.key()] = aiGatewayInt(getMember(out, it.key())) + n;
    }
  }
  return out;
}

const Json* aiGatewayBodyHistoryItems(const Json& body) {
  if (!body.is_object()) return nullptr;
  const Json* messages = getMember(body, "messages");
  if (nonEmptyList(messages)) return messages;
  const Json* input = getMember(body, "input");
  return input != nullptr && input->is_array() ? input : nullptr;
}

bool aiGatewayBodyAlreadyNumbered(const Json& body) {
  const Json* items = aiGatewayBodyHistoryItems(body);
  if (!nonEmptyList(items)) return false;
  for (const auto& item : *items) {
    if (!item.is_object()) return false;
    const Json* id = getMember(item, "id");
    // Responses items carry string ids of their own: those do not count as numbered.
    if (id == nullptr || !id->is_number() || aiGatewayInt(*id) <= 0) return false;
  }
  return true;
}

Json aiGatewayAssignSequentialIDs(const Json& items, int64_t base) {
  if (!items.is_array() || items.empty()) return items;
  Json out = Json::array();
  int64_t pos = 0;
  for (const auto& item : items) {
    ++pos;
    if (nonEmptyObject(item)) {
      Json copy = item;
      copy["id"] = base + pos;
      out.push_back(std::move(copy));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

Json aiGatewayAnnotateCurrentBodyHistoryIDs(std::string_view agentId, const Json& body) {
  return aiGatewayAnnotateCurrentBodyHistoryIDs(agentId, Json(body));
}

Json aiGatewayAnnotateCurrentBodyHistoryIDs(std::string_view /*agentId*/, Json&& body) {
  if (!nonEmptyObject(body) || aiGatewayBodyAlreadyNumbered(body)) return std::move(body);
  Json out = std::move(body);
  out.erase("history");
  for (const char* key : {"messages", "input"}) {
    auto it = out.find(key);
    if (it == out.end() || !nonEmptyList(&*it)) continue;
    int64_t pos = 0;
    for (auto& item : *it) {
      ++pos;
      if (nonEmptyObject(item)) item["id"] = pos;
    }
  }
  return out;
}

int64_t aiGatewayCurrentBodyMaxHistoryID(const Json& body) {
  if (!nonEmptyObject(body)) return 0;
  const Json* items = aiGatewayBodyHistoryItems(body);
  int64_t best = 0;
  if (items == nullptr) return 0;
  for (const auto& item : *items) {
    if (!nonEmptyObject(item)) continue;
    if (int64_t id = aiGatewayInt(getMember(item, "id")); id > best) best = id;
  }
  return best;
}

std::string joinURLPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string resolveOpenClawProviderTargetPath(std::string_view basePath, std::string_view restPath) {
  std::string_view b = basePath;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (!b.empty() && (restPath == b || (restPath.starts_with(b) && restPath.size() > b.size() &&
                                       restPath[b.size()] == '/'))) {
    return std::string(restPath);
  }
  return joinURLPath(basePath, restPath);
}

}  // namespace zanu
