// What a turn costs, as the recorder accounts it through the gateway route: the span, the
// reply and the usage log of a priced model, the totals carried over a tool round, the model
// the route settles on (mapping, then the pane's model), and the cache hit rate.
#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "net/router.h"
#include "relay/gateway_route.h"
#include "relay/turn_recorder.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace turn_cost {

using test::FakeTurn;
using test::FakeUpstream;
using test::FakeUsage;

std::vector<Json> jsonLines(const std::string& path) {
  std::vector<Json> out;
  for (const auto& line : splitString(readFile(path).value_or(""), "\n")) {
    if (!line.empty()) out.push_back(parseJSON(line).value_or(Json()));
  }
  return out;
}

// Dollars per million tokens of the two models used below (the project's price table).
struct Rates {
  double input, output, cacheRead;
};
constexpr Rates kSonnet{3, 15, 0.3};
constexpr Rates kOpus{5, 25, 0.5};
double dollars(const Rates& r, int fresh, int cached, int output) {
  return (fresh * r.input + cached * r.cacheRead + output * r.output) / 1e6;
}

TEST(TurnCost, PricedTurnsThroughTheRoute) {
  test::TempHome home;
  home.initDatabase();
  FakeUpstream upstream;
  Json cfg = Json::parse(R"({"providers":{"default":{"claude":"anth"},"items":[]}})");
  cfg["providers"]["items"].push_back({{"key", "anth"},
                                       {"protocol", "anthropic"},
                                       {"url", upstream.url()},
                                       {"apiKey", "k"},
                                       {"modelMapping", {{"claude-alias", "claude-sonnet-4-6"}}}});
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES (?, 1, ?)",
                         {"w-1001:main.0", "claude"})
                  .has_value());
  Router router;
  registerRelayRoutes(router);
  ServerOptions opts;
  opts.beforeBody = router.guardHandler();
  test::TestServer server(router.asHandler(), opts);
  const std::string dir = aiGatewayHistoryDir("w-1001");

  const std::string ask = R"({"model":"claude-alias","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":"list the files"}]})";
  const std::string toolResult =
      R"({"model":"claude-alias","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":"list the files"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}]})";
  FakeTurn callsTool;
  callsTool.toolCalls = {{"t1", "ls", {"{}"}}};
  callsTool.usage = FakeUsage{10000, 2000, 4000};
  FakeTurn answers;
  answers.text = {"a.txt is there"};
  answers.usage = FakeUsage{12000, 500, 10000};

  struct Row {
    std::string name;
    std::string paneModel;  // the pane's default model, "" for none
    std::string body;
    FakeTurn turn;
    std::string upstreamModel;
    double spanCost;                   // this response
    double replyCost;                  // the turn so far
    int64_t replyOutput, spanInput;    // output of the turn so far, input of this response
    double hitRate;
  };
  const double first = dollars(kSonnet, 6000, 4000, 2000);
  const double second = dollars(kSonnet, 2000, 10000, 500);
  const std::vector<Row> rows = {
      {"mapped model, priced", "", ask, callsTool, "claude-sonnet-4-6", first, first, 2000, 10000, 0.4},
      {"tool round carries totals and cost", "", toolResult, answers, "claude-sonnet-4-6", second, first + second,
       2500, 12000, 10000.0 / 12000.0},
      {"the pane's model wins over the mapping", "claude-opus-4-8", ask, callsTool, "claude-opus-4-8",
       dollars(kOpus, 6000, 4000, 2000), dollars(kOpus, 6000, 4000, 2000), 2000, 10000, 0.4},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    ASSERT_TRUE(db()->exec("UPDATE agent_config SET default_model = ? WHERE pane_id = ?", {row.paneModel, "w-1001:main.0"})
                    .has_value());
    upstream.script({FakeUpstream::turnReply(row.turn)});
    test::LogCapture logs;
    auto res = test::httpPost(server.url("/api/ai-gateway/anthropic/w-1001/v1/messages"), row.body,
                              {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 200) << row.name << res.body;
    EXPECT_EQ(upstream.requests().back().json().value("model", ""), row.upstreamModel) << row.name;
    EXPECT_TRUE(logs.contains("[ai-gateway] w-1001 model remapped claude-alias -> claude-sonnet-4-6")) << row.name;

    ASSERT_TRUE(test::eventually([&] { return jsonLines(dir + "/usage.jsonl").size() == i + 1; })) << row.name;
    Json usage = jsonLines(dir + "/usage.jsonl").back();
    EXPECT_EQ(usage.value("model", ""), row.upstreamModel) << row.name;
    EXPECT_NEAR(usage.value("cost_credit", 0.0), row.spanCost, 1e-9) << row.name;
    EXPECT_EQ(usage.value("input_tokens", 0), row.spanInput) << row.name;

    auto live = aiGatewayGetLiveReplySnapshot("w-1001");
    ASSERT_TRUE(live && !live->http_requests.empty()) << row.name;
    EXPECT_NEAR(live->http_requests.front().cost_credit, row.spanCost, 1e-9) << row.name;
    EXPECT_NEAR(live->cost_credit, row.replyCost, 1e-9) << row.name;
    EXPECT_NEAR(live->last_cost_credit, row.spanCost, 1e-9) << row.name;
    EXPECT_EQ(live->output_tokens, row.replyOutput) << row.name;
    EXPECT_EQ(live->input_tokens, row.spanInput) << row.name;
    EXPECT_EQ(live->total_tokens, row.replyOutput + row.spanInput) << row.name;

    auto composition = jsonLines(dir + "/composition.jsonl");
    ASSERT_EQ(composition.size(), i + 1) << row.name;
    EXPECT_NEAR(composition.back().value("hit_rate", -1.0), row.hitRate, 1e-9) << row.name;
    EXPECT_EQ(composition.back().value("input_tokens", 0), row.spanInput) << row.name;
  }
}

}  // namespace turn_cost
}  // namespace zanu
