// The one gate of tmux targets, through the real route table: every route that names a tmux
// session, window or pane, tried with every token kind, against a pane with a row and no
// session ("w-999", like the built-in agent's panes) beside the user's own session "w-9990",
// and against that session by name. Nothing reaches the user's session: its screen is never
// read, nothing is typed into it, no window of it changes, no client attaches to it, and no
// session or companion is made for either name. Listing the windows of a running pane's
// companion ("w-995") makes no companion either: only the terminal makes one.
#include <cstdlib>
#include <memory>
#include <gtest/gtest.h>

#include "app/routes.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "launch/pane_env.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/token_route_server.h"
#include "support/tmux_cli.h"
#include "support/ws_test_client.h"

namespace zanu {
namespace {

constexpr const char* kUserScreen = "USER-SCREEN-9990";

class TmuxTargetGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    registerRoutes(router_);
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())));
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type, workspace) "
                          "VALUES ('w-999:main.0', 999, 1, 'codex', ?)",
                          {home_.root() + "/w-999"}));
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-9990", "-n", "main",
                               std::string("echo ") + kUserScreen + "; exec cat"}));
    ASSERT_TRUE(test::eventually([] { return userScreen().find(kUserScreen) != std::string::npos; }));
    tokens_.push_back({"master", getFirstToken()});
    for (const char* perm : {"api_full", "termd_read", "termd_write", "prompt", "pane_manage", "app_manage",
                             "agent_manage", "desktop_manage", "vnc_read", "vnc_manage", "voice_to_text"}) {
      const std::string token = std::string("gate-") + perm + std::string(40, 'x');
      ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {token, std::string(perm)}));
      tokens_.push_back({perm, token});
    }
  }

  static std::string userScreen() {
    return test::tmuxCli({"capture-pane", "-p", "-t", "=w-9990:main.0"}).value_or("<no screen>");
  }
  static std::string allWindows() {
    return test::tmuxCli({"list-windows", "-a", "-F", "#{session_name}:#{window_index}:#{window_name}"}).value_or("");
  }

  test::TestResponse call(const std::string& token, const std::string& method, const std::string& target,
                          const std::string& body) {
    return test::callAs(*server_, token, method, target, body);
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::vector<std::pair<std::string, std::string>> tokens_;  // kind, token
};

TEST_F(TmuxTargetGate, NoRouteReachesASessionThatIsNotAPane) {
  setShellPromptWait(std::chrono::milliseconds(200));
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type, workspace) "
                        "VALUES ('w-995:main.0', 995, 1, 'codex', ?)",
                        {home_.root() + "/w-995"}));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-995", "-n", "main", "exec cat"}));
  const std::string windowsBefore = allWindows();
  ASSERT_EQ(windowsBefore, "w-995:0:main\nw-9990:0:main");
  struct Row {
    std::string method, path, body;
  };
  std::vector<Row> rows;
  for (const std::string p : {"w-999", "w-9990"}) {
    const std::string pj = toJSON(Json(p));
    rows.insert(rows.end(), {
        {"POST", "/api/tmux/capture", R"({"pane_id":)" + pj + "}"},
        {"POST", "/api/tmux/capture_pane", R"({"pane_id":)" + pj + R"(,"lines":50})"},
        {"POST", "/api/tmux/send", R"({"win_id":)" + pj + R"(,"keys":"typed-keys Enter"})"},
        {"POST", "/api/tmux/send", R"({"win_id":)" + pj + R"(,"text":"typed-text","submit":false})"},
        {"POST", "/api/tmux/send-keys", R"({"win_id":)" + pj + R"(,"keys":"typed-keys2"})"},
        {"GET", "/api/tmux/windows?session=" + p, ""},
        {"GET", "/api/tmux/windows?session=" + p + "-sh", ""},
        {"PUT", "/api/tmux/windows", R"({"session":)" + pj + R"(,"index":"0"})"},
        {"POST", "/api/tmux/windows", R"({"session":)" + pj + R"(,"name":"made"})"},
        {"POST", "/api/tmux/windows", R"({"session":)" + toJSON(Json(p + "-sh")) + R"(,"name":"made"})"},
        {"PATCH", "/api/tmux/windows", R"({"session":)" + pj + R"(,"index":"0","name":"renamed"})"},
        {"DELETE", "/api/tmux/windows", R"({"session":)" + pj + R"(,"index":"0"})"},
        {"POST", "/api/panes/" + p + "/split", ""},
        {"POST", "/api/panes/" + p + "/unsplit", ""},
        {"POST", "/api/panes/" + p + "/choose-session", ""},
        {"POST", "/api/panes/" + p + "/relaunch-agent", ""},
        {"POST", "/api/panes/" + p + "/update-agent-cli", R"({"post_install_hint":"hint"})"},
        {"POST", "/api/tmux/panes/" + p + "/relaunch-agent", ""},
        {"GET", "/api/tmux/termd/status/" + p, ""},
        {"GET", "/termd/" + p + "/", ""},
        {"GET", "/termd-shell/" + p + "/", ""},
        {"GET", "/termd-shell/" + p + "/auth_token.js", ""},
        {"GET", "/termd-shell/" + p + "/config.js", ""},
    });
  }
  // Routes that make or end the session of a pane that has a row: of the user's session they
  // make or end nothing.
  rows.push_back({"POST", "/api/panes/w-9990/restart", ""});
  rows.push_back({"POST", "/api/tmux/panes/w-9990/restart", ""});
  rows.push_back({"POST", "/api/tmux/fork", R"({"source_pane_id":"w-9990"})"});
  rows.push_back({"POST", "/api/agents/bind", R"({"pane_id":"w-1001","agent_name":"w-9990"})"});
  rows.push_back({"GET", "/api/tmux/windows?session=w-995-sh", ""});

  auto bodyReaches = [](const std::string& body) { return body.find(kUserScreen) != std::string::npos; };
  std::vector<std::pair<std::string, std::string>> callers = tokens_;
  callers.push_back({"no token", ""});
  for (const auto& [kind, token] : callers) {
    for (const Row& row : rows) {
      std::string target = row.path;
      if (row.path.starts_with("/termd") && !token.empty()) target += "?token=" + token;
      auto r = call(row.path.starts_with("/termd") ? "" : token, row.method, target, row.body);
      EXPECT_FALSE(bodyReaches(r.body)) << kind << " " << row.method << " " << row.path;
    }
    // Unbinding an agent stops its sessions: a binding that names the user's session.
    ASSERT_TRUE(db()->run("INSERT OR IGNORE INTO pane_agents (pane_id, agent_name) VALUES ('w-1001', 'w-9990')"));
    auto binding = db()->queryRow("SELECT id FROM pane_agents WHERE agent_name='w-9990'");
    ASSERT_TRUE(binding && *binding);
    (void)call(token, "DELETE", "/api/agents/unbind/" + std::to_string((*binding)->integer(0)), "");
    for (const std::string path : {"/termd/w-999/ws", "/termd-shell/w-999/ws", "/termd/w-9990/ws"}) {
      test::WsTestOptions o;
      o.headers.set("Sec-WebSocket-Protocol", "webtty");
      auto c = test::WsTestClient::dial("ws://127.0.0.1:" + std::to_string(server_->port()) + path +
                                            (token.empty() ? "" : "?token=" + token),
                                        o);
      if (!c) continue;  // refused before the upgrade
      // Without a token in the address the first frame must carry one: this one carries none.
      if (token.empty()) (void)(*c)->send(R"({"Arguments":"","AuthToken":""})");
      EXPECT_TRUE((*c)->waitEnded()) << kind << " " << path;
      std::string out;
      for (const auto& f : (*c)->rawFrames()) {
        if (f.starts_with("1")) out += base64Decode(f.substr(1)).value_or("");
      }
      EXPECT_FALSE(bodyReaches(out)) << kind << " " << path;
    }
    // Between callers: no tmux client is left on any session.
    EXPECT_TRUE(test::eventually([] { return test::tmuxCli({"list-clients"}).value_or("").empty(); })) << kind;
  }

  EXPECT_EQ(allWindows(), windowsBefore);
  for (const char* session : {"=w-999", "=w-999-sh", "=w-9990-sh", "=w-995-sh"}) {
    EXPECT_FALSE(test::tmuxCli({"has-session", "-t", session})) << session;
  }
  const std::string screen = userScreen();
  EXPECT_NE(screen.find(kUserScreen), std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("source"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("hint"), std::string::npos) << screen;
}

// The master still reaches a pane that runs: its screen, its windows, its terminal.
TEST_F(TmuxTargetGate, TheMasterStillReachesARunningPane) {
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type) VALUES ('w-1002:main.0', 1002, 1, 'codex')"));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main", "echo PANE-1002; exec cat"}));
  ASSERT_TRUE(test::eventually([] {
    return test::tmuxCli({"capture-pane", "-p", "-t", "=w-1002:main.0"}).value_or("").find("PANE-1002") != std::string::npos;
  }));
  const std::string master = tokens_.front().second;
  EXPECT_NE(call(master, "POST", "/api/tmux/capture", R"({"pane_id":"w-1002"})").body.find("PANE-1002"), std::string::npos);
  EXPECT_EQ(call(master, "POST", "/api/tmux/windows", R"({"session":"w-1002","name":"second"})").status, 200);
  EXPECT_EQ(call(master, "PATCH", "/api/tmux/windows", R"({"session":"w-1002","index":"1","name":"renamed"})").status, 200);
  EXPECT_EQ(test::tmuxCli({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}).value_or(""), "main\nrenamed");
  EXPECT_EQ(call(master, "POST", "/api/tmux/send-keys", R"({"win_id":"w-1002","keys":"from-master"})").status, 200);
  EXPECT_TRUE(test::eventually([] {
    return test::tmuxCli({"capture-pane", "-p", "-t", "=w-1002:main.0"}).value_or("").find("from-master") != std::string::npos;
  }));
  test::WsTestOptions o;
  o.headers.set("Sec-WebSocket-Protocol", "webtty");
  auto c = test::WsTestClient::dial("ws://127.0.0.1:" + std::to_string(server_->port()) + "/termd/w-1002/ws?token=" + master, o);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(test::eventually([&] { return test::tmuxCli({"list-clients", "-F", "#{session_name}"}).value_or("") == "w-1002"; }));
  (*c)->close();
}

}  // namespace
}  // namespace zanu
