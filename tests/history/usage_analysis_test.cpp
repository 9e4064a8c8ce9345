#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "core/global_config.h"
#include "history/history_routes.h"
#include "history/usage_analysis.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

// Sets one key of global.json, keeping the rest (the access tokens live there too).
void setGlobalKey(const std::string& key, const Json& value) {
  Json cfg = readGlobalJSONConfig().value_or(Json::object());
  if (!cfg.is_object()) cfg = Json::object();
  cfg[key] = value;
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
}

class UsageAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerHistoryRoutes);
  }
  Json get(const std::string& target, int want = 200) {
    auto r = server_->call("GET", target);
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return parseJSON(r.body).value_or(Json());
  }
  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(UsageAnalysis, NothingOnFile) {
  Json r = get("/api/agents/usage-analysis/w-9003");
  for (auto it = r["kpis"].begin(); it != r["kpis"].end(); ++it) {
    if (it->is_number()) { EXPECT_EQ(*it, 0) << it.key(); }
  }
  EXPECT_EQ(r["kpis"]["cost_pricing_known"], false);
  EXPECT_EQ(r["kpis"]["turn_id"], "");
  EXPECT_EQ(r["cost_breakdown"], Json::parse(R"({"available":false,"pricing_known":false})"));
  EXPECT_EQ(r["raw_usage"].size(), 4u);
  EXPECT_EQ(r["breakdown"]["available"], false);
  EXPECT_EQ(r["breakdown"]["segments"].size(), 3u);
  EXPECT_EQ(r["history_detail"], Json::parse(R"({"by_kind":[],"message_count":0,"top":[],"total":0})"));
  EXPECT_EQ(r["optimizable_nodes"], Json::array());
  EXPECT_EQ(r["optimizable_nodes_absent"], Json::parse(R"(["skills","mcp"])"));
  EXPECT_EQ(r["history"], Json::array());
  EXPECT_EQ(r["suggestions"], Json::array());
  EXPECT_EQ(r["cost_prediction_enabled"], false);
  EXPECT_FALSE(r.contains("savings"));
  EXPECT_EQ(r["cache_diag"], Json::parse(R"({"available":false,"rows":[]})"));
  EXPECT_EQ(get("/api/agents/usage-analysis/", 400)["detail"], "pane id required");
}

TEST_F(UsageAnalysis, OneQuestionAndPrediction) {
  test::writeHistoryFile("w-9004", "current.json", R"({"body":{"messages":[{"role":"user","content":"hello world"}]}})");
  for (const char* path : {"/api/agents/usage-analysis/w-9004", "/api/agents/usage-analysis/w-9004:main.0",
                           "/api/agents/usage-analysis/w-9004/"}) {
    Json r = get(path);
    EXPECT_EQ(r["pane_id"], "w-9004");
    EXPECT_EQ(sortedKeys(r["history_detail"]), sortedKeys(Json::parse(R"({"message_count":1,"total":2,
      "by_kind":[{"kind":"user_text","label":"用户消息","tokens":2,"count":1,"pct":1}],
      "top":[{"idx":0,"role":"user","kind":"user_text","label":"用户消息","preview":"hello world","tokens":2,"pct":1,"source":""}]})")));
    EXPECT_EQ(r["breakdown"]["est_total"], 2);
    EXPECT_EQ(sortedKeys(r["suggestions"]), sortedKeys(Json::parse(R"([{"level":"warn","key":"history_dominates","title":"历史对话占据了大部分上下文",
      "detail":"历史消息占输入约 100%（1 条）。考虑总结/压缩早期对话，或开一个新会话来降低每轮成本。"}])")));
  }
  setGlobalKey("cost_prediction", "true");
  EXPECT_EQ(get("/api/agents/usage-analysis/w-9004")["cost_prediction_enabled"], false);
  setGlobalKey("cost_prediction", true);
  Json on = get("/api/agents/usage-analysis/w-9004");
  EXPECT_EQ(on["savings"]["headline_usd_month"], 0);
}

TEST_F(UsageAnalysis, TurnPricedByItsRecords) {
  test::writeHistoryFile("w-9005", "current.json", R"({"model":"claude-opus-4-8","body":{}})");
  test::writeHistoryFile("w-9005", "usage.jsonl",
                         R"({"ts":"2026-01-01T00:00:00Z","turn_id":"t","model":"claude-sonnet-4-6","input_tokens":23000,"cache_read_input_tokens":20000,"cache_creation_input_tokens":2000,"output_tokens":500})" "\n");
  Json r = get("/api/agents/usage-analysis/w-9005");
  EXPECT_EQ(r["kpis"]["cost_credit"], 0.024);
  EXPECT_EQ(r["kpis"]["turn_requests"], 1);
  EXPECT_EQ(r["model"], "claude-opus-4-8");
  std::vector<double> costs;
  for (const auto& c : r["cost_breakdown"]["components"]) costs.push_back(c["cost"]);
  EXPECT_EQ(costs, (std::vector<double>{0.003, 0.006, 0.0075, 0.0075}));

  setGlobalKey("cost_prediction", true);
  std::string lines;
  for (int i = 0; i < 24; ++i) {
    lines += fmt::format(R"({{"ts":"2026-01-01T{:02}:{:02}:00Z","turn_id":"t{}","input_tokens":10,"output_tokens":1}})",
                         i / 2, (i % 2) * 30, i) + "\n";
  }
  test::writeHistoryFile("w-9006", "usage.jsonl", lines);
  Json s = get("/api/agents/usage-analysis/w-9006")["savings"];
  EXPECT_EQ(s["window_reqs"], 24);
  EXPECT_EQ(s["low_confidence"], true);
  EXPECT_EQ(s["span_days"], 0.479167);
}

// The system prompt of every request format counts as system, never as history, and the advice
// follows: a short question under a long system prompt is no history that dominates.
TEST_F(UsageAnalysis, SystemPromptOfEachRequestFormat) {
  const std::string prompt(3000, 's');
  const Json promptText = prompt;
  const int64_t promptEst = estJSONTokens(promptText);
  struct Case {
    const char* name;
    Json body;
    int64_t system, messages;  // the system estimate; the history's messages
  };
  const Json question = Json{{"role", "user"}, {"content", "hello world"}};
  const std::vector<Case> cases = {
      {"anthropic", Json{{"system", prompt}, {"messages", Json::array({question})}}, promptEst, 1},
      {"chat completions system",
       Json{{"messages", Json::array({Json{{"role", "system"}, {"content", prompt}}, question})}}, promptEst, 1},
      {"chat completions developer",
       Json{{"messages", Json::array({Json{{"role", "developer"}, {"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}},
                                      question})}},
       estJSONTokens(Json::array({Json{{"type", "text"}, {"text", prompt}}})), 1},
      {"responses instructions", Json{{"instructions", prompt}, {"input", Json::array({question})}}, promptEst, 1},
      {"responses developer item",
       Json{{"input", Json::array({Json{{"type", "message"}, {"role", "developer"}, {"content", prompt}},
                                   Json{{"type", "message"}, {"role", "user"},
                                        {"content", Json::array({Json{{"type", "input_text"}, {"text", "hello world"}}})}}})}},
       promptEst, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string pane = "w-93" + std::to_string(n++);
    test::writeHistoryFile(pane, "current.json", toJSON(Json{{"body", c.body}}));
    Json r = get("/api/agents/usage-analysis/" + pane);
    const Json& segs = r["breakdown"]["segments"];
    EXPECT_EQ(segs[0]["est_tokens"], c.system) << c.name;
    EXPECT_EQ(segs[2]["est_tokens"], 2) << c.name << ": the question alone is history";
    EXPECT_EQ(segs[2]["messages"], c.messages) << c.name;
    EXPECT_EQ(r["history_detail"]["message_count"], c.messages) << c.name;
    ASSERT_EQ(r["history_detail"]["by_kind"].size(), 1u) << c.name << ": " << r["history_detail"];
    EXPECT_EQ(r["history_detail"]["by_kind"][0]["kind"], "user_text") << c.name;
    EXPECT_LT(segs[2]["pct"].get<double>(), 0.01) << c.name;
    for (const auto& s : r["suggestions"]) EXPECT_NE(s["key"], "history_dominates") << c.name;
  }
}

// OpenAI-format conversations: tool calls and their answers are told as such, and a block's
// number opens that block of the conversation the analysis read.
TEST_F(UsageAnalysis, OpenAIToolCallsAndBlocks) {
  const std::string output(400, 'o');
  Json chat{{"messages", Json::array({Json{{"role", "system"}, {"content", "be brief"}},
                                      Json{{"role", "user"}, {"content", "list it"}},
                                      Json{{"role", "assistant"}, {"content", nullptr},
                                           {"tool_calls", Json::array({Json{{"id", "c1"}, {"type", "function"},
                                                                            {"function", Json{{"name", "shell"}, {"arguments", "{\"cmd\":\"ls\"}"}}}}})}},
                                      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", output}}})}};
  Json responses{{"instructions", "be brief"},
                 {"input", Json::array({Json{{"type", "message"}, {"role", "user"},
                                             {"content", Json::array({Json{{"type", "input_text"}, {"text", "list it"}}})}},
                                        Json{{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"cmd\":\"ls\"}"}, {"call_id", "c1"}},
                                        Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", output}}})}};
  struct Case {
    const char* pane;
    Json body;
    int64_t outputAt;
  };
  for (const Case& c : {Case{"w-9401", chat, 3}, Case{"w-9402", responses, 2}}) {
    test::writeHistoryFile(c.pane, "current.json", toJSON(Json{{"body", c.body}}));
    Json r = get(std::string("/api/agents/usage-analysis/") + c.pane);
    std::map<std::string, int64_t> kinds;
    for (const auto& k : r["history_detail"]["by_kind"]) kinds[k["kind"]] = k["count"];
    EXPECT_EQ(kinds, (std::map<std::string, int64_t>{{"tool_result", 1}, {"tool_use", 1}, {"user_text", 1}})) << c.pane;
    const Json& top = r["history_detail"]["top"][0];
    EXPECT_EQ(top["kind"], "tool_result") << c.pane;
    EXPECT_EQ(top["idx"], c.outputAt) << c.pane;
    Json block = get(std::string("/api/agents/usage-block/") + c.pane + "?idx=" + std::to_string(c.outputAt));
    EXPECT_EQ(block["text"], output) << c.pane;
  }
}

// The cache advice follows the requests it can compare: one request has nothing cached yet, so
// neither a low hit rate nor a healthy cache is told beside "only 1 request".
TEST_F(UsageAnalysis, CacheAdviceFollowsTheSampleCount) {
  const std::string record =
      R"({"ts":"2026-01-01T00:00:00Z","turn_id":"t1","model":"claude-sonnet-4-6","input_tokens":5000,"output_tokens":10})";
  const std::string composition = R"({"ts":"2026-01-01T00:00:00Z","system_hash":"s","tools_hash":"t","input_tokens":5000,"hit_rate":0})";
  test::writeHistoryFile("w-9501", "usage.jsonl", record + "\n");
  test::writeHistoryFile("w-9501", "composition.jsonl", composition + "\n");
  Json one = get("/api/agents/usage-analysis/w-9501");
  EXPECT_TRUE(one["cache_diag"]["verdict"].get<std::string>().starts_with("样本不足")) << one["cache_diag"];
  EXPECT_EQ(one["suggestions"], Json::array()) << one["suggestions"];

  const std::string second =
      R"({"ts":"2026-01-01T00:00:10Z","turn_id":"t2","model":"claude-sonnet-4-6","input_tokens":5000,"output_tokens":10})";
  const std::string composition2 = R"({"ts":"2026-01-01T00:00:10Z","system_hash":"s2","tools_hash":"t","input_tokens":5000,"hit_rate":0})";
  test::writeHistoryFile("w-9501", "usage.jsonl", record + "\n" + second + "\n");
  test::writeHistoryFile("w-9501", "composition.jsonl", composition + "\n" + composition2 + "\n");
  Json two = get("/api/agents/usage-analysis/w-9501");
  EXPECT_EQ(two["cache_diag"]["level"], "critical");
  ASSERT_EQ(two["suggestions"].size(), 1u) << two["suggestions"];
  EXPECT_EQ(two["suggestions"][0]["key"], "low_cache_hit");

  // Without composition records the usage log's requests are counted.
  test::writeHistoryFile("w-9502", "usage.jsonl", record + "\n");
  Json bare = get("/api/agents/usage-analysis/w-9502");
  EXPECT_EQ(bare["cache_diag"]["available"], false);
  EXPECT_EQ(bare["suggestions"], Json::array()) << bare["suggestions"];
}

Json seg(const char* key, double pct, int64_t scaled, int64_t extra) {
  Json s{{"key", key}, {"pct", pct}, {"scaled_tokens", scaled}};
  s[std::string(key) == "tools" ? "count" : "messages"] = extra;
  return s;
}

std::vector<std::string> keysOf(const std::vector<Json>& sugs) {
  std::vector<std::string> k;
  for (const auto& s : sugs) k.push_back(s["key"]);
  return k;
}

TEST(Suggestions, ThresholdsAndSavings) {
  Json detail{{"total", 0}, {"by_kind", Json::array()}, {"top", Json::array()}};
  usageProjection none;
  auto at = [&](double histPct, double toolsPct, int64_t tools) {
    return keysOf(buildUsageSuggestions(Json::array({seg("history", histPct, 0, 12), seg("tools", toolsPct, 0, tools)}),
                                        detail, 100, 100, {}, 0.9, none, false, 2));
  };
  EXPECT_EQ(at(0.70, 0, 0), (std::vector<std::string>{"healthy"}));
  EXPECT_EQ(at(0.71, 0, 0), (std::vector<std::string>{"history_dominates"}));
  EXPECT_EQ(at(0, 0.1, 29), (std::vector<std::string>{"healthy"}));
  EXPECT_EQ(at(0, 0.1, 30), (std::vector<std::string>{"tools_heavy"}));
  EXPECT_EQ(at(0, 0.2, 0), (std::vector<std::string>{"healthy"}));
  auto detail71 = buildUsageSuggestions(Json::array({seg("history", 0.71, 0, 12)}), detail, 1, 1, {}, 0.9, none, false, 2);
  EXPECT_EQ(detail71[0]["detail"], "历史消息占输入约 71%（12 条）。考虑总结/压缩早期对话，或开一个新会话来降低每轮成本。");
  EXPECT_TRUE(buildUsageSuggestions(Json::array(), detail, 0, 0, {}, 0, none, false, 2).empty());
  EXPECT_EQ(keysOf(buildUsageSuggestions(Json::array(), detail, 10, 10, {}, 0.5, none, false, 2)),
            (std::vector<std::string>{"healthy"}));
  // A low hit rate: advice from two compared requests on; with one, no word of the cache at all.
  EXPECT_EQ(keysOf(buildUsageSuggestions(Json::array(), detail, 10, 10, {}, 0.1, none, false, 2)),
            (std::vector<std::string>{"low_cache_hit"}));
  EXPECT_TRUE(buildUsageSuggestions(Json::array(), detail, 10, 10, {}, 0.1, none, false, 1).empty());
  EXPECT_EQ(keysOf(buildUsageSuggestions(Json::array(), detail, 10, 10, {}, 0.9, none, false, 1)),
            (std::vector<std::string>{"healthy"}));

  usageProjection p;
  p.cacheReadRate = 0.3;
  p.reqPerMonth = 3000;
  auto h = buildUsageSuggestions(Json::array({seg("history", 0.8, 100000, 3)}), detail, 1, 1, {}, 0.9, p, true, 2);
  EXPECT_EQ(h[0]["savings"]["usd_month"], 45);

  usageProjection sonnet;
  sonnet.inputRate = 3, sonnet.cacheReadRate = 0.3, sonnet.cacheWriteRate = 3.75, sonnet.reqPerMonth = 1000;
  struct Case {
    double write, read, fresh, want;
  };
  for (const Case& c : std::vector<Case>{{10000, 0, 0, 34.5}, {0, 0, 20000, 43.2}, {0, 5, 20000, 0}}) {
    sonnet.avgCacheWrite = c.write, sonnet.avgCacheRead = c.read, sonnet.avgFreshInput = c.fresh;
    auto low = buildUsageSuggestions(Json::array(), detail, 100, 100, {}, 0.1, sonnet, true, 2);
    ASSERT_EQ(keysOf(low), (std::vector<std::string>{"low_cache_hit"}));
    EXPECT_NEAR(low[0]["savings"]["usd_month"].get<double>(), c.want, 1e-9);
  }

  // "One message is unusually large": a large share of the history and large in itself.
  struct Block {
    int64_t tokens, total;
    bool fires;
  };
  for (const Block& b : std::vector<Block>{{3, 3, false},
                                           {1999, 2000, false},
                                           {2000, 4000, true},
                                           {2000, 8000, false},
                                           {50000, 60000, true}}) {
    Json d{{"total", b.total},
           {"by_kind", Json::array()},
           {"top", Json::array({Json{{"label", "用户消息"}, {"preview", "p"}, {"tokens", b.tokens}}})}};
    auto keys = keysOf(buildUsageSuggestions(Json::array(), d, 100, 100, {}, 0.9, none, false, 2));
    EXPECT_EQ(keys, (std::vector<std::string>{b.fires ? "single_big_block" : "healthy"})) << b.tokens << " of " << b.total;
  }

  auto growing = [&](int64_t recent) {
    std::vector<agentUsageLogRecord> recs(8);
    for (size_t i = 0; i < 8; ++i) recs[i].input_tokens = i < 4 ? recent : 1000;
    return buildUsageSuggestions(Json::array(), detail, 0, 0, recs, 0.9, none, false, 2);
  };
  EXPECT_TRUE(growing(1300).empty());
  auto g = growing(1301);
  ASSERT_EQ(keysOf(g), (std::vector<std::string>{"input_growing"}));
  EXPECT_TRUE(g[0]["detail"].get<std::string>().starts_with("最近几次请求的平均输入（约 1.3k）比早前（约 1.0k）高出 30%"));
}

TEST(UsageHelpers, TokensNodesAndPreviews) {
  struct F {
    double x;
    const char* want;
  };
  for (const F& f : std::vector<F>{{0.4, "0"}, {999.9, "999"}, {1000, "1.0k"}, {999999, "1000.0k"}, {1234567, "1.23m"}}) {
    EXPECT_EQ(fmtTokens(f.x), f.want) << f.x;
  }
  EXPECT_EQ(estTextTokens("hello world"), 2);
  EXPECT_EQ(estTextTokens("中文中文中文中文中文"), 6);
  Json body = Json::parse(R"({"system":[{"type":"text","text":"x"},{"type":"text","text":"  <system-reminder>The following skills are available: a"}]})");
  Json messages = Json::parse(R"([{"role":"user","content":"This session is being continued from a previous conversation"},
    {"role":"assistant","content":"This session is being continued from a previous conversation"},
    {"role":"user","content":[{"type":"text","text":"This session is being continued from a previous conversation"}]}])");
  Json tools = Json::parse(R"([{"name":"mcp__files__read"},{"name":"mcp__files__write"},{"name":"Bash"}])");
  auto nodes = detectOptimizableNodes(&body, tools, messages, 0);
  std::map<std::string, Json> byKind;
  for (const auto& n : nodes) byKind[n["kind"]] = n;
  EXPECT_EQ(byKind["skills"]["locations"], Json::parse(R"(["system"])"));
  EXPECT_EQ(byKind["compact"]["count"], 2);
  EXPECT_EQ(byKind["compact"]["locations"], Json::parse(R"(["#1","#3"])"));
  EXPECT_EQ(byKind["mcp"]["count"], 2);
  EXPECT_EQ(byKind["mcp"]["tokens"], estJSONTokens(tools[0]) + estJSONTokens(tools[1]));
  EXPECT_EQ(byKind["mcp"]["pct"], 0);
  EXPECT_EQ(historyPreview(std::string(100, 'x')), std::string(60, 'x') + "…");
  EXPECT_EQ(historyPreview("a\nb"), "a b");
  auto [est, detail] = analyzeHistory(Json::parse(R"([{"role":"assistant","content":[{"type":"tool_use","name":"Read","input":{"file_path":"a"}}]}])"));
  EXPECT_EQ(est, 5);
  EXPECT_EQ(detail["top"][0]["preview"], "Read");
}

}  // namespace
}  // namespace zanu
