#include "history/usage_diagnosis.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "base/files.h"
#include "core/foreign_files.h"
#include "core/request_file.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"
#include "history/history_routes.h"
#include "history/model_prices.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {

constexpr std::string_view kUsageBlockPrefix = "/api/agents/usage-block/";
constexpr int64_t kCacheTTLSeconds = 300;
constexpr double kCacheHit = 0.8;

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

Json diagRow(const agentCompositionRecord& r) {
  Json row = Json::object();
  row["ts"] = r.ts;
  row["request_id"] = r.request_id;
  row["hit_rate"] = r.hit_rate;
  row["input"] = r.input_tokens;
  row["cache_read"] = r.cache_read_input_tokens;
  row["system_est"] = r.system_est;
  row["tools_est"] = r.tools_est;
  row["history_est"] = r.history_est;
  row["msg_count"] = r.msg_count;
  return row;
}

std::string indentedSorted(const Json& v) { return toJSONIndent(sortedKeys(v), false); }

}  // namespace

std::optional<TimePoint> parseUsageTS(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  return parseRFC3339(t);
}

int64_t tsGapSeconds(std::string_view earlier, std::string_view later) {
  auto a = parseUsageTS(earlier);
  auto b = parseUsageTS(later);
  if (!a || !b) return 0;
  auto d = *b > *a ? *b - *a : *a - *b;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

Json buildCacheDiag(std::string_view agent, int64_t window) {
  if (window < 1) window = 1;
  auto newestFirst = agentCompositionRead(agent, window + 1);
  if (newestFirst.empty()) return Json{{"rows", Json::array()}, {"available", false}};
  std::vector<agentCompositionRecord> recs(newestFirst.rbegin(), newestFirst.rend());  // oldest first
  std::vector<Json> rows;
  for (size_t i = 0; i < recs.size(); ++i) {
    Json row = diagRow(recs[i]);
    if (i == 0) {
      row["changed"] = Json::array();
      row["gap_seconds"] = 0;
      row["expired"] = false;
      row["reason"] = "first";
      row["row_level"] = "neutral";
    } else {
      const auto& prev = recs[i - 1];
      const auto& cur = recs[i];
      Json changed = Json::array();
      if (prev.system_hash != cur.system_hash) changed.push_back("system");
      if (prev.tools_hash != cur.tools_hash) changed.push_back("tools");
      if (prev.first_msg_hash != cur.first_msg_hash) changed.push_back("first_msg");
      int64_t gap = tsGapSeconds(prev.ts, cur.ts);
      bool expired = gap > kCacheTTLSeconds;
      auto has = [&](const char* k) { return std::find(changed.begin(), changed.end(), Json(k)) != changed.end(); };
      std::string reason, level;
      if (cur.hit_rate >= kCacheHit && changed.empty()) {
        reason = "ok", level = "ok";
      } else if (cur.hit_rate >= kCacheHit) {
        reason = "ok_dynamic", level = "ok";
      } else if (expired) {
        reason = "expired", level = "warn";
      } else if (has("system")) {
        reason = "miss_system", level = "bad";
      } else if (has("tools")) {
        reason = "miss_tools", level = "bad";
      } else if (has("first_msg")) {
        reason = "miss_first_msg", level = "bad";
      } else {
        reason = "miss_other", level = "warn";
      }
      row["changed"] = std::move(changed);
      row["gap_seconds"] = gap;
      row["expired"] = expired;
      row["reason"] = reason;
      row["row_level"] = level;
    }
    rows.push_back(std::move(row));
  }
  if (rows.size() > static_cast<size_t>(window)) rows.erase(rows.begin(), rows.end() - window);
  const auto& L = recs.back();
  std::string verdict, level;
  if (L.input_tokens > 0 && L.hit_rate >= kCacheHit) {
    verdict = "缓存工作正常", level = "info";
  } else if (recs.size() < 2) {
    verdict = "样本不足（仅 1 次请求），再发起一次即可对比", level = "info";
  } else {
    const auto& P = recs[recs.size() - 2];
    int64_t gap = tsGapSeconds(P.ts, L.ts);
    if (P.system_hash != L.system_hash) {
      verdict = "System 提示在两次请求间发生变化，使整个前缀缓存失效（常见原因：system 里注入了时间戳/日期等动态内容）";
      level = "critical";
    } else if (P.tools_hash != L.tools_hash) {
      verdict = "工具集（tools 定义）发生变化，使缓存前缀失效——检查是否在请求间增删了 skill/工具";
      level = "critical";
    } else if (P.first_msg_hash != L.first_msg_hash) {
      verdict = "历史头部消息被改写（本应 append-only），导致缓存前缀失效";
      level = "critical";
    } else if (gap > kCacheTTLSeconds) {
      verdict = fmt::format("两次请求间隔约 {} 秒，超过缓存 TTL(~5 分钟)，缓存已过期", gap);
      level = "warn";
    } else {
      verdict = "前缀未变化但命中率偏低——可能是 provider 未启用缓存，或上轮缓存写入尚未生效";
      level = "warn";
    }
  }
  Json out = Json::object();
  out["rows"] = Json(rows);
  out["available"] = true;
  out["verdict"] = verdict;
  out["level"] = level;
  out["latest_hit_rate"] = L.hit_rate;
  return out;
}

latestTurnUsage aggregateLatestTurn(const std::vector<agentUsageLogRecord>& records) {
  latestTurnUsage t;
  if (records.empty()) return t;
  size_t start = 0;
  bool found = false;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].input_tokens != 0 || records[i].output_tokens != 0) {
      start = i;
      found = true;
      break;
    }
  }
  if (!found) start = 0;
  t.turnID = records[start].turn_id;
  t.pricingKnown = true;
  double cost = 0;
  for (size_t i = start; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i > start && (t.turnID.empty() || r.turn_id != t.turnID)) break;
    int64_t in = nonNegative(r.input_tokens), out = nonNegative(r.output_tokens);
    int64_t cr = nonNegative(r.cache_read_input_tokens), cc = nonNegative(r.cache_creation_input_tokens);
    ++t.requests;
    t.input += in;
    t.output += out;
    t.cacheRead += cr;
    t.cacheCreation += cc;
    if (t.model.empty()) t.model = r.model;
    auto c = estimateModelCostTokens(r.model, std::max<int64_t>(in - cr - cc, 0), cr, cc, out);
    cost += c.cost;
    if (!c.known) t.pricingKnown = false;
  }
  t.cost = roundMoney6(cost);
  return t;
}

usageProjection buildUsageProjection(std::string_view model, const std::vector<agentUsageLogRecord>& records) {
  usageProjection p;
  modelPricing price = resolveModelPricing(model);
  p.inputRate = price.input;
  p.outputRate = price.output;
  p.cacheReadRate = price.cacheRead;
  p.cacheWriteRate = price.cacheWrite;
  p.pricingKnown = price.known;
  p.windowReqs = static_cast<int64_t>(records.size());
  if (records.empty()) return p;
  auto newest = parseUsageTS(records.front().ts);
  auto oldest = parseUsageTS(records.back().ts);
  if (newest && oldest && *newest > *oldest) {
    p.spanDays = std::chrono::duration<double, std::ratio<3600>>(*newest - *oldest).count() / 24;
  }
  if (p.spanDays > 0) {
    double divisor = p.spanDays;
    if (divisor < 1) {
      p.lowConfidence = true;
      divisor = 1;
    }
    p.reqPerMonth = static_cast<double>(p.windowReqs) / divisor * 30;
  }
  double fresh = 0, cr = 0, cw = 0, out = 0;
  for (const auto& r : records) {
    int64_t in = nonNegative(r.input_tokens);
    int64_t read = nonNegative(r.cache_read_input_tokens), write = nonNegative(r.cache_creation_input_tokens);
    fresh += static_cast<double>(std::max<int64_t>(in - read - write, 0));
    cr += static_cast<double>(read);
    cw += static_cast<double>(write);
    out += static_cast<double>(nonNegative(r.output_tokens));
  }
  double n = static_cast<double>(records.size());
  p.avgFreshInput = fresh / n;
  p.avgCacheRead = cr / n;
  p.avgCacheWrite = cw / n;
  p.avgOutput = out / n;
  return p;
}

std::string toolResultText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::vector<std::string> texts;
  for (const auto& el : content) {
    if (!el.is_object()) continue;
    auto it = el.find("text");
    if (it != el.end() && it->is_string() && !it->get<std::string>().empty()) texts.push_back(it->get<std::string>());
  }
  return joinStrings(texts, " ");
}

usageBlock usageBlockFullText(const Json& messages, int64_t index) {
  usageBlock b;
  if (!messages.is_array() || index < 0 || static_cast<size_t>(index) >= messages.size()) return b;
  const Json& m = messages[static_cast<size_t>(index)];
  if (!m.is_object()) return b;
  b.found = true;
  auto textOf = [](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  b.role = textOf(m, "role");
  auto content = m.find("content");
  if (content == m.end() || content->is_null()) {
    // Responses items without content: a tool call and its output.
    if (auto out = m.find("output"); out != m.end()) {
      b.text = toolResultText(*out);
    } else if (textOf(m, "type") == "function_call") {
      b.text = "● tool_use: " + textOf(m, "name") + "\n" + textOf(m, "arguments");
    }
    return b;
  }
  if (content->is_string()) {
    b.text = content->get<std::string>();
  } else if (content->is_array()) {
    std::vector<std::string> parts;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      std::string type = textOf(part, "type");
      if (type == "text" || type == "input_text" || type == "output_text") {
        parts.push_back(textOf(part, "text"));
      } else if (type == "thinking") {
        parts.push_back(textOf(part, "thinking"));
      } else if (type == "tool_use") {
        auto input = part.find("input");
        parts.push_back("● tool_use: " + textOf(part, "name") + "\n" +
                        indentedSorted(input != part.end() ? *input : Json()));
      } else if (type == "tool_result") {
        auto c = part.find("content");
        parts.push_back(toolResultText(c != part.end() ? *c : Json()));
      } else {
        parts.push_back(indentedSorted(part));
      }
    }
    b.text = joinStrings(parts, "\n\n");
  }
  return b;
}

void handleAgentUsageBlockByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kUsageBlockPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  auto idx = parseInt64(historyQuery(r, "idx"));
  if (!idx || *idx < 0) return httpErr(w, 400, "valid idx required");
  Json messages = Json::array();
  if (auto place = aiGatewayHistoryPlace(*pane, "current.json")) {
    if (auto text = readForeignFile(*place, kRequestFileMaxBytes)) {
      if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) {
        auto body = parsed->find("body");
        // The conversation the usage analysis numbered its blocks in.
        if (body != parsed->end() && body->is_object()) {
          if (const Json* items = aiGatewayBodyHistoryItems(*body)) messages = *items;
        }
      }
    }
  }
  usageBlock b = usageBlockFullText(messages, *idx);
  if (!b.found) return httpErr(w, 404, "block not found");
  Json out = Json::object();
  out["pane_id"] = *pane;
  out["idx"] = *idx;
  out["role"] = b.role;
  out["text"] = b.text;
  out["bytes"] = b.text.size();
  historyJ(w, out);
}

}  // namespace zanu
