#include <gtest/gtest.h>

#include "history/history_routes.h"
#include "history/usage_logs.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::string usageLine(int i) {
  return toJSON(Json{{"ts", "2026-01-01T00:00:00Z"}, {"request_id", "r" + std::to_string(i)}, {"input_tokens", i}});
}

TEST(UsageLogRoute, NewestFirstWithLimits) {
  test::TempHome home;
  home.initDatabase();
  test::RouteServer server(registerHistoryRoutes);
  std::string text;
  for (int i = 1; i <= 250; ++i) {
    text += usageLine(i) + "\n";
    if (i == 100) text += std::string(2 << 20, 'x') + "\n";  // a 2 MiB line is skipped
    // A line that is no JSON object is skipped; one with a wrongly typed key still reads.
    if (i == 120) text += "\nnot json\n{\"ts\":5}\n";
  }
  test::writeHistoryFile("w-9011", "usage.jsonl", text);
  auto res = server.call("GET", "/api/agents/usage-log/w-9011:main.0/?limit=abc");
  ASSERT_EQ(res.status, 200);
  Json r = parseJSON(res.body).value_or(Json());
  EXPECT_EQ(r["pane_id"], "w-9011");
  ASSERT_EQ(r["records"].size(), 200u);
  EXPECT_EQ(r["records"][0]["request_id"], "r250");
  EXPECT_EQ(r["records"][199]["request_id"], "r52");
  EXPECT_EQ(r["records"][0].size(), 9u);  // omitted keys stay omitted
  Json two = parseJSON(server.call("GET", "/api/agents/usage-log/w-9011?limit=2").body).value_or(Json());
  ASSERT_EQ(two["records"].size(), 2u);
  EXPECT_EQ(two["records"][1]["request_id"], "r249");
  Json all = parseJSON(server.call("GET", "/api/agents/usage-log/w-9011?limit=1000").body).value_or(Json());
  EXPECT_EQ(all["records"].size(), 251u);
  EXPECT_EQ(server.call("GET", "/api/agents/usage-log/").body, "{\"detail\":\"pane id required\"}\n");
  EXPECT_EQ(server.call("GET", "/api/agents/usage-log/w-9999").body, "{\"pane_id\":\"w-9999\",\"records\":[]}\n");
}

// The log of a pane used for days: 300,000 records. A page asking for the newest 50 must not
// pay for the other 299,950, so the bytes read follow the limit.
TEST(UsageLogRoute, ReadsOnlyTheTailItReturns) {
  test::TempHome home;
  home.initDatabase();
  test::RouteServer server(registerHistoryRoutes);
  std::string text;
  text.reserve(300000 * 60);
  for (int i = 1; i <= 300000; ++i) text += usageLine(i) + "\n";
  test::writeHistoryFile("w-9013", "usage.jsonl", text);
  uint64_t before = agentUsageLogBytesRead();
  auto res = server.call("GET", "/api/agents/usage-log/w-9013?limit=50");
  uint64_t read = agentUsageLogBytesRead() - before;
  ASSERT_EQ(res.status, 200);
  Json r = parseJSON(res.body).value_or(Json());
  ASSERT_EQ(r["records"].size(), 50u);
  EXPECT_EQ(r["records"][0]["request_id"], "r300000");
  EXPECT_EQ(r["records"][49]["request_id"], "r299951");
  EXPECT_GT(text.size(), 15u << 20);
  // 50 lines of about 60 bytes, rounded up to the chunk the reader takes at a time.
  EXPECT_LE(read, 128u << 10) << "read " << read << " of " << text.size() << " bytes";
}

// Lines that straddle the reader's chunks, a 2 MiB line among the last records and a first
// line without a line feed before it all read as a whole read would.
TEST(UsageLogRead, BackwardReadKeepsEveryLine) {
  test::TempHome home;
  std::string text = usageLine(1);  // no blank line before the first record
  text += "\n";
  for (int i = 2; i <= 3000; ++i) {
    text += toJSON(Json{{"request_id", "r" + std::to_string(i)}, {"model", std::string(i % 97 * 13, 'm')}}) + "\n";
    if (i == 2990) text += std::string(2 << 20, 'x') + "\n";
  }
  text += "   \n";  // trailing white space is no record
  test::writeHistoryFile("w-9014", "usage.jsonl", text);
  auto recs = agentUsageLogRead("w-9014", 5000);
  ASSERT_EQ(recs.size(), 3000u);
  for (size_t k = 0; k < recs.size(); ++k) {
    int i = 3000 - static_cast<int>(k);
    ASSERT_EQ(recs[k].request_id, "r" + std::to_string(i)) << k;
    if (i > 1) {
      ASSERT_EQ(recs[k].model, std::string(i % 97 * 13, 'm')) << k;
    }
  }
  auto last = agentUsageLogRead("w-9014", 11);
  ASSERT_EQ(last.size(), 11u);
  EXPECT_EQ(last[10].request_id, "r2990");  // the long line after it is skipped, not counted
}

TEST(CompositionRead, NewestFirst) {
  test::TempHome home;
  test::writeHistoryFile("w-9012", "composition.jsonl",
                         "{\"request_id\":\"a\",\"hit_rate\":0.1}\n\nbad\n{\"request_id\":\"b\"}\n{\"request_id\":\"c\",\"msg_count\":\"x\"}\n");
  auto recs = agentCompositionRead("w-9012", 0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].request_id, "c");  // its count of the wrong type reads as absent
  EXPECT_EQ(recs[0].msg_count, 0);
  EXPECT_EQ(recs[1].request_id, "b");
  EXPECT_EQ(recs[2].hit_rate, 0.1);
  EXPECT_EQ(agentCompositionRead("w-9012", 1).size(), 1u);
  EXPECT_TRUE(agentCompositionRead("w-none", 5).empty());
}

}  // namespace
}  // namespace zanu
