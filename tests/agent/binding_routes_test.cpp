// The agent binding routes with real tmux sessions on a private socket.
#include "agent/binding_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_routes.h"
#include "agent/pane_bindings.h"
#include "agent/zanu_session.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/failing_readdir.h"
#include "support/log_capture.h"
#include "support/route_server.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

class BindingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    resetZanuSessionsForTests();
    home_.initDatabase();
    master_ = home_.home() + "/M";
    ASSERT_TRUE(mkdirAll(master_).has_value());
    addPane("w-1001", "zanu", master_);
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
  }
  void TearDown() override { resetZanuSessionsForTests(); }
  void addPane(const std::string& id, const std::string& type, const std::string& ws) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES (?, 0, ?, ?)",
                          {id + ":main.0", type, ws})
                    .has_value());
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  Json bind(const std::string& master, const std::string& agent) {
    return json(server_->call("POST", "/api/agents/bind", toJSON(Json{{"pane_id", master}, {"agent_name", agent}})));
  }
  Json rowsOf(const std::string& target) { return json(server_->call("GET", target)); }

  test::TempHome home_;
  std::string master_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(BindingRoutes, BindListAndOnlineState) {
  addPane("w-1003", "claude", "");
  addPane("w-1004", "zanu", home_.home() + "/Z");
  Json first = bind("w-1001", "w-1003:main.0");
  ASSERT_TRUE(first["id"].is_number()) << first;
  EXPECT_EQ(first, (Json{{"agent_name", "w-1003"}, {"id", first["id"]}, {"pane_id", "w-1001"}, {"success", true}}));
  Json again = bind("w-1001:main.0", "w-1003");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["already_bound"], true);
  auto bad = server_->call("POST", "/api/agents/bind", R"({"pane_id":5,"agent_name":"w-1003"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json(bad), (Json{{"detail", "pane_id and agent_name required"}}));
  EXPECT_EQ(json(server_->call("POST", "/api/agents/bind", "[")), (Json{{"detail", "invalid request body"}}));

  bind("w-1001", "w-1004");
  auto online = [&](const std::string& name) {
    for (const auto& row : rowsOf("/api/agents/pane/w-1001")) {
      if (row["name"] == name) return row["online"];
    }
    return Json("missing");
  };
  EXPECT_EQ(online("w-1003"), false);
  EXPECT_EQ(online("w-1004"), false);
  getZanuSession("w-1004", home_.home() + "/Z");
  EXPECT_EQ(online("w-1004"), true);  // registered, no tmux session
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1003"}).has_value());
  EXPECT_EQ(online("w-1003"), true);
  EXPECT_EQ(rowsOf("/api/agents/by-pane?pane_id=w-1001:main.0").size(), 2u);
  EXPECT_EQ(rowsOf("/api/agents/by-pane/all").size(), 2u);
  EXPECT_EQ(rowsOf("/api/agents/by-pane").size(), 2u);
  EXPECT_EQ(rowsOf("/api/agents/pane/w-1009"), Json::array());
}

TEST_F(BindingRoutes, UnbindStopsOnlyTheLastBindingOfAProgramAgent) {
  addPane("w-1002", "claude", home_.home() + "/two");
  addPane("w-1005", "claude", "");
  addPane("w-1006", "zanu", home_.home() + "/Z6");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1005"}).has_value());
  int64_t a = bind("w-1001", "w-1005")["id"].get<int64_t>();
  int64_t b = bind("w-1002", "w-1005")["id"].get<int64_t>();
  int64_t z = bind("w-1001", "w-1006")["id"].get<int64_t>();
  test::LogCapture logs;
  EXPECT_EQ(json(server_->call("DELETE", "/api/agents/unbind/" + std::to_string(a))), (Json{{"success", true}}));
  EXPECT_TRUE(logs.contains("[agent-unbind] keep w-1005 alive: still bound to 1 master(s)")) << logs.text();
  EXPECT_TRUE(tmuxSessionExists("w-1005"));
  EXPECT_EQ(server_->call("DELETE", "/api/agents/unbind/" + std::to_string(b)).status, 200);
  EXPECT_TRUE(test::eventually([] { return !tmuxSessionExists("w-1005"); }));
  EXPECT_EQ(server_->call("DELETE", "/api/agents/unbind/" + std::to_string(z)).status, 200);
  EXPECT_TRUE(logs.contains("[agent-unbind] keep zanu agent w-1006 alive: zanu is never killed by unbind")) << logs.text();
  for (const char* target : {"/api/agents/unbind/999999", "/api/agents/unbind"}) {
    auto r = server_->call("DELETE", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(json(r), (Json{{"detail", "Agent binding not found"}}));
  }
  EXPECT_EQ(server_->call("GET", "/api/agents/unbind/1").status, 405);
}

TEST_F(BindingRoutes, ReorderGreetingAndLinkCleanUp) {
  addPane("w-1002", "claude", "");
  addPane("w-1004", "claude", "");
  bind("w-1001", "w-1002");
  bind("w-1001", "w-1004");
  EXPECT_EQ(json(server_->call("POST", "/api/agents/reorder", R"({"pane_id":"w-1001","agent_names":["w-1004","","w-1002"]})")),
            (Json{{"success", true}}));
  auto order = db()->query("SELECT agent_name, sort_order FROM pane_agents WHERE pane_id = 'w-1001' ORDER BY sort_order");
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ((*order)[0].text(0), "w-1004");
  EXPECT_EQ((*order)[0].integer(1), 0);
  EXPECT_EQ((*order)[1].integer(1), 2);
  EXPECT_EQ(json(server_->call("POST", "/api/agents/reorder", R"({"agent_names":[]})")), (Json{{"detail", "pane_id required"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/agents/greeting/w-1009")),
            (Json{{"greeting", "你好,我是w-1009。有什么可以帮你的?"}, {"pane_id", "w-1009"}}));

  ASSERT_TRUE(mkdirAll(master_ + "/workers/w-1006").has_value());
  ASSERT_TRUE(mkdirAll(home_.home() + "/elsewhere").has_value());
  fs::create_directory_symlink(home_.home() + "/elsewhere", master_ + "/workers/w-1005");
  fs::create_directory_symlink(home_.home() + "/elsewhere", master_ + "/workers/notes");
  test::LogCapture logs;
  ASSERT_TRUE(syncAllBoundAgentWorkspaceLinks().has_value());
  EXPECT_TRUE(logs.contains("[poll_links] removed legacy child link parent=w-1001 child=w-1005")) << logs.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(master_ + "/workers/w-1005")));
  EXPECT_TRUE(fs::is_directory(master_ + "/workers/w-1006"));
  EXPECT_TRUE(fs::is_symlink(master_ + "/workers/notes"));
  // A folder left empty goes too.
  fs::remove(master_ + "/workers/notes");
  fs::remove(master_ + "/workers/w-1006");
  syncBoundAgentWorkspaceLinks("w-1001");
  EXPECT_FALSE(fs::exists(master_ + "/workers"));
}

// Binding syncs the master's workspace links: the legacy links read before the failure are
// still removed, the failure is logged, and the binding is made.
TEST_F(BindingRoutes, BindSurvivesUnreadableWorkersFolder) {
  addPane("w-1003", "claude", "");
  fs::create_directories(master_ + "/workers");
  fs::create_directory_symlink(home_.home(), master_ + "/workers/w-1002");
  ASSERT_TRUE(writeFileAtomic(master_ + "/workers/notes.txt", "x").has_value());
  test::LogCapture logs;
  test::TestResponse r;
  {
    test::FailingReaddir broken(master_ + "/workers");
    r = server_->call("POST", "/api/agents/bind", R"({"pane_id":"w-1001","agent_name":"w-1003"})");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["success"], true) << r.body;
  std::error_code ec;
  EXPECT_FALSE(fs::symlink_status(master_ + "/workers/w-1002", ec).type() == fs::file_type::symlink);
  EXPECT_TRUE(fileExists(master_ + "/workers/notes.txt"));
  EXPECT_TRUE(logs.contains("[poll_links] read " + master_ + "/workers failed: Input/output error")) << logs.text();
}

}  // namespace
}  // namespace zanu
