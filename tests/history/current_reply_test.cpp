#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "gateway/reply_loader.h"
#include "history/conversation_turns.h"
#include "history/current_reply.h"
#include "history/history_routes.h"
#include "history/history_store.h"
#include "history/inspector_current.h"
#include "history/lite_metrics.h"
#include "support/failing_readdir.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class CurrentReply : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetCodexRolloutCache();
    server_ = std::make_unique<test::RouteServer>(registerHistoryRoutes);
  }
  void TearDown() override {
    setCodexRolloutClock({});
    resetCodexRolloutCache();
  }
  Json call(const std::string& method, const std::string& target, const std::string& body = "", int want = 200) {
    auto res = server_->call(method, target, body);
    EXPECT_EQ(res.status, want) << target << " " << res.body;
    return parseJSON(res.body).value_or(Json());
  }
  Json get(const std::string& target, int want = 200) { return call("GET", target, "", want); }

  void rollout(const std::string& name, const std::string& workspace, const std::vector<std::string>& tail) {
    std::string dir = home_.home() + "/.codex/sessions/2026/01/01";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/" + name);
    out << R"({"type":"session_meta","payload":{"cwd":")" << workspace << "\"}}\n";
    for (const auto& l : tail) out << l << "\n";
  }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(CurrentReply, NothingOnFile) {
  auto res = server_->call("GET", "/api/agents/current-reply/w-9003");
  EXPECT_EQ(res.status, 200);
  Json want = Json::parse(R"({"pane_id":"w-9003","conversation_id":"","reply_conversation_id":"","history_id":0,
    "turn_id":"","status":"","complete":true,"question":"","answer":"","thinking":"","items":null,"updated_at":"",
    "model":"","input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,
    "total_tokens":0,"cost_credit":0,"context_used_pct":null,"context_window_size":0})");
  EXPECT_EQ(res.body, toJSON(sortedKeys(want)) + "\n");
  EXPECT_EQ(get("/api/agents/current-reply/", 400)["detail"], "pane id required");
  EXPECT_EQ(get("/api/agents/current-reply/a%5Cb", 400)["detail"], "pane id required");
}

TEST_F(CurrentReply, FromTheSnapshots) {
  test::writeHistoryFile("w-9001", "current.json", test::historyFixture("f1_current.json"));
  test::writeHistoryFile("w-9001", "reply.json", test::historyFixture("f1_reply.json"));
  Json r = get("/api/agents/current-reply/w-9001");
  EXPECT_EQ(r["history_id"], 5);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["question"], "Fix the test");
  EXPECT_EQ(r["answer"], "Done.");
  EXPECT_EQ(r["model"], "claude-sonnet-4-6");
  EXPECT_EQ(r["conversation_id"], "c1");
  Json other = get("/api/agents/current-reply/w-9001?conversation_id=other");
  EXPECT_EQ(other["conversation_id"], "other");
  EXPECT_EQ(other["history_id"], 0);

  // A blank answer is built from the items, without what already stands in the request.
  test::writeHistoryFile("w-9040", "current.json", R"({"conversation_id":"c","body":{"messages":[
    {"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"A"}]}]}})");
  test::writeHistoryFile("w-9040", "reply.json", R"({"turn_id":"t","status":"Completed","answer":" ",
    "items":[{"id":"1","type":"text","text":"A"},{"id":"2","type":"text","text":"B"}]})");
  Json built = get("/api/agents/current-reply/w-9040");
  EXPECT_EQ(built["answer"], "B");
  EXPECT_EQ(built["status"], "completed");
  EXPECT_EQ(built["items"].size(), 2u);
  auto lite = agentInspectorLiteMetrics("w-9040");
  ASSERT_TRUE(lite);
  EXPECT_EQ((*lite)["status"], "Completed");
  EXPECT_EQ(lite->size(), 12u);

  test::writeHistoryFile("w-9041", "reply.json", R"({"turn_id":"t","status":"error"})");
  EXPECT_EQ(get("/api/agents/current-reply/w-9041")["complete"], false);
  test::writeHistoryFile("w-9042", "current.json", "{");
  EXPECT_EQ(get("/api/agents/current-reply/w-9042", 500)["detail"], "decode current.json: invalid JSON");
}

TEST_F(CurrentReply, ContextWindowSources) {
  test::writeHistoryFile("w-9006", "context.json", R"({"window_size":200000})");
  test::writeHistoryFile("w-9006", "reply.json", R"({"turn_id":"t","status":"completed"})");
  Json r = get("/api/agents/current-reply/w-9006");
  EXPECT_TRUE(r["context_used_pct"].is_null());
  EXPECT_EQ(r["context_window_size"], 200000);

  std::string ws = home_.stateRoot() + "/workers/w-9007";
  rollout("rollout-a.jsonl", ws,
          {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":150000},"model_context_window":100000}}})",
           R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5},"model_context_window":0}}})"});
  test::writeHistoryFile("w-9007", "reply.json", R"({"turn_id":"t","status":"working"})");
  Json c = get("/api/agents/current-reply/w-9007");
  EXPECT_EQ(c["context_used_pct"], 100);
  EXPECT_EQ(c["context_window_size"], 100000);
  EXPECT_EQ(codexLastTokenCount("/nonexistent"), (std::pair<int64_t, int64_t>{-1, 0}));
}

TEST_F(CurrentReply, RolloutMissesAreKeptThirtySeconds) {
  TimePoint now = nowTime();
  setCodexRolloutClock([&] { return now; });
  std::string ws = home_.stateRoot() + "/workers/w-9050";
  EXPECT_EQ(codexRolloutForWorkspace(ws), "");
  rollout("rollout-b.jsonl", ws, {});
  now += std::chrono::seconds(29);
  EXPECT_EQ(codexRolloutForWorkspace(ws), "");  // the miss still stands
  now += std::chrono::seconds(1);
  std::string found = codexRolloutForWorkspace(ws);
  EXPECT_TRUE(found.ends_with("rollout-b.jsonl")) << found;
  // A cached file that is gone is searched for again at once.
  std::filesystem::remove(found);
  rollout("rollout-c.jsonl", ws, {});
  EXPECT_TRUE(codexRolloutForWorkspace(ws).ends_with("rollout-c.jsonl"));
}

// "items" as stored: a stored empty list stays a list; a reply without the key answers null.
TEST_F(CurrentReply, ItemsAsStored) {
  test::writeHistoryFile("w-9052", "reply.json", R"({"turn_id":"t","status":"completed","items":[]})");
  EXPECT_EQ(toJSON(get("/api/agents/current-reply/w-9052")["items"]), "[]");
  test::writeHistoryFile("w-9053", "reply.json", R"({"turn_id":"t","status":"completed"})");
  EXPECT_TRUE(get("/api/agents/current-reply/w-9053")["items"].is_null());
  test::writeHistoryFile("w-9054", "reply.json", R"({"turn_id":"t","status":"completed","items":[{"type":"text","text":"x"}]})");
  EXPECT_EQ(toJSON(get("/api/agents/current-reply/w-9054")["items"]), R"([{"text":"x","type":"text"}])");
}

// A folder that cannot be read is passed over: neither the route nor the poll data's metrics
// leave by an exception, and a rollout found elsewhere still counts.
TEST_F(CurrentReply, RolloutWalkSurvivesReadErrors) {
  std::string ws = home_.stateRoot() + "/workers/w-9051";
  rollout("rollout-d.jsonl", ws,
          {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":50},"model_context_window":100}}})"});
  std::filesystem::create_directories(home_.home() + "/.codex/sessions/2026/02/01");
  test::writeHistoryFile("w-9051", "reply.json", R"({"turn_id":"t","status":"working"})");
  std::optional<Json> metrics;
  Json r;
  {
    test::FailingReaddir broken(home_.home() + "/.codex/sessions/2026/02");
    EXPECT_NO_THROW(metrics = agentInspectorLiteMetrics("w-9051"));
    r = get("/api/agents/current-reply/w-9051");
  }
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(r["context_used_pct"], 50);
  EXPECT_EQ(r["context_window_size"], 100);
}

TEST_F(CurrentReply, Batch) {
  for (const char* id : {"w-9006", "w-9007"}) {
    test::writeHistoryFile(id, "reply.json", R"({"turn_id":"t","status":"working","models":["m"]})");
  }
  test::writeHistoryFile("w-9008", "reply.json", R"({"turn_id":"t","status":"  "})");
  Json r = get("/api/agents/current-reply-batch?ids=%20w-9006,w-9006:main.0,,w-9003,..%2Fx,w-9008,w-9007");
  EXPECT_EQ(r["success"], true);
  ASSERT_EQ(r["metrics"].size(), 2u);
  EXPECT_EQ(r["metrics"]["w-9006"].size(), 12u);
  EXPECT_EQ(r["metrics"]["w-9007"]["model"], "m");
  EXPECT_EQ(get("/api/agents/current-reply-batch")["metrics"], Json::object());
}

TEST(StatusWords, LabelsAndActivity) {
  struct Case {
    std::string word, label;
    bool active;
  };
  const std::vector<Case> cases = {
      {" thinking ", "Thinking 思考中", true}, {"TOOL_CALL", "Working 工作中", true},
      {" Busy ", " Busy ", true},              {"", "Idle 空闲", false},
      {"   ", "Idle 空闲", false},             {"wait_auth", "Wait Auth 等待授权", true},
      {"compacting", "Compacting 压缩中", true}, {"COMPLETED", "Idle 空闲", false},
      {"Error", "Failed 失败", false},         {"pending", "pending", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentInspectorStatusLabel(c.word), c.label) << c.word;
    EXPECT_EQ(agentInspectorStatusIsActive(c.word), c.active) << c.word;
  }
}

TEST(UsageMetrics, Sources) {
  aiGatewayReplySnapshot r;
  aiGatewayRequestSpan main, aux;
  main.usage = Json{{"input_tokens", 100}, {"output_tokens", 20}};
  aux.auxiliary = true;
  aux.usage = Json{{"input_tokens", 1}};
  r.http_requests = {main, aux};
  r.models = {" ", "claude-sonnet-4-6"};
  EXPECT_EQ(agentInspectorCurrentUsageMap(r), main.usage);
  auto m = agentInspectorCurrentUsageMetrics(r);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.input, 100);
  EXPECT_EQ(m.total, 120);
  EXPECT_GT(m.cost, 0);

  r.last_cost_credit = 0.5;
  m = agentInspectorCurrentUsageMetrics(r);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.total, 0);
  EXPECT_EQ(m.cost, 0.5);

  EXPECT_FALSE(agentInspectorCurrentUsageMap({}));
  EXPECT_FALSE(agentInspectorCurrentUsageMetrics({}).found);
}

}  // namespace
}  // namespace zanu
