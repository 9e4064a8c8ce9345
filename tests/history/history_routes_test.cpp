#include <gtest/gtest.h>

#include <filesystem>
#include <SQLiteCpp/SQLiteCpp.h>

#include "gateway/reply_loader.h"
#include "history/conversation_turns.h"
#include "history/history_routes.h"
#include "history/history_store.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    // As start-up installs them: missing replies are rebuilt from turns.
    setReplyTurnSources({agentInspectorBuildCurrentOnlyPersistedTurns, agentHistoryNewestStoredTurn});
    server_ = std::make_unique<test::RouteServer>(registerHistoryRoutes);
  }
  void TearDown() override { setReplyTurnSources({}); }

  Json get(const std::string& target, int wantStatus = 200) {
    auto res = server_->call("GET", target);
    EXPECT_EQ(res.status, wantStatus) << target << " " << res.body;
    auto parsed = parseJSON(res.body);
    EXPECT_TRUE(parsed) << res.body;
    return parsed.value_or(Json());
  }

  void f1(const std::string& agent, bool withReply = true) {
    test::writeHistoryFile(agent, "current.json", test::historyFixture("f1_current.json"));
    if (withReply) test::writeHistoryFile(agent, "reply.json", test::historyFixture("f1_reply.json"));
  }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

std::vector<int64_t> seqs(const Json& reply) {
  std::vector<int64_t> out;
  for (const auto& it : reply["items"]) out.push_back(it["seq"].get<int64_t>());
  return out;
}

TEST_F(HistoryRoutes, SyncGoldenAndCursors) {
  f1("w-9001");
  auto res = server_->call("GET", "/api/agents/history-sync/w-9001");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, test::historyFixture("f1_sync.json"));

  Json all = get("/api/agents/history-sync/w-9001");
  std::string toolID = all["items"][1]["id"];
  std::string last = all["cursor"];
  struct Case {
    std::string query;
    std::vector<int64_t> seqs;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"?cursor=" + toolID, {3, 4}, true},
      {"?limit=1", {4}, false},
      {"?cursor=zzz&limit=1", {4}, false},
      {"?limit=abc", {1, 2, 3, 4}, true},
      {"?limit=0", {1, 2, 3, 4}, true},
      {"?cursor=" + last, {}, true},
  };
  for (const auto& c : cases) {
    Json r = get("/api/agents/history-sync/w-9001" + c.query);
    EXPECT_EQ(seqs(r), c.seqs) << c.query;
    EXPECT_EQ(r["base_complete"], c.complete) << c.query;
    EXPECT_EQ(r["cursor"], last) << c.query;
  }

  Json empty = get("/api/agents/history-sync/w-9003");
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["cursor"], "");
  EXPECT_EQ(empty["base_complete"], true);
  EXPECT_EQ(empty["conversation_id"], "");
}

TEST_F(HistoryRoutes, SyncWindowOfALongConversation) {
  Json msgs = Json::array();
  for (int i = 1; i <= 15; ++i) {
    msgs.push_back({{"role", "user"}, {"content", "question " + std::to_string(i)}});
    msgs.push_back({{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
  }
  test::writeHistoryFile("w-9030", "current.json", toJSON(Json{{"conversation_id", "c"}, {"body", {{"messages", msgs}}}}));
  Json r = get("/api/agents/history-sync/w-9030");
  auto s = seqs(r);
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(s.front(), 7);
  EXPECT_EQ(s.back(), 30);
  EXPECT_EQ(r["base_complete"], false);
  EXPECT_EQ(r["cursor"], r["items"].back()["id"]);
  EXPECT_EQ(seqs(get("/api/agents/history-sync/w-9030?limit=500")).size(), 30u);
}

TEST_F(HistoryRoutes, CurrentHistoryPages) {
  test::writeHistoryFile("w-9002", "current.json", test::historyFixture("f2_current.json"));
  Json p = get("/api/agents/current-history/w-9002?limit=5");
  ASSERT_EQ(p["items"].size(), 5u);
  EXPECT_EQ(p["items"][0]["history_id"], 8);
  EXPECT_EQ(p["items"][0]["conversation_id"], "c1");
  EXPECT_EQ(p["has_more"], true);
  EXPECT_EQ(p["next_before"], 8);
  EXPECT_EQ(get("/api/agents/current-history/w-9002?before=8")["items"][0]["history_id"], 3);
  Json tail = get("/api/agents/current-history/w-9002?before=3");
  EXPECT_EQ(tail["items"].size(), 2u);
  EXPECT_EQ(tail["has_more"], false);
  EXPECT_EQ(tail["next_before"], 0);
  EXPECT_TRUE(get("/api/agents/current-history/w-9002?before=1")["items"].is_null());
  EXPECT_EQ(get("/api/agents/current-history/w-9002?before=-3")["items"][4]["history_id"], 12);
  EXPECT_EQ(get("/api/agents/current-history/w-9002?limit=500")["items"].size(), 12u);
  Json other = get("/api/agents/current-history/w-9002?conversation_id=other");
  EXPECT_TRUE(other["items"].is_null());
  EXPECT_EQ(other["conversation_id"], "other");

  test::writeHistoryFile("w-9031", "current.json", "{");
  auto broken = server_->call("GET", "/api/agents/current-history/w-9031");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "{\"conversation_id\":\"\",\"has_more\":false,\"items\":[],\"next_before\":0,\"pane_id\":\"w-9031\"}\n");
}

TEST_F(HistoryRoutes, HistoryIDsAndItems) {
  test::writeHistoryFile("w-9002", "current.json", test::historyFixture("f2_current.json"));
  Json want = Json::parse(R"({"id":12,"conversation_id":"c1","model":"m","provider":"openai"})");
  for (const char* path : {"/api/agents/history-ids/w-9002", "/api/agents/history-ids/w-9002:main.0/",
                           "/api/agents/history-ids/w-9002/"}) {
    EXPECT_EQ(sortedKeys(get(path)), sortedKeys(want)) << path;
  }
  EXPECT_EQ(sortedKeys(get("/api/agents/history-ids/w-9003")),
            sortedKeys(Json::parse(R"({"id":0,"conversation_id":"","model":"","provider":""})")));

  Json item = get("/api/agents/history-turn/w-9002?history_id=12");
  EXPECT_EQ(sortedKeys(item["item"]),
            sortedKeys(Json::parse(R"({"content":"m12","conversation_id":"c1","history_id":12,"id":12,"role":"user"})")));
  EXPECT_EQ(item["history_id"], 12);
  EXPECT_EQ(get("/api/agents/history-turn/w-9002?history_id=13", 404)["detail"], "history item not found");
  for (const char* bad : {"0", "x", "", "1.5"}) {
    EXPECT_EQ(get(std::string("/api/agents/history-turn/w-9002?history_id=") + bad, 400)["detail"], "history_id required");
  }
  test::writeHistoryFile("w-9032", "current.json", "{");
  EXPECT_EQ(get("/api/agents/history-turn/w-9032?history_id=1", 500)["detail"], "decode current.json: invalid JSON");
  EXPECT_EQ(get("/api/agents/history-ids/w-9032", 500)["detail"], "decode current.json: invalid JSON");
}

TEST_F(HistoryRoutes, ToolDetail) {
  f1("w-9001");
  const std::string base = "/api/agents/current-history-tool/w-9001";
  EXPECT_EQ(get(base + "?step_index=1&tool_index=0&live=1"),
            Json::parse(R"({"tool":{"arg":"make test","name":"Bash","result":"ok"}})"));
  // live=1 with an unparsable history id is live mode.
  EXPECT_EQ(get(base + "?step_index=1&tool_index=0&live=1&history_id=abc")["tool"]["name"], "Bash");
  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"?step_index=0&tool_index=0&live=1", 404, "tool not found"},
      {"?step_index=-1&tool_index=x&live=1", 400, "step_index required"},
      {"?step_index=1&live=1", 400, "tool_index required"},
      {"?step_index=1&tool_index=0&live=true", 400, "history_id or live=1 required"},
      {"?history_id=2&step_index=0&tool_index=0", 404, "tool not found"},
      {"?history_id=9&step_index=0&tool_index=0&live=1", 404, "history item not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(base + c.query, c.status)["detail"], c.detail) << c.query;
  EXPECT_EQ(get("/api/agents/current-history-tool/w-9003?step_index=0&tool_index=0&live=1", 404)["detail"],
            "live item not found");
}

TEST_F(HistoryRoutes, PaneIDsThatNameNoFolderAreRefused) {
  f1("w-9001");
  for (const char* route : {"history-sync", "current-history", "history-turn", "history-ids", "current-history-tool"}) {
    for (const char* pane : {"w-9001%5Cx", "w-9001/x", "", ":main.0", "w-9001%00", "..%5Cx"}) {
      std::string target = std::string("/api/agents/") + route + "/" + pane;
      auto res = server_->call("GET", target);
      EXPECT_EQ(res.status, 400) << target;
      EXPECT_EQ(res.body, "{\"detail\":\"pane id required\"}\n") << target;
    }
  }
}

// "." and ".." never reach a handler through the router (the path is cleaned first); the
// reader refuses them all the same.
TEST(HistoryPaneID, Reader) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/api/agents/history-ids/w-1", "w-1"},
      {"/api/agents/history-ids//w-1:main.0//", "w-1"},
      {"/api/agents/history-ids/w-1:main.0:main.0", "w-1:main.0"},
      {"/api/agents/history-ids/..", std::nullopt},
      {"/api/agents/history-ids/.", std::nullopt},
      {"/api/agents/history-ids/a\\b", std::nullopt},
      {"/api/agents/history-ids/", std::nullopt},
      {std::string("/api/agents/history-ids/a\0b", 27), std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.path = c.path;
    EXPECT_EQ(historyRoutePaneID(r, "/api/agents/history-ids/"), c.want) << c.path;
  }
}

TEST_F(HistoryRoutes, RepliesRebuiltFromTurns) {
  f1("w-9021", false);
  Json r = get("/api/agents/history-sync/w-9021");
  EXPECT_EQ(r["reply"]["status"], "completed");
  EXPECT_EQ(r["reply"]["answer"], "Done.");

  // No answered turn on file: the newest stored turn of history.db.
  test::writeHistoryFile("w-9022", "current.json",
                         R"({"conversation_id":"c5","body":{"messages":[{"role":"user","content":"only a question"}]}})");
  Json before = get("/api/agents/history-sync/w-9022");
  EXPECT_EQ(before["reply"]["answer"], "");
  std::string path = test::historyFolder("w-9022") + "/history.db";
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Statement ins(db, "INSERT INTO history_turns (conversation_id, turn_key, agent_id, item_json) VALUES (?,?,?,?)");
    ins.bind(1, "c5");
    ins.bind(2, "k1");
    ins.bind(3, "w-9022");
    ins.bind(4, R"({"a":"  from db ","steps":[]})");
    ins.exec();
  }
  EXPECT_EQ(get("/api/agents/history-sync/w-9022")["reply"]["answer"], "from db");
}

}  // namespace
}  // namespace zanu
