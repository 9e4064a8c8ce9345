// Restart, relaunch, agent update and restart-all through the pane routes, against real tmux
// on a private socket (with a fake npm on the panes' PATH) and a real database.
#include "lifecycle/pane_restart.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "lifecycle/create_pane.h"
#include "lifecycle/pane_routes.h"
#include "lifecycle/route_fixture.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class PaneRestartTest : public test::RouteTest {
 protected:
  void SetUp() override {
    home_.initDatabase();
    // Panes run login shells: the profile puts the fake npm first on their PATH.
    const std::string bin = home_.home() + "/fakebin";
    ASSERT_TRUE(mkdirAll(bin, 0755));
    ASSERT_TRUE(writeFileDirect(bin + "/npm", "#!/bin/sh\necho \"$@\" >> \"$HOME/npm-calls.log\"\n", 0755, true));
    ASSERT_TRUE(writeFileDirect(home_.home() + "/.bash_profile",
                                "export PATH=\"$HOME/fakebin:$PATH\"\nexport PS1='$ '\n", 0644, true));
    // The registry probe must stay on this machine.
    ::setenv("ZANU_NPM_REGISTRY", "http://127.0.0.1:1", 1);
    ::setenv("ZANU_NPM_MIRROR", "http://127.0.0.1:2", 1);
    ensureTmuxServer();
    serve({{"/api/panes/", handlePaneByID},
           {"/api/tmux/panes/", handlePaneByID},
           {"/api/panes/restart-all", handleRestartAll},
           {"/api/tmux/restart_all", handleRestartAll}});
  }
  void TearDown() override {
    ::unsetenv("ZANU_NPM_REGISTRY");
    ::unsetenv("ZANU_NPM_MIRROR");
  }

  Json post(const std::string& target, const std::string& body = "", int status = 200) {
    auto r = request("POST", target, body);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    return parseJSON(r.body).value_or(Json("unparsable: " + r.body));
  }
  std::string scalar(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto row = db()->queryRow(sql, params);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  // A pane row and a session whose shell shows what is typed into it.
  void pane(const std::string& session, int64_t n, const std::string& type, const std::string& ws) {
    run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES (?, ?, ?, ?)",
        {session + ":main.0", n, type, ws});
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main"}));
  }
  std::string screen(const std::string& target) {
    return test::tmuxCli({"capture-pane", "-p", "-J", "-t", target}).value_or("");
  }
  bool screenShows(const std::string& target, const std::string& text) {
    return test::eventually([&] { return screen(target).find(text) != std::string::npos; });
  }
  std::string windows(const std::string& session) {
    return test::tmuxCli({"list-windows", "-t", "=" + session, "-F", "#{window_name}"}).value_or("<failed>");
  }
};

TEST_F(PaneRestartTest, RestartMakesANewSessionAndStartsTheAgentAgain) {
  auto made = doCreatePane("", "", "", "claude", true, paneCreateOptions{});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string target = "w-1002:main.0";
  ASSERT_TRUE(screenShows(target, "source .zanu/boot.sh"));
  const std::string before = test::tmuxCli({"display-message", "-p", "-t", "=w-1002:", "#{session_id}"}).value_or("");
  ASSERT_FALSE(before.empty());
  run("UPDATE agent_config SET updated_at='2000-01-01 00:00:00' WHERE pane_id=?", {target});
  ::unlink((home_.stateRoot() + "/workers/w-1002/.zanu/boot.sh").c_str());

  EXPECT_EQ(post("/api/panes/w-1002/restart"), Json({{"message", "Pane 软重启完成"}, {"success", true}}));
  const std::string after = test::tmuxCli({"display-message", "-p", "-t", "=w-1002:", "#{session_id}"}).value_or("");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  EXPECT_GT(scalar("SELECT updated_at FROM agent_config WHERE pane_id=?", {target}), "2000-01-01 00:00:00");
  // The start-up script was written anew and sourced in the new shell.
  EXPECT_TRUE(fileExists(home_.stateRoot() + "/workers/w-1002/.zanu/boot.sh"));
  EXPECT_TRUE(screenShows(target, "source .zanu/boot.sh")) << screen(target);

  EXPECT_EQ(post("/api/tmux/panes/w-404/restart"),
            Json({{"error", "pane w-404:main.0 not found in db"}, {"success", false}}));
}

TEST_F(PaneRestartTest, RelaunchTypesTheStartCommand) {
  const std::string ws = home_.root() + "/it's ws";
  ASSERT_TRUE(mkdirAll(ws, 0755));
  pane("w-1003", 1003, "gemini", ws);
  const std::string command = "cd '" + home_.root() + "/it'\\''s ws' && source .zanu/boot.sh";
  EXPECT_EQ(post("/api/panes/w-1003/relaunch-agent"),
            Json({{"agent", "gemini"}, {"command", command}, {"success", true}}));
  EXPECT_TRUE(screenShows("w-1003:main.0", command)) << screen("w-1003:main.0");

  pane("w-1004", 1004, "codex", "");
  EXPECT_EQ(post("/api/panes/w-1004:main.0/relaunch-agent"),
            Json({{"agent", "codex"}, {"command", "source .zanu/boot.sh"}, {"success", true}}));

  for (const char* p : {"w-404", "w-1005"}) {
    if (std::string(p) == "w-1005") pane("w-1005", 1005, "no-such-agent", "");
    auto r = request("POST", std::string("/api/panes/") + p + "/relaunch-agent");
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, "{\"detail\":\"agent type not configured for pane\"}\n") << p;
  }
}

TEST_F(PaneRestartTest, UpdateRunsTheInstallInOneWindow) {
  pane("w-1006", 1006, "codex", "");
  Json first = post("/api/panes/w-1006/update-agent-cli");
  EXPECT_EQ(first.value("agent", ""), "codex");
  EXPECT_EQ(first.value("success", false), true);
  const std::string calls = home_.home() + "/npm-calls.log";
  const std::string want = "install -g --include=optional --registry=http://127.0.0.1:2 --prefix " + home_.home() +
                           "/.npm-global @openai/codex@latest\n";
  // The fake npm creates the file before it writes the line.
  ASSERT_TRUE(test::eventually([&] { return readFile(calls).value_or("").ends_with("\n"); }))
      << screen("=w-1006:update-codex.0");
  EXPECT_EQ(readFile(calls).value_or(""), want);
  // The window starts in the workers folder when the pane has no workspace.
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "=w-1006:update-codex.0", "#{pane_start_path}"}).value_or(""),
            home_.stateRoot() + "/workers");

  Json second = post("/api/tmux/panes/w-1006/update-agent-cli", R"({"post_install_hint":" it's done "})");
  EXPECT_EQ(second.value("command", ""),
            first.value("command", "") + " && printf '\\n%s\\n' 'it'\"'\"'s done'");
  EXPECT_EQ(windows("w-1006"), "main\nupdate-codex");
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "=w-1006:", "#{window_name}"}).value_or(""), "update-codex");
  ASSERT_TRUE(test::eventually([&] {
    auto log = readFile(calls).value_or("");
    return std::count(log.begin(), log.end(), '\n') == 2;
  }));
  EXPECT_TRUE(screenShows("=w-1006:update-codex.0", "\nit's done\n"));

  pane("w-1007", 1007, "copilot", "");
  auto r = request("POST", "/api/panes/w-1007/update-agent-cli");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"detail\":\"no install command for agent: copilot\"}\n");
  EXPECT_EQ(request("POST", "/api/panes/w-404/update-agent-cli").status, 400);

  // A workspace of blanks is no folder: the update runs in the workers folder and the
  // process lives on (it once ended here).
  pane("w-1008", 1008, "codex", "   ");
  EXPECT_EQ(post("/api/panes/w-1008/update-agent-cli").value("success", false), true);
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "=w-1008:update-codex.0", "#{pane_start_path}"}).value_or(""),
            home_.stateRoot() + "/workers");
  // Its install has run before the test ends: typed into a shell that outlives the folder, it
  // would find no fake npm and start the real one there.
  EXPECT_TRUE(test::eventually([&] {
    auto log = readFile(calls).value_or("");
    return std::count(log.begin(), log.end(), '\n') == 3;
  }));
}

TEST_F(PaneRestartTest, RestartAllListsTheActivePanes) {
  for (const char* path : {"/api/panes/restart-all", "/api/tmux/restart_all"}) {
    auto r = request("GET", path);
    EXPECT_EQ(r.body, "{\"results\":null,\"success\":true,\"total\":0}\n") << path;
  }
  run("INSERT INTO agent_config (pane_id, termd_port) VALUES ('w-1002:main.0', 1002), ('w-1003:main.0', 1003)");
  run("INSERT INTO agent_config (pane_id, termd_port, active) VALUES ('w-1004:main.0', 1004, 0)");
  EXPECT_EQ(post("/api/panes/restart-all"), Json::parse(R"({"results":[
      {"pane_id":"w-1002:main.0","success":true},{"pane_id":"w-1003:main.0","success":true}],
      "success":true,"total":2})"));
}

TEST_F(PaneRestartTest, DispatcherSplitsAndRefusesUnknownPosts) {
  pane("w-1002", 1002, "claude", "");
  EXPECT_EQ(post("/api/panes/w-1002/split"), Json({{"message", "Split v"}, {"success", true}}));
  EXPECT_EQ(post("/api/tmux/panes/w-1002/unsplit"), Json({{"message", "Split closed"}, {"success", true}}));
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/panes/w-1002/restart"},
      {"POST", "/api/panes/w-1002"},
      {"POST", "/api/tmux/panes/w-1002/nope"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "{\"detail\":\"not found\"}\n") << c.method << " " << c.path;
  }
  EXPECT_EQ(windows("w-1002"), "main");
}

// A pane restarted while the interception proxy runs: the agent program started in the new
// shell sees the proxy variables with its own short id and proxy secret; with use_mitm off
// it sees none of them.
TEST_F(PaneRestartTest, RestartedPaneGetsTheProxyVariablesOnlyWithUseMitm) {
  ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/mitm", 0700));
  ASSERT_TRUE(writeFileDirect(home_.stateRoot() + "/mitm/config.json",
                              R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","hosts":{"whitelist":["localhost"]}})",
                              0644, true));
  startMITM();
  ASSERT_NE(runningMITMServer(), nullptr);
  // The fake agent program writes its environment once it runs.
  const std::string envFile = home_.home() + "/gemini.env";
  const std::string fake = "#!/bin/sh\nenv > \"" + envFile + ".tmp\"\nmv \"" + envFile + ".tmp\" \"" + envFile + "\"\n";
  for (const std::string& dir : {home_.home() + "/fakebin", home_.home() + "/.npm-global/bin"}) {
    ASSERT_TRUE(mkdirAll(dir, 0755));
    ASSERT_TRUE(writeFileDirect(dir + "/gemini", fake, 0755, true));
  }
  const std::string ws = home_.root() + "/ws";
  ASSERT_TRUE(mkdirAll(ws, 0755));
  pane("w-1002", 1002, "gemini", ws);
  run("UPDATE agent_config SET use_custom_gateway=0, use_mitm=1 WHERE pane_id='w-1002:main.0'");

  auto envLines = [&] {
    std::vector<std::string> lines;
    if (!test::eventually([&] { return fileExists(envFile); }, std::chrono::seconds(30))) return lines;
    for (const std::string& l : splitString(readFile(envFile).value_or(""), "\n")) {
      std::string name = l.substr(0, l.find('='));
      if (name == "NODE_EXTRA_CA_CERTS" || equalFoldASCII(name, "HTTP_PROXY") || equalFoldASCII(name, "HTTPS_PROXY") ||
          equalFoldASCII(name, "ALL_PROXY") || equalFoldASCII(name, "NO_PROXY")) {
        lines.push_back(l);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };

  EXPECT_EQ(post("/api/panes/w-1002/restart").value("success", false), true);
  const std::string secret = runningMITMServer()->proxySecret("w-1002");
  ASSERT_FALSE(secret.empty());
  // The port actually bound, not the configured 0.
  const std::string addr = "127.0.0.1:" + std::to_string(runningMITMServer()->httpPort());
  const std::string p = "http://w-1002:" + secret + "@" + addr;
  const std::vector<std::string> want = {
      "ALL_PROXY=" + p,        "HTTPS_PROXY=" + p,
      "HTTP_PROXY=" + p,       "NODE_EXTRA_CA_CERTS=" + home_.stateRoot() + "/db/mitm-ca.crt",
      "NO_PROXY=localhost,127.0.0.1,::1", "all_proxy=" + p,
      "http_proxy=" + p,       "https_proxy=" + p,
      "no_proxy=localhost,127.0.0.1,::1"};
  EXPECT_EQ(envLines(), want) << screen("w-1002:main.0");
  // The secret itself stays out of the start-up script: it comes from the pane's secrets file.
  std::string boot = readFile(ws + "/.zanu/boot.sh").value_or("");
  EXPECT_NE(boot.find("export HTTPS_PROXY=\"http://${X_AGENT_SHORT_ID}:${ZANU_MITM_PROXY_SECRET}@" + addr + "\""),
            std::string::npos) << boot;
  EXPECT_EQ(boot.find(secret), std::string::npos);

  ::unlink(envFile.c_str());
  run("UPDATE agent_config SET use_mitm=0 WHERE pane_id='w-1002:main.0'");
  EXPECT_EQ(post("/api/panes/w-1002/restart").value("success", false), true);
  for (const std::string& l : envLines()) {
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_EQ(l.find("mitm-ca.crt"), std::string::npos) << l;
  }
  EXPECT_TRUE(fileExists(envFile)) << screen("w-1002:main.0");
  resetMITMForTest();
}

}  // namespace
}  // namespace zanu
