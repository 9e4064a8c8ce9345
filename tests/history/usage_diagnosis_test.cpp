#include <gtest/gtest.h>

#include <fmt/format.h>

#include "history/history_routes.h"
#include "history/model_prices.h"
#include "history/usage_diagnosis.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::string compLine(const char* ts, const char* sys, const char* tools, double hit, int64_t input) {
  return toJSON(Json{{"ts", ts}, {"system_hash", sys}, {"tools_hash", tools}, {"first_msg_hash", "f"},
                     {"input_tokens", input}, {"hit_rate", hit}}) + "\n";
}

TEST(CostBreakdown, Components) {
  Json b = costBreakdown("claude-sonnet-4-6", 1000, 20000, 2000, 500);
  EXPECT_EQ(b["available"], true);
  EXPECT_EQ(b["total"], 0.024);
  std::vector<double> costs, pcts;
  for (const auto& c : b["components"]) {
    costs.push_back(c["cost"]);
    pcts.push_back(c["pct"]);
  }
  EXPECT_EQ(costs, (std::vector<double>{0.003, 0.006, 0.0075, 0.0075}));
  EXPECT_EQ(pcts, (std::vector<double>{0.125, 0.25, 0.3125, 0.3125}));
  EXPECT_EQ(b["components"][0]["label"], "新增输入");
  EXPECT_EQ(costBreakdown("llama-3-70b", 1, 1, 1, 1), Json::parse(R"({"available":false,"pricing_known":false})"));
  Json zero = costBreakdown("claude-sonnet-4-6", 0, 0, 0, 0);
  EXPECT_EQ(zero["total"], 0);
  EXPECT_EQ(zero["components"][3]["pct"], 0);
}

TEST(CacheDiag, RowsAndVerdicts) {
  test::TempHome home;
  EXPECT_EQ(buildCacheDiag("w-9020", 2), Json::parse(R"({"rows":[],"available":false})"));

  struct Case {
    std::string name, lines;
    std::vector<std::string> reasons;
    std::string level, verdictStart;
  };
  const std::vector<Case> cases = {
      {"one hit", compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000), {"first"}, "info", "缓存工作正常"},
      {"one miss", compLine("2026-01-01T00:00:00Z", "s", "t", 0.1, 1000), {"first"}, "info", "样本不足"},
      {"system changed",
       compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000) + compLine("2026-01-01T00:00:10Z", "s2", "t", 0.1, 1000),
       {"first", "miss_system"}, "critical", "System 提示在两次请求间发生变化"},
      {"expired",
       compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000) + compLine("2026-01-01T00:06:40Z", "s", "t", 0, 1000),
       {"first", "expired"}, "warn", "两次请求间隔约 400 秒，超过缓存 TTL(~5 分钟)，缓存已过期"},
      {"expired and tools changed",
       compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000) + compLine("2026-01-01T00:06:40Z", "s", "t2", 0, 1000),
       {"first", "expired"}, "critical", "工具集"},
      {"hit exactly 0.8, gap exactly 300",
       compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000) + compLine("2026-01-01T00:05:00Z", "s2", "t", 0.8, 1000),
       {"first", "ok_dynamic"}, "info", "缓存工作正常"},
      {"gap exactly 300 is not expired",
       compLine("2026-01-01T00:00:00Z", "s", "t", 0.9, 1000) + compLine("2026-01-01T00:05:00Z", "s", "t", 0.1, 1000),
       {"first", "miss_other"}, "warn", "前缀未变化"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string agent = "w-91" + std::to_string(n++);
    test::writeHistoryFile(agent, "composition.jsonl", c.lines);
    Json d = buildCacheDiag(agent, 2);
    std::vector<std::string> reasons;
    for (const auto& r : d["rows"]) reasons.push_back(r["reason"]);
    EXPECT_EQ(reasons, c.reasons) << c.name;
    EXPECT_EQ(d["level"], c.level) << c.name;
    EXPECT_TRUE(d["verdict"].get<std::string>().starts_with(c.verdictStart)) << c.name << ": " << d["verdict"];
  }

  // Five records, window 2: the two newest, the older compared with the third newest.
  std::string five;
  for (int i = 0; i < 5; ++i) five += compLine(("2026-01-01T00:00:0" + std::to_string(i) + "Z").c_str(), "s", "t", 0.1, 10);
  test::writeHistoryFile("w-9200", "composition.jsonl", five);
  Json d = buildCacheDiag("w-9200", 2);
  ASSERT_EQ(d["rows"].size(), 2u);
  EXPECT_EQ(d["rows"][0]["ts"], "2026-01-01T00:00:03Z");
  EXPECT_EQ(d["rows"][0]["reason"], "miss_other");
  EXPECT_EQ(buildCacheDiag("w-9200", -4)["rows"].size(), 1u);
  EXPECT_EQ(d["latest_hit_rate"], 0.1);
}

agentUsageLogRecord usage(const char* turn, int64_t in, int64_t out, const char* model = "claude-sonnet-4-6",
                          const char* ts = "") {
  agentUsageLogRecord r;
  r.turn_id = turn;
  r.input_tokens = in;
  r.output_tokens = out;
  r.model = model;
  r.ts = ts;
  return r;
}

TEST(LatestTurn, Selection) {
  auto t = aggregateLatestTurn({usage("A", 0, 0), usage("B", 100, 10), usage("B", 200, 20), usage("C", 5, 5),
                                usage("B", 999, 99)});
  EXPECT_EQ(t.turnID, "B");
  EXPECT_EQ(t.requests, 2);
  EXPECT_EQ(t.input, 300);
  EXPECT_EQ(t.output, 30);
  EXPECT_TRUE(t.pricingKnown);
  auto mixed = aggregateLatestTurn({usage("X", 1000000, 0, "llama"), usage("X", 1000000, 0)});
  EXPECT_FALSE(mixed.pricingKnown);
  EXPECT_EQ(mixed.cost, 3);  // only the priced record counts
  auto negative = aggregateLatestTurn({usage("N", -50, -5)});
  EXPECT_EQ(negative.input, 0);
  EXPECT_EQ(negative.cost, 0);
  EXPECT_FALSE(aggregateLatestTurn({}).pricingKnown);
  EXPECT_EQ(tsGapSeconds("2026-01-01T00:00:00.9Z", "2026-01-01T00:00:10Z"), 9);
  EXPECT_EQ(tsGapSeconds("x", "2026-01-01T00:00:10Z"), 0);
}

TEST(Projection, Rates) {
  std::vector<agentUsageLogRecord> day;
  for (int i = 23; i >= 0; --i) {
    day.push_back(usage("t", 100, 10, "claude-sonnet-4-6",
                        fmt::format("2026-01-01T{:02}:30:00Z", i / 2).c_str()));
  }
  day.front().ts = "2026-01-01T12:00:00Z";
  day.back().ts = "2026-01-01T00:00:00Z";
  auto p = buildUsageProjection("claude-sonnet-4-6", day);
  EXPECT_EQ(p.windowReqs, 24);
  EXPECT_DOUBLE_EQ(p.spanDays, 0.5);
  EXPECT_TRUE(p.lowConfidence);
  EXPECT_DOUBLE_EQ(p.reqPerMonth, 720);
  EXPECT_DOUBLE_EQ(p.avgOutput, 10);
  std::vector<agentUsageLogRecord> ten(10, usage("t", 1, 1));
  ten.front().ts = "2026-01-03T00:00:00Z";
  ten.back().ts = "2026-01-01T00:00:00Z";
  auto q = buildUsageProjection("m", ten);
  EXPECT_DOUBLE_EQ(q.reqPerMonth, 150);
  EXPECT_FALSE(q.lowConfidence);
  EXPECT_EQ(buildUsageProjection("m", {usage("t", 1, 1, "m", "2026-01-01T00:00:00Z")}).reqPerMonth, 0);
}

TEST(UsageBlock, Route) {
  test::TempHome home;
  home.initDatabase();
  test::RouteServer server(registerHistoryRoutes);
  test::writeHistoryFile("w-9004", "current.json", R"({"body":{"messages":[{"role":"user","content":"hello world"},
    {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"b"},{"type":"image","z":1,"a":2}]},
    {"role":"user","content":"中文"}]}})");
  EXPECT_EQ(server.call("GET", "/api/agents/usage-block/w-9004?idx=0").body,
            "{\"bytes\":11,\"idx\":0,\"pane_id\":\"w-9004\",\"role\":\"user\",\"text\":\"hello world\"}\n");
  Json parts = parseJSON(server.call("GET", "/api/agents/usage-block/w-9004:main.0/?idx=1").body).value_or(Json());
  // Another part is written whole, its members in key order (a free-form map).
  EXPECT_EQ(parts["text"], "a\n\nb\n\n{\n  \"a\": 2,\n  \"type\": \"image\",\n  \"z\": 1\n}");
  EXPECT_EQ(parseJSON(server.call("GET", "/api/agents/usage-block/w-9004?idx=2").body).value_or(Json())["bytes"], 6);
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{{"/api/agents/usage-block/w-9004?idx=3", 404, "block not found"},
                                         {"/api/agents/usage-block/w-9004?idx=abc", 400, "valid idx required"},
                                         {"/api/agents/usage-block/w-9004?idx=-1", 400, "valid idx required"},
                                         {"/api/agents/usage-block/w-9004", 400, "valid idx required"},
                                         {"/api/agents/usage-block/w-9003?idx=0", 404, "block not found"},
                                         {"/api/agents/usage-block/?idx=0", 400, "pane id required"}}) {
    auto r = server.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], c.detail) << c.target;
  }
  Json tool = Json::parse(R"([{"role":"assistant","content":[{"type":"tool_use","name":"Read","input":{"b":1,"a":2}},
    {"type":"tool_result","content":[{"type":"text","text":"x"},{"type":"text","text":""},{"type":"text","text":"y"}]}]}])");
  EXPECT_EQ(usageBlockFullText(tool, 0).text, "● tool_use: Read\n{\n  \"a\": 2,\n  \"b\": 1\n}\n\nx y");
}

}  // namespace
}  // namespace zanu
