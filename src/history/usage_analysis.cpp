#include "history/usage_analysis.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>
#include <variant>

#include "base/files.h"
#include "core/request_file.h"
#include "base/strings.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"
#include "history/history_routes.h"
#include "history/model_prices.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {

constexpr std::string_view kUsageAnalysisPrefix = "/api/agents/usage-analysis/";

// Every text of the usage views meant for people, in one place.
struct SuggestionText {
  const char* key;
  const char* level;
  const char* title;
  const char* detail;
  const char* basis;
};
constexpr SuggestionText kSuggestionTexts[] = {
    {"history_dominates", "warn", "历史对话占据了大部分上下文",
     "历史消息占输入约 %.0f%%（%d 条）。考虑总结/压缩早期对话，或开一个新会话来降低每轮成本。",
     "按压缩约 50% 历史、且这些 token 每轮以缓存读取价重复计费估算"},
    {"tool_output_bloat", "warn", "工具输出占据了大部分历史",
     "工具输出（命令/文件读取结果）约 %s tokens，占历史的 %.0f%%（%d 段）。这些是最容易裁剪的部分——避免把大文件/长命令输出整段塞进上下文，或在工具层做截断。",
     "按裁剪约 60% 工具输出、且这些 token 每轮以缓存读取价重复计费估算"},
    {"single_big_block", "info", "单条消息异常大", "最大的一段「%v」约 %s tokens（占历史 %.0f%%）：%v",
     "按移除该段、且其 token 每轮以缓存读取价重复计费估算"},
    {"low_cache_hit", "critical", "缓存命中率偏低",
     "本轮缓存命中率仅 %.0f%%。上下文头部（system / tools）若每轮变化会使缓存失效——检查是否在 prompt 里注入了时间戳等动态内容。",
     "按稳定前缀后、原本被重写/全价计费的 token 改以缓存读取价计费的差额估算（保守）"},
    {"tools_heavy", "info", "工具定义占用较多 token",
     "Tools 占输入约 %.0f%%（%d 个）。精简用不到的 skill/工具可直接缩小每轮上下文。",
     "按精简约 40% 工具定义、且工具 token 每轮以缓存读取价重复计费估算"},
    {"input_growing", "warn", "输入 token 呈上升趋势",
     "最近几次请求的平均输入（约 %s）比早前（约 %s）高出 %.0f%%，成本会随之增长——通常是历史累积所致。",
     "按已增长的输入部分每轮以缓存读取价重复计费估算的额外月成本"},
    {"healthy", "info", "用量状况良好", "当前没有明显的优化点：缓存命中良好、上下文构成合理。", ""},
};
// A block is "unusually large" only when it is large in itself as well as a large share of the
// history: in a short conversation any message is a large share.
constexpr double kBigBlockFloorTokens = 2000;

const std::map<std::string, std::string, std::less<>> kKindLabels = {
    {"thinking", "思考"}, {"tool_use", "工具调用"}, {"user_text", "用户消息"},
    {"tool_result", "工具输出"}, {"assistant_text", "助手回复"}};

using FmtValue = std::variant<std::string, int64_t, double>;

// "%s", "%d", "%.0f", "%v" and "%%", then trimmed.
std::string fmtSuggestf(std::string_view format, const std::vector<FmtValue>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    if (rest.starts_with("%")) {
      out += '%';
      ++i;
      continue;
    }
    size_t len = rest.starts_with(".0f") ? 3 : 1;
    const FmtValue v = next < values.size() ? values[next++] : FmtValue(std::string());
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += x;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(x);
          } else if (len == 3) {
            out += fmt::format("{:.0f}", x);
          } else {
            out += fmt::format("{}", x);
          }
        },
        v);
    i += len;
  }
  return trimSpace(out);
}

double uaNumber(const Json& obj, std::string_view key) {
  const Json* v = getMember(obj, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}
int64_t uaInt(const Json& obj, std::string_view key) {
  double d = uaNumber(obj, key);
  if (!std::isfinite(d)) return 0;
  return std::max<int64_t>(static_cast<int64_t>(d), 0);
}
std::string uaText(const Json& obj, std::string_view key) {
  const Json* v = getMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

const Json& segmentOf(const Json& segments, std::string_view key) {
  static const Json none = Json::object();
  if (!segments.is_array()) return none;
  for (const auto& s : segments) {
    if (uaText(s, "key") == key) return s;
  }
  return none;
}

std::string textOfPart(const Json& el) {
  if (el.is_string()) return el.get<std::string>();
  if (el.is_object()) return uaText(el, "text");
  return "";
}

// OpenAI-format requests carry their system prompt inside the conversation, as entries of the
// roles "system" and "developer" (Chat Completions messages, Responses input items): those are
// the system prompt, not history.
bool isSystemEntry(const Json& m) {
  if (!m.is_object()) return false;
  std::string role = uaText(m, "role");
  return role == "system" || role == "developer";
}

// The conversation a request sends: "messages", else a Responses "input" list.
const Json& conversationOf(const Json* body) {
  static const Json none;
  if (body == nullptr) return none;
  if (const Json* items = aiGatewayBodyHistoryItems(*body)) return *items;
  return jsonMember(*body, "messages");
}

// The system prompt's estimate: the "system" value (Anthropic), the Responses "instructions",
// and the content of every system entry of the conversation.
int64_t systemEstimateOf(const Json* body, const Json& conversation) {
  if (body == nullptr) return 0;
  int64_t est = estJSONTokens(jsonMember(*body, "system")) + estJSONTokens(jsonMember(*body, "instructions"));
  if (conversation.is_array()) {
    for (const auto& m : conversation) {
      if (isSystemEntry(m)) est += estJSONTokens(jsonMember(m, "content"));
    }
  }
  return est;
}

// The system prompt's texts, each with where it stands in the request: one per block of the
// "system" value, the "instructions", and each text of a system entry.
template <typename F>
void forEachSystemText(const Json* body, const Json& conversation, F&& each) {
  auto texts = [&](const Json& v) {
    if (v.is_string()) {
      each(v.get<std::string>());
    } else if (v.is_array()) {
      for (const auto& el : v) {
        if (std::string text = textOfPart(el); !text.empty()) each(text);
      }
    }
  };
  if (body != nullptr && body->is_object()) {
    texts(jsonMember(*body, "system"));
    texts(jsonMember(*body, "instructions"));
  }
  if (conversation.is_array()) {
    for (const auto& m : conversation) {
      if (isSystemEntry(m)) texts(jsonMember(m, "content"));
    }
  }
}

}  // namespace

int64_t estTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  int64_t narrow = 0, wide = 0;
  for (const RuneStep& r : runesOf(text)) {
    if (r.valid && r.rune < 0x2E80) {
      ++narrow;
    } else if (!r.valid) {
      ++wide;  // U+FFFD stands above U+2E80
    } else {
      ++wide;
    }
  }
  int64_t est = narrow / 4 + static_cast<int64_t>(static_cast<double>(wide) / 1.5);
  return est == 0 ? 1 : est;
}

std::string classifyResidentNode(std::string_view role, std::string_view text) {
  if (role == "assistant") return "";
  if (containsStr(text, "This session is being continued from a previous conversation")) return "compact_summary";
  if (containsStr(text, "Called the ") && containsStr(text, "Result of calling the ")) return "compact_snapshot";
  if (containsStr(text, "# claudeMd") || (containsStr(text, "CLAUDE.md") && containsStr(text, "project instructions"))) {
    return "claude_md";
  }
  if (trimSpace(text).starts_with("<system-reminder>") && containsStr(text, "The following skills are available")) {
    return "skills";
  }
  return "";
}

bool isMCPToolName(std::string_view name) { return containsStr(name, "mcp__"); }

std::string fmtTokens(double x) {
  if (x < 1000) return std::to_string(static_cast<int64_t>(x));
  if (x < 1000000) return fmt::format("{:.1f}k", x / 1000);
  return fmt::format("{:.2f}m", x / 1000000);
}

std::vector<Json> detectOptimizableNodes(const Json* body, const Json& tools, const Json& messages, int64_t estTotal) {
  struct Agg {
    int64_t tokens = 0, count = 0;
    std::vector<std::string> locs;
    std::set<std::string> seen;
  };
  std::map<std::string, Agg> aggs;
  std::vector<std::string> order;
  auto record = [&](std::string kind, int64_t tokens, const std::string& loc) -> Agg& {
    if (kind.size() >= 7 && kind.starts_with("compact")) kind = "compact";
    if (!aggs.contains(kind)) order.push_back(kind);
    Agg& a = aggs[kind];
    a.tokens += tokens;
    ++a.count;
    if (a.seen.insert(loc).second) a.locs.push_back(loc);
    return a;
  };
  forEachSystemText(body, messages, [&](const std::string& text) {
    if (auto kind = classifyResidentNode("", text); !kind.empty()) record(kind, estTextTokens(text), "system");
  });
  if (messages.is_array()) {
    for (size_t i = 0; i < messages.size(); ++i) {
      const Json& m = messages[i];
      if (!m.is_object() || isSystemEntry(m)) continue;
      std::string loc = "#" + std::to_string(i + 1);
      std::string role = uaText(m, "role");
      const Json* content = getMember(m, "content");
      if (content == nullptr) continue;
      if (content->is_array()) {
        for (const auto& el : *content) {
          std::string text = textOfPart(el);
          if (text.empty()) continue;
          if (auto kind = classifyResidentNode(role, text); !kind.empty()) record(kind, estTextTokens(text), loc);
        }
      } else if (content->is_string()) {
        std::string text = content->get<std::string>();
        if (auto kind = classifyResidentNode(role, text); !kind.empty()) record(kind, estTextTokens(text), loc);
      }
    }
  }
  if (tools.is_array()) {
    int64_t n = 0, s = 0;
    for (const auto& t : tools) {
      if (!t.is_object() || !isMCPToolName(uaText(t, "name"))) continue;
      ++n;
      s += estJSONTokens(t);
    }
    if (n >= 1) record("mcp", s, "tools").count = n;
  }
  std::vector<Json> out;
  for (const auto& kind : order) {
    const Agg& a = aggs[kind];
    out.push_back(Json{{"kind", kind},
                       {"tokens", a.tokens},
                       {"count", a.count},
                       {"locations", Json(a.locs)},
                       {"pct", estTotal >= 1 ? static_cast<double>(a.tokens) / static_cast<double>(estTotal) : 0.0}});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Json& a, const Json& b) { return a["tokens"].get<int64_t>() > b["tokens"].get<int64_t>(); });
  return out;
}

std::vector<Json> buildUsageSuggestions(const Json& segments, const Json& historyDetail, int64_t inputTokens,
                                        int64_t totalTokens, const std::vector<agentUsageLogRecord>& records,
                                        double hitRate, const usageProjection& p, bool prediction,
                                        int64_t cacheSamples) {
  const Json& hist = segmentOf(segments, "history");
  const Json& tools = segmentOf(segments, "tools");
  double histPct = uaNumber(hist, "pct");
  int64_t H = uaInt(hist, "scaled_tokens");
  int64_t T = uaInt(historyDetail, "total");
  auto scaled = [&](double x) { return H > 0 && T > 0 ? x * static_cast<double>(H) / static_cast<double>(T) : x; };
  double M = p.reqPerMonth;
  auto cacheReadSaving = [&](double amount) {
    return M > 0 && amount > 0 ? roundMoney6(amount / 1000000 * p.cacheReadRate * M) : 0.0;
  };
  std::vector<Json> out;
  auto add = [&](size_t rule, std::vector<FmtValue> values, std::optional<double> usd) {
    const SuggestionText& t = kSuggestionTexts[rule];
    Json s{{"level", t.level}, {"key", t.key}, {"title", t.title}, {"detail", fmtSuggestf(t.detail, values)}};
    if (prediction && usd) s["savings"] = Json{{"usd_month", *usd}, {"basis", t.basis}};
    out.push_back(std::move(s));
  };
  if (histPct > 0.7) {
    add(0, {histPct * 100, uaInt(hist, "messages")}, cacheReadSaving(0.5 * static_cast<double>(H)));
  }
  const Json& byKind = jsonMember(historyDetail, "by_kind");
  if (T > 0 && byKind.is_array()) {
    for (const auto& k : byKind) {
      if (uaText(k, "kind") != "tool_result") continue;
      double tok = uaNumber(k, "tokens");
      if (tok / static_cast<double>(T) > 0.4) {
        add(1, {fmtTokens(tok), tok / static_cast<double>(T) * 100, uaInt(k, "count")},
            cacheReadSaving(0.6 * scaled(tok)));
      }
      break;
    }
  }
  const Json& top = jsonMember(historyDetail, "top");
  if (T > 0 && top.is_array() && !top.empty()) {
    double tok = uaNumber(top[0], "tokens");
    if (tok >= kBigBlockFloorTokens && tok / static_cast<double>(T) > 0.25) {
      add(2, {uaText(top[0], "label"), fmtTokens(tok), tok / static_cast<double>(T) * 100, uaText(top[0], "preview")},
          cacheReadSaving(scaled(tok)));
    }
  }
  // A first request has nothing in the cache to hit: a low rate says something only once a
  // request can be compared with the one before it.
  const bool lowHit = inputTokens > 0 && hitRate < 0.5;
  if (lowHit && cacheSamples >= 2) {
    double usd = 0;
    if (M > 0) {
      if (p.avgCacheWrite > 0) {
        usd = p.avgCacheWrite * (p.cacheWriteRate - p.cacheReadRate) / 1000000 * M;
      } else if (p.avgCacheRead == 0) {
        usd = 0.8 * p.avgFreshInput * (p.inputRate - p.cacheReadRate) / 1000000 * M;
      }
    }
    add(3, {hitRate * 100}, roundMoney6(usd));
  }
  double toolsPct = uaNumber(tools, "pct");
  int64_t toolCount = uaInt(tools, "count");
  if (toolsPct > 0.2 || toolCount >= 30) {
    add(4, {toolsPct * 100, toolCount}, cacheReadSaving(0.4 * static_cast<double>(uaInt(tools, "scaled_tokens"))));
  }
  if (records.size() >= 8) {
    double R = 0, E = 0;
    for (size_t i = 0; i < 4; ++i) R += static_cast<double>(std::max<int64_t>(records[i].input_tokens, 0)) * 0.25;
    for (size_t i = records.size() - 4; i < records.size(); ++i) {
      E += static_cast<double>(std::max<int64_t>(records[i].input_tokens, 0)) * 0.25;
    }
    if (E > 0 && R > 1.3 * E) add(5, {fmtTokens(R), fmtTokens(E), (R / E - 1) * 100}, cacheReadSaving(R - E));
  }
  // Nor is the usage healthy while the cache cannot be judged.
  if (out.empty() && totalTokens > 0 && !lowHit) add(6, {}, std::nullopt);
  return out;
}

std::string historyPreview(std::string_view text) {
  std::string t = trimSpace(replaceAll(text, "\n", " "));
  if (codePointCount(t) <= 60) return t;
  return firstCodePoints(t, 60) + "…";
}

std::pair<int64_t, Json> analyzeHistory(const Json& messages) {
  struct Block {
    int64_t idx;
    std::string role, kind, label, preview, source;
    int64_t tokens;
  };
  auto labelOf = [](const std::string& kind) {
    auto it = kKindLabels.find(kind);
    return it != kKindLabels.end() ? it->second : kind;
  };
  std::vector<Block> blocks;
  int64_t count = 0;
  if (messages.is_array()) {
    for (size_t j = 0; j < messages.size(); ++j) {
      const Json& m = messages[j];
      if (isSystemEntry(m)) continue;
      ++count;
      if (!m.is_object()) continue;
      std::string role = uaText(m, "role");
      auto add = [&](std::string kind, int64_t tokens, std::string preview, std::string source) {
        std::string label = labelOf(kind);
        blocks.push_back({static_cast<int64_t>(j), role, std::move(kind), std::move(label), std::move(preview),
                          std::move(source), tokens});
      };
      // A text of the conversation; a tool's answer in Chat Completions comes as a "tool" message.
      auto addText = [&](const std::string& text) {
        if (role == "tool") return add("tool_result", estTextTokens(text), historyPreview(text), "");
        add(role + "_text", estTextTokens(text), historyPreview(text), classifyResidentNode(role, text));
      };
      auto addCall = [&](const std::string& name, const Json& arguments) {
        add("tool_use", estJSONTokens(arguments) + estTextTokens(name), name, "");
      };
      const Json* content = getMember(m, "content");
      if (content != nullptr && content->is_string()) {
        addText(content->get<std::string>());
      } else if (content != nullptr && content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          const Json* typeV = getMember(part, "type");
          std::string type = typeV != nullptr && typeV->is_string() ? typeV->get<std::string>() : "";
          if (type == "text" || type == "input_text" || type == "output_text") {
            addText(uaText(part, "text"));
          } else if (type == "thinking") {
            std::string text = uaText(part, "thinking");
            add("thinking", estTextTokens(text), historyPreview(text), "");
          } else if (type == "tool_use") {
            addCall(uaText(part, "name"), jsonMember(part, "input"));
          } else if (type == "tool_result") {
            const Json& c = jsonMember(part, "content");
            add("tool_result", estJSONTokens(c), historyPreview(toolResultText(c)), "");
          } else {
            add(typeV != nullptr && typeV->is_string() ? type : "other", estJSONTokens(part), type, "");
          }
        }
      }
      // Chat Completions: the tool calls of an assistant message.
      if (const Json* calls = getMember(m, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : *calls) {
          const Json& fn = jsonMember(call, "function");
          addCall(uaText(fn, "name"), jsonMember(fn, "arguments"));
        }
      }
      if (content != nullptr && !content->is_null()) continue;
      // Responses items other than messages: a tool call, its output, the model's reasoning.
      const std::string type = uaText(m, "type");
      if (type == "function_call" || type == "custom_tool_call") {
        addCall(uaText(m, "name"), jsonMember(m, type == "function_call" ? "arguments" : "input"));
      } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        const Json& out = jsonMember(m, "output");
        add("tool_result", estJSONTokens(out), historyPreview(toolResultText(out)), "");
      } else if (type == "reasoning") {
        const Json& summary = jsonMember(m, "summary");
        add("thinking", estJSONTokens(summary), historyPreview(toolResultText(summary)), "");
      } else if (!type.empty() && type != "message") {
        add(type, estJSONTokens(m), type, "");
      }
    }
  }
  int64_t sum = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> byKind;  // tokens, count
  std::vector<std::string> kinds;
  for (const auto& b : blocks) {
    sum += b.tokens;
    if (!byKind.contains(b.kind)) kinds.push_back(b.kind);
    auto& k = byKind[b.kind];
    k.first += b.tokens;
    k.second += 1;
  }
  auto share = [&](int64_t tokens) { return sum >= 1 ? static_cast<double>(tokens) / static_cast<double>(sum) : 0.0; };
  std::vector<Json> kindList;
  for (const auto& k : kinds) {
    kindList.push_back(Json{{"kind", k},
                            {"label", labelOf(k)},
                            {"tokens", byKind[k].first},
                            {"count", byKind[k].second},
                            {"pct", share(byKind[k].first)}});
  }
  std::stable_sort(kindList.begin(), kindList.end(),
                   [](const Json& a, const Json& b) { return a["tokens"].get<int64_t>() > b["tokens"].get<int64_t>(); });
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.tokens > b.tokens; });
  Json top = Json::array();
  for (size_t i = 0; i < blocks.size() && i < 6; ++i) {
    const Block& b = blocks[i];
    if (b.tokens <= 0) continue;
    top.push_back(Json{{"idx", b.idx},
                       {"role", b.role},
                       {"kind", b.kind},
                       {"label", b.label},
                       {"preview", b.preview},
                       {"tokens", b.tokens},
                       {"pct", share(b.tokens)},
                       {"source", b.source}});
  }
  Json detail{{"message_count", count}, {"total", sum}, {"by_kind", Json(kindList)}, {"top", std::move(top)}};
  if (kindList.empty()) detail["by_kind"] = Json::array();
  return {sum, detail};
}

std::optional<Json> usageAnalysisReadJSON(const std::string& path) {
  auto text = readOwnFile(path);
  if (!text) return std::nullopt;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

Json computeUsageAnalysis(std::string_view pane) {
  aiGatewayHistoryDirScope scope;
  std::string dir = aiGatewayHistoryDir(pane);
  Json current = Json::object(), reply = Json::object();
  if (!dir.empty()) {
    if (auto c = usageAnalysisReadJSON(pathJoin({dir, "current.json"}))) current = std::move(*c);
    if (auto r = usageAnalysisReadJSON(pathJoin({dir, "reply.json"}))) reply = std::move(*r);
  }
  auto records = agentUsageLogRead(pane, 200);
  latestTurnUsage turn = aggregateLatestTurn(records);
  std::string pricingModel = aiGatewayFirstNonEmpty({uaText(current, "model"), uaText(reply, "model"), turn.model});
  int64_t input, output, cacheRead, cacheCreation;
  double cost;
  bool known;
  if (turn.requests < 1) {
    input = uaInt(reply, "input_tokens");
    output = uaInt(reply, "output_tokens");
    cacheRead = uaInt(reply, "cache_read_input_tokens");
    cacheCreation = uaInt(reply, "cache_creation_input_tokens");
    auto c = estimateModelCostTokens(pricingModel, std::max<int64_t>(input - cacheRead - cacheCreation, 0), cacheRead,
                                     cacheCreation, output);
    cost = c.cost;
    known = c.known;
  } else {
    input = turn.input;
    output = turn.output;
    cacheRead = turn.cacheRead;
    cacheCreation = turn.cacheCreation;
    cost = turn.cost;
    known = turn.pricingKnown;
    if (!turn.model.empty()) pricingModel = turn.model;
  }
  int64_t fresh = std::max<int64_t>(input - cacheRead - cacheCreation, 0);
  double hit = input >= 1 ? static_cast<double>(cacheRead) / static_cast<double>(input) : 0;

  Json kpis{{"input_tokens", input},
            {"output_tokens", output},
            {"total_tokens", input + output},
            {"cache_read_input_tokens", cacheRead},
            {"cache_creation_input_tokens", cacheCreation},
            {"cost_credit", cost},
            {"cost_pricing_known", known},
            {"cost_available", known},
            {"cache_hit_rate", hit},
            {"turn_id", turn.turnID},
            {"turn_requests", turn.requests},
            {"status", uaText(reply, "status")},
            {"started_at", uaText(reply, "started_at")},
            {"updated_at", uaText(reply, "updated_at")}};
  Json cache{{"read", cacheRead}, {"creation", cacheCreation}, {"fresh", fresh}, {"input", input}, {"hit_rate", hit}};
  Json rawUsage;
  if (const Json* u = getMember(reply, "usage"); u && isNonEmptyObject(*u)) {
    rawUsage = *u;
  } else if (!records.empty()) {
    rawUsage = Json{{"input_tokens", records[0].input_tokens},
                    {"cache_read_input_tokens", records[0].cache_read_input_tokens},
                    {"cache_creation_input_tokens", records[0].cache_creation_input_tokens},
                    {"output_tokens", records[0].output_tokens}};
  } else {
    rawUsage = Json{{"input_tokens", input},
                    {"cache_read_input_tokens", cacheRead},
                    {"cache_creation_input_tokens", cacheCreation},
                    {"output_tokens", output}};
  }

  const Json* body = getMember(current, "body");
  if (body != nullptr && !body->is_object()) body = nullptr;
  Json none;
  const Json& toolsV = body ? jsonMember(*body, "tools") : none;
  const Json& messagesV = conversationOf(body);
  int64_t systemEst = systemEstimateOf(body, messagesV);
  int64_t toolsEst = body ? estJSONTokens(toolsV) : 0;
  int64_t toolCount = toolsV.is_array() ? static_cast<int64_t>(toolsV.size()) : 0;
  auto [historyEst, historyDetail] = analyzeHistory(messagesV.is_array() ? messagesV : Json::array());
  int64_t estTotal = systemEst + toolsEst + historyEst;
  int64_t realInput = uaInt(reply, "input_tokens");
  if (realInput < 1 && !records.empty()) realInput = records[0].input_tokens;
  auto segment = [&](const char* key, const char* label, int64_t est) {
    double pct = estTotal > 0 ? static_cast<double>(est) / static_cast<double>(estTotal) : 0;
    int64_t scaledTokens = estTotal > 0 && realInput > 0
                               ? static_cast<int64_t>(static_cast<double>(est) / static_cast<double>(estTotal) *
                                                      static_cast<double>(realInput))
                               : est;
    return Json{{"key", key}, {"label", label}, {"est_tokens", est}, {"pct", pct}, {"scaled_tokens", scaledTokens}};
  };
  Json segments = Json::array();
  segments.push_back(segment("system", "System", systemEst));
  Json toolsSeg = segment("tools", "Tools", toolsEst);
  toolsSeg["count"] = toolCount;
  segments.push_back(std::move(toolsSeg));
  Json histSeg = segment("history", "History", historyEst);
  histSeg["messages"] = jsonMember(historyDetail, "message_count");
  segments.push_back(std::move(histSeg));
  Json breakdown{{"est_total", estTotal}, {"real_input", realInput}, {"segments", segments}, {"available", body != nullptr}};

  auto nodes = detectOptimizableNodes(body, toolsV, messagesV, estTotal);
  std::set<std::string> kinds;
  for (const auto& n : nodes) kinds.insert(n["kind"].get<std::string>());
  Json absent = Json::array();
  for (const char* k : {"skills", "mcp"}) {
    if (!kinds.contains(k)) absent.push_back(k);
  }
  Json history = Json::array();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    int64_t in = std::max<int64_t>(it->input_tokens, 0), cr = std::max<int64_t>(it->cache_read_input_tokens, 0);
    history.push_back(Json{{"ts", it->ts},
                           {"input", in},
                           {"output", std::max<int64_t>(it->output_tokens, 0)},
                           {"cache_read", cr},
                           {"total", std::max<int64_t>(it->total_tokens, 0)},
                           {"cost", it->cost_credit},
                           {"latency_ms", it->latency_ms},
                           {"cache_hit_rate", in > 0 ? static_cast<double>(cr) / static_cast<double>(in) : 0.0}});
  }
  const Json globalCfg = readGlobalJSONConfigOrEmpty();
  const Json* flag = getMember(globalCfg, "cost_prediction");
  bool prediction = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  usageProjection projection;
  if (prediction) projection = buildUsageProjection(pricingModel, records);
  Json cacheDiag = buildCacheDiag(pane, 2);
  // The requests the cache diagnosis compares (its rows); without composition records, those
  // of the usage log.
  const Json& diagRows = jsonMember(cacheDiag, "rows");
  const int64_t cacheSamples = diagRows.is_array() && !diagRows.empty() ? static_cast<int64_t>(diagRows.size())
                                                                         : static_cast<int64_t>(records.size());
  auto suggestions = buildUsageSuggestions(segments, historyDetail, input, input + output, records, hit, projection,
                                           prediction, cacheSamples);

  Json report = Json::object();
  report["pane_id"] = std::string(pane);
  report["kpis"] = std::move(kpis);
  report["cache"] = std::move(cache);
  report["raw_usage"] = std::move(rawUsage);
  report["cost_breakdown"] = costBreakdown(pricingModel, fresh, cacheRead, cacheCreation, output);
  report["model"] = aiGatewayFirstNonEmpty({uaText(current, "model"), uaText(reply, "model")});
  report["provider"] = uaText(current, "provider");
  report["breakdown"] = std::move(breakdown);
  report["history_detail"] = historyDetail;
  report["optimizable_nodes"] = nodes.empty() ? Json::array() : Json(nodes);
  report["optimizable_nodes_absent"] = std::move(absent);
  report["history"] = std::move(history);
  report["suggestions"] = suggestions.empty() ? Json::array() : Json(suggestions);
  report["cost_prediction_enabled"] = prediction;
  if (prediction) {
    double headline = 0;
    for (const auto& s : suggestions) {
      if (const Json* sv = getMember(s, "savings")) {
        double usd = uaNumber(*sv, "usd_month");
        if (usd > headline) headline = usd;
      }
    }
    report["savings"] = Json{{"headline_usd_month", roundMoney6(headline)},
                             {"req_per_month", roundMoney6(projection.reqPerMonth)},
                             {"window_reqs", projection.windowReqs},
                             {"span_days", roundMoney6(projection.spanDays)},
                             {"pricing_known", projection.pricingKnown},
                             {"low_confidence", projection.lowConfidence}};
  }
  report["cache_diag"] = std::move(cacheDiag);
  return report;
}

void handleAgentUsageAnalysisByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kUsageAnalysisPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  historyJ(w, computeUsageAnalysis(*pane));
}

}  // namespace zanu
