#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "base/files.h"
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

  // A rollout file at dir/name naming workspace, with one token-count line of input of 100 and
  // its last change at the given second.
  static void rolloutAt(const std::string& dir, const std::string& name, const std::string& workspace, int64_t input,
                        time_t mtime) {
    std::filesystem::create_directories(dir);
    {
      std::ofstream out(dir + "/" + name);
      out << R"({"type":"session_meta","payload":{"cwd":")" << workspace << "\"}}\n";
      out << R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)"
          << input << R"(},"model_context_window":100}}})" << "\n";
    }
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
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

// Codex's folder is written by Codex and by whatever an agent runs: a link as a dated folder (at
// each level), as the sessions folder, as ".codex" or as a rollout file leads nowhere, while a
// pipe or a 2 GB sparse file among the rollouts is passed over without a wait and the plain file
// beside them still counts.
TEST_F(CurrentReply, RolloutLookupFollowsNoLinkAndWaitsOnNothing) {
  namespace fs = std::filesystem;
  const std::string h = home_.home();
  const std::string ws = home_.stateRoot() + "/workers/w-9060";
  const std::string sessions = h + "/.codex/sessions";
  const std::string outside = h + "/outside";
  // Every layout a link could stand for, each with a rollout naming the workspace.
  for (const std::string& d : {outside + "/day", outside + "/month/03", outside + "/year/01/03",
                               outside + "/sessions/2026/01/03", outside + "/codex/sessions/2026/01/03"}) {
    rolloutAt(d, "rollout-outside.jsonl", ws, 90, 2000000000);
  }
  const std::string plain = sessions + "/2026/01/01/rollout-plain.jsonl";
  enum class Trap { DayLink, MonthLink, YearLink, SessionsLink, CodexLink, FileLink, Pipe, Sparse };
  struct Case {
    const char* name;
    Trap trap;
    std::string want;  // the rollout found
    Json pct;          // the pane's context use
  };
  const std::vector<Case> cases = {
      {"link as a day folder", Trap::DayLink, "", nullptr},
      {"link as a month folder", Trap::MonthLink, "", nullptr},
      {"link as a year folder", Trap::YearLink, "", nullptr},
      {"link as the sessions folder", Trap::SessionsLink, "", nullptr},
      {"link as .codex", Trap::CodexLink, "", nullptr},
      {"link as a rollout file", Trap::FileLink, plain, 50},
      {"named pipe as the newest rollout", Trap::Pipe, plain, 50},
      {"2 GB sparse file as the newest rollout", Trap::Sparse, plain, 50},
  };
  test::writeHistoryFile("w-9060", "reply.json", R"({"turn_id":"t","status":"working"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetCodexRolloutCache();
    fs::remove_all(h + "/.codex");
    fs::create_directories(sessions + "/2026");
    const bool plainToo = c.trap == Trap::FileLink || c.trap == Trap::Pipe || c.trap == Trap::Sparse;
    if (plainToo) rolloutAt(sessions + "/2026/01/01", "rollout-plain.jsonl", ws, 50, 1700000000);
    const std::string newest = sessions + "/2026/01/03/rollout-newest.jsonl";
    switch (c.trap) {
      case Trap::DayLink:
        fs::create_directories(sessions + "/2026/01");
        ASSERT_EQ(::symlink((outside + "/day").c_str(), (sessions + "/2026/01/03").c_str()), 0);
        break;
      case Trap::MonthLink: ASSERT_EQ(::symlink((outside + "/month").c_str(), (sessions + "/2026/01").c_str()), 0); break;
      case Trap::YearLink:
        fs::remove_all(sessions + "/2026");
        ASSERT_EQ(::symlink((outside + "/year").c_str(), (sessions + "/2026").c_str()), 0);
        break;
      case Trap::SessionsLink:
        fs::remove_all(sessions);
        ASSERT_EQ(::symlink((outside + "/sessions").c_str(), sessions.c_str()), 0);
        break;
      case Trap::CodexLink:
        fs::remove_all(h + "/.codex");
        ASSERT_EQ(::symlink((outside + "/codex").c_str(), (h + "/.codex").c_str()), 0);
        break;
      case Trap::FileLink:
        fs::create_directories(pathDir(newest));
        ASSERT_EQ(::symlink((outside + "/day/rollout-outside.jsonl").c_str(), newest.c_str()), 0);
        break;
      case Trap::Pipe:
        fs::create_directories(pathDir(newest));
        ASSERT_EQ(::mkfifo(newest.c_str(), 0644), 0);
        break;
      case Trap::Sparse: {
        fs::create_directories(pathDir(newest));
        UniqueFd fd(::open(newest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), 2ll << 30), 0);
        break;
      }
    }
    // A pipe read with a wait never answers: returning at all is the check.
    EXPECT_EQ(codexRolloutForWorkspace(ws), c.want);
    resetCodexRolloutCache();
    Json r = get("/api/agents/current-reply/w-9060");
    EXPECT_EQ(r["context_used_pct"], c.pct);
  }
}

// The newest dated folder holding a rollout of the workspace gives the answer, whatever the
// other workspaces wrote since and whatever older folders hold; folders sort by their names.
TEST_F(CurrentReply, NewestMatchingRolloutIsFound) {
  const std::string sessions = home_.home() + "/.codex/sessions";
  const std::string ws = home_.stateRoot() + "/workers/w-9061";
  const std::string other = home_.stateRoot() + "/workers/w-9062";
  rolloutAt(sessions + "/2025/12/31", "rollout-a.jsonl", ws, 10, 1700000000);
  rolloutAt(sessions + "/2026/01/01", "rollout-b.jsonl", ws, 20, 1700000100);
  rolloutAt(sessions + "/2026/01/02", "rollout-c.jsonl", ws, 30, 1700000200);
  rolloutAt(sessions + "/2026/01/02", "rollout-d.jsonl", ws, 40, 1700000300);
  rolloutAt(sessions + "/2026/01/02", "rollout-e.jsonl", other, 70, 1700000400);
  rolloutAt(sessions + "/2026/01/10", "rollout-f.jsonl", other, 80, 1700000500);
  std::filesystem::create_directories(sessions + "/2026/01/11");  // an empty day
  EXPECT_EQ(codexRolloutForWorkspace(ws), sessions + "/2026/01/02/rollout-d.jsonl");
  EXPECT_EQ(codexRolloutForWorkspace(other), sessions + "/2026/01/10/rollout-f.jsonl");
  test::writeHistoryFile("w-9061", "reply.json", R"({"turn_id":"t","status":"working"})");
  Json r = get("/api/agents/current-reply/w-9061");
  EXPECT_EQ(r["context_used_pct"], 40);
  EXPECT_EQ(r["context_window_size"], 100);
}

// A rollout found and kept, then replaced by a link to a file outside: the kept path is not read
// through the link; the lookup starts again and passes the link over.
TEST_F(CurrentReply, AKeptRolloutReplacedByALinkIsNotReadThrough) {
  const std::string sessions = home_.home() + "/.codex/sessions";
  const std::string ws = home_.stateRoot() + "/workers/w-9063";
  const std::string outside = home_.home() + "/outside";
  rolloutAt(sessions + "/2026/01/01", "rollout-a.jsonl", ws, 50, 1700000000);
  rolloutAt(outside, "rollout-x.jsonl", ws, 90, 1700000000);
  test::writeHistoryFile("w-9063", "reply.json", R"({"turn_id":"t","status":"working"})");
  EXPECT_EQ(get("/api/agents/current-reply/w-9063")["context_used_pct"], 50);
  const std::string kept = sessions + "/2026/01/01/rollout-a.jsonl";
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/rollout-x.jsonl").c_str(), kept.c_str()), 0);
  EXPECT_TRUE(get("/api/agents/current-reply/w-9063")["context_used_pct"].is_null());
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
