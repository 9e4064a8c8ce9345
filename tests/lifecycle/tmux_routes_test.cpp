// Capture, windows, termd status and clear against real tmux on a private socket, a real
// database and fake machines.
#include "lifecycle/tmux_routes.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "lifecycle/route_fixture.h"
#include "platform/tmux.h"
#include "terminal/shell_session.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class TmuxOpsTest : public test::RouteTest {
 protected:
  void SetUp() override {
    home_.initDatabase();
    serve({{"/api/tmux/capture", handleCapture},
           {"/api/tmux/windows", handleWindows},
           {"/api/tmux/termd/status", handleTermdStatus},
           {"/api/tmux/termd/status/", handleTermdStatus},
           {"/api/tmux/clear", handleClear}});
  }

  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = request(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return parseJSON(r.body).value_or(Json("unparsable: " + r.body));
  }
  Json capture(const std::string& body) { return json("POST", "/api/tmux/capture", body); }

  void paneRow(const std::string& id, int64_t n, const std::string& nodeURL = "", int64_t active = 1,
               SqlValue machine = nullptr) {
    run("INSERT INTO agent_config (pane_id, termd_port, node_url, active, machine_id) VALUES (?, ?, ?, ?, ?)",
        {id, n, nodeURL, active, machine});
  }
  std::string tmux(const std::vector<std::string>& args) { return test::tmuxCli(args).value_or("<failed>"); }
  std::string workers() const { return home_.stateRoot() + "/workers"; }
};

TEST_F(TmuxOpsTest, CaptureOfALocalPane) {
  paneRow("w-1002:main.0", 1002);
  paneRow("w-9999:main.0", 9999);  // a pane whose session is not running
  EXPECT_EQ(capture("{}"), Json({{"error", "pane_id required"}}));
  EXPECT_EQ(capture(R"({"pane_id":7})"), Json({{"error", "pane_id required"}}));
  EXPECT_EQ(capture(R"({"pane_id":"w-9999"})"), Json({{"output", "\n"}, {"pane_id", "w-9999"}}));

  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main", "seq 1 300; exec cat"}));
  ASSERT_TRUE(test::eventually([&] {
    return tmux({"capture-pane", "-p", "-t", "w-1002:main.0"}).find("300") != std::string::npos;
  }));
  // The capture starts N lines above the first visible one.
  const int firstVisible = std::stoi(tmux({"display-message", "-p", "-t", "w-1002:main.0", "#{history_size}"})) + 1;
  auto from = [](int first) {
    std::string s;
    for (int i = first; i <= 300; ++i) s += std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    std::string lines;
    int above;
  };
  const std::vector<Case> cases = {{"0", 100}, {"-1", 100}, {"\"x\"", 100}, {"null", 100},
                                   {"2.7", 2},  {"150", 150}};
  for (const auto& c : cases) {
    Json reply = capture(R"({"pane_id":"w-1002","lines":)" + c.lines + "}");
    EXPECT_EQ(reply, Json({{"output", from(firstVisible - c.above)}, {"pane_id", "w-1002"}})) << c.lines;
  }
}

TEST_F(TmuxOpsTest, CaptureFromThePaneMachine) {
  test::FakePeer peer;
  peer.reply("/api/tmux/capture", 200, R"({"output":"remote screen"})");
  run("INSERT INTO machines (id, machine_key, url, token) VALUES (1, 'm1', ?, 'tok-1')", {peer.url("/")});
  paneRow("w-1002:main.0", 1002, peer.url(), 1, int64_t{1});
  // Same peer, but the pane's machine has another url: its token stays home.
  run("INSERT INTO machines (id, machine_key, url, token) VALUES (2, 'm2', 'http://elsewhere', 'tok-2')");
  paneRow("w-1003:main.0", 1003, peer.url(), 1, int64_t{2});

  EXPECT_EQ(capture(R"({"pane_id":"w-1002"})"), Json({{"output", "remote screen"}, {"pane_id", "w-1002"}}));
  auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/tmux/capture");
  EXPECT_EQ(calls[0].bearer, "tok-1");
  EXPECT_EQ(parseJSON(calls[0].body).value_or(Json()), Json({{"pane_id", "w-1002"}, {"lines", 100}}));

  EXPECT_EQ(capture(R"({"pane_id":"w-1003:main.0","lines":5})"),
            Json({{"output", "remote screen"}, {"pane_id", "w-1003"}}));
  EXPECT_EQ(peer.calls().back().bearer, "");

  // An unreachable machine: the screen is read here.
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1004", "-n", "main", "echo local-screen; exec cat"}));
  ASSERT_TRUE(test::eventually([&] {
    return tmux({"capture-pane", "-p", "-t", "w-1004:main.0"}).find("local-screen") != std::string::npos;
  }));
  paneRow("w-1004:main.0", 1004, "http://127.0.0.1:1");
  EXPECT_EQ(capture(R"({"pane_id":"w-1004"})"), Json({{"output", "local-screen\n"}, {"pane_id", "w-1004"}}));
}

TEST_F(TmuxOpsTest, WindowsOfAPaneAndItsShell) {
  paneRow("w-1002:main.0", 1002);
  paneRow("w-404:main.0", 404);  // a pane whose session is gone
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  // A listing makes nothing: until the shell terminal makes the companion, it has no windows.
  EXPECT_EQ(json("GET", "/api/tmux/windows?session=w-1002-sh"), Json::parse(R"({"windows":[]})"));
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-1002-sh"}));
  EXPECT_EQ(tmux({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main");
  ensureShellSession("w-1002");
  Json listed = json("GET", "/api/tmux/windows?session=w-1002-sh");
  EXPECT_EQ(listed, Json::parse(R"({"windows":[{"active":false,"index":"0","name":"main"},
                                               {"active":true,"index":"1","name":"shell"}]})"))
      << listed;
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=w-1002-sh:", "#{session_group}"}), "w-1002");
  const std::string folder = std::filesystem::canonical(workers() + "/w-1002").string();

  EXPECT_EQ(json("POST", "/api/tmux/windows", R"({"session":"w-1002-sh","name":"n"})"),
            Json({{"success", true}}));
  // tmux reads the path from the pane's process, which may not have moved there yet.
  EXPECT_TRUE(test::eventually([&] {
    return tmux({"display-message", "-p", "-t", "=w-1002:n.0", "#{pane_current_path}"}) == folder;
  })) << tmux({"display-message", "-p", "-t", "=w-1002:n.0", "#{pane_current_path}"});

  // A name beginning with "-" is refused (WindowNamesAreNeverFormatsOrOptions); others are kept.
  EXPECT_EQ(json("PATCH", "/api/tmux/windows", R"({"session":"w-1002","index":"2","name":"x y"})"),
            Json({{"success", true}}));
  EXPECT_EQ(tmux({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main\nshell\nx y");

  EXPECT_EQ(json("PUT", "/api/tmux/windows", R"({"session":"w-1002","index":"0"})"), Json({{"success", true}}));
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=w-1002:", "#{window_index}"}), "0");
  EXPECT_EQ(json("DELETE", "/api/tmux/windows", R"({"session":"w-1002","index":"2"})"), Json({{"success", true}}));
  EXPECT_EQ(tmux({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main\nshell");

  // tmux failures of the changing operations answer 500; the listing answers an empty list.
  EXPECT_EQ(request("PUT", "/api/tmux/windows", R"({"session":"w-1002","index":"9"})").status, 500);
  EXPECT_EQ(request("DELETE", "/api/tmux/windows", R"({"session":"w-404","index":"0"})").status, 500);
  EXPECT_EQ(json("GET", "/api/tmux/windows?session=w-404"), Json({{"windows", Json::array()}}));
}

TEST_F(TmuxOpsTest, WindowsRefusals) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/tmux/windows", "", 400, "session required"},
      {"POST", "/api/tmux/windows", R"({"name":"n"})", 400, "session required"},
      {"PUT", "/api/tmux/windows", R"({"session":"w-1002"})", 400, "session, index required"},
      {"DELETE", "/api/tmux/windows", R"({"index":"1"})", 400, "session, index required"},
      {"PATCH", "/api/tmux/windows", R"({"session":"w-1002","index":"1"})", 400,
       "session, index, name required"},
      {"GET", "/api/tmux/windows?session=..%2F..%2Fx-sh", "", 400, "invalid session"},
      {"POST", "/api/tmux/windows", R"({"session":"../../x-sh"})", 400, "invalid session"},
      {"POST", "/api/tmux/windows", R"({"session":"a\\b"})", 400, "invalid session"},
      {"PUT", "/api/tmux/windows", R"({"session":"w-1002:1","index":"0"})", 400, "invalid session"},
      {"PATCH", "/api/tmux/windows", R"({"session":"-t","index":"0","name":"n"})", 400, "invalid session"},
      {"DELETE", "/api/tmux/windows", R"({"session":"w.1","index":"0"})", 400, "invalid session"},
      {"GET", "/api/tmux/windows?session=w%0A1", "", 400, "invalid session"},
      {"OPTIONS", "/api/tmux/windows", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, toJSON(Json{{"detail", c.detail}}) + "\n") << c.method << " " << c.target;
  }
  test::TestRequest head;
  head.method = "HEAD";
  head.target = "/api/tmux/windows?session=w-1002";
  EXPECT_EQ(test::httpRequest(server_->url(head.target), head).status, 405);
  // Nothing was made: no server, no folder outside the workers folder.
  EXPECT_FALSE(test::tmuxCli({"list-sessions"}));
  EXPECT_FALSE(fileExists(home_.stateRoot() + "/../x"));
  EXPECT_FALSE(fileExists(home_.stateRoot() + "/x"));
}

// The tmux server may hold the user's own sessions beside the panes: the screen of none of them
// is read, and none of their windows is listed, made, selected, renamed or closed.
TEST_F(TmuxOpsTest, SessionsThatAreNotPanesAreRefused) {
  paneRow("w-1002:main.0", 1002);
  for (const char* s : {"mywork", "w-1002", "w-77"}) {
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", s, "-n", "main", "echo screen-of-" + std::string(s) + "; exec cat"}));
  }
  ASSERT_TRUE(test::eventually([&] {
    return tmux({"capture-pane", "-p", "-t", "=mywork:main.0"}).find("screen-of-mywork") != std::string::npos &&
           tmux({"capture-pane", "-p", "-t", "=w-1002:main.0"}).find("screen-of-w-1002") != std::string::npos;
  }));
  // A pane of this server is still read, also when named by its window alone.
  EXPECT_NE(capture(R"({"pane_id":"w-1002"})").value("output", "").find("screen-of-w-1002"), std::string::npos);
  EXPECT_NE(capture(R"({"pane_id":"w-1002:main"})").value("output", "").find("screen-of-w-1002"), std::string::npos);

  // Another session, a session named like a pane without a row, tmux ids, offsets and patterns.
  for (const std::string id : {"mywork", "mywork:0", "mywork:main.0", "w-77", "w-1002x", "w-100", "w-1002:@1",
                               "w-1002:%0", "w-1002:+1", "w-1002:!", "w-1002:{end}", "w-1002:main.%0",
                               "w-1002:main.0.1", "w-1002:mywork:0", "w-1002:*", "=mywork:0", ":0"}) {
    auto r = request("POST", "/api/tmux/capture", toJSON(Json{{"pane_id", id}}));
    EXPECT_EQ(r.status, 400) << id << " -> " << r.body;
    EXPECT_EQ(r.body.find("screen-of"), std::string::npos) << id;
    EXPECT_NE(getString(parseJSON(r.body).value_or(Json()), "detail").find("not a pane of this server"), std::string::npos)
        << id << " -> " << r.body;
  }

  const std::string before = tmux({"list-windows", "-a", "-F", "#{session_name}:#{window_index}:#{window_name}"});
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/tmux/windows?session=mywork", ""},
      {"GET", "/api/tmux/windows?session=mywork-sh", ""},
      {"POST", "/api/tmux/windows", R"({"session":"mywork","name":"n"})"},
      {"POST", "/api/tmux/windows", R"({"session":"w-77-sh","name":"n"})"},
      {"PUT", "/api/tmux/windows", R"({"session":"mywork","index":"0"})"},
      {"PATCH", "/api/tmux/windows", R"({"session":"mywork","index":"0","name":"renamed"})"},
      {"DELETE", "/api/tmux/windows", R"({"session":"mywork","index":"0"})"},
      {"DELETE", "/api/tmux/windows", R"({"session":"w-77","index":"0"})"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
  }
  EXPECT_EQ(tmux({"list-windows", "-a", "-F", "#{session_name}:#{window_index}:#{window_name}"}), before);
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=mywork-sh"}));
  EXPECT_FALSE(fileExists(workers() + "/mywork"));
}

// A window name from a request is handed to tmux as a name only: tmux would run "#(...)" (in
// the tmux server, outside any pane) and take a leading "-" as an option.
TEST_F(TmuxOpsTest, WindowNamesAreNeverFormatsOrOptions) {
  paneRow("w-1002:main.0", 1002);
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  const std::string marker = home_.root() + "/PWN-FMT";
  const std::string before = tmux({"list-windows", "-a", "-F", "#{session_name}:#{window_index}:#{window_name}"});
  const std::vector<std::string> names = {"#(touch " + marker + ")#{pane_pid}", "#{pane_pid}", "a#b", "-d", "-",
                                          "x\x1b[2J"};
  for (const std::string& name : names) {
    for (const char* method : {"PATCH", "POST"}) {
      const Json body = {{"session", "w-1002"}, {"index", "0"}, {"name", name}};
      auto r = request(method, "/api/tmux/windows", toJSON(body));
      EXPECT_EQ(r.status, 400) << method << " " << quoteQ(name) << " -> " << r.body;
      EXPECT_TRUE(getString(parseJSON(r.body).value_or(Json()), "detail").starts_with("name ")) << r.body;
    }
  }
  EXPECT_EQ(tmux({"list-windows", "-a", "-F", "#{session_name}:#{window_index}:#{window_name}"}), before);
  EXPECT_FALSE(fileExists(marker));
  // A plain name is taken as it is.
  EXPECT_EQ(json("PATCH", "/api/tmux/windows", R"J({"session":"w-1002","index":"0","name":"build (2)"})J"),
            Json({{"success", true}}));
  EXPECT_EQ(tmux({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "build (2)");
}

TEST_F(TmuxOpsTest, TermdStatus) {
  paneRow("w-1002:main.0", 1002);
  EXPECT_EQ(json("GET", "/api/tmux/termd/status/w-1002"),
            Json({{"pane_id", "w-1002:main.0"}, {"port", 1002}, {"status", "stopped"}}));
  for (const char* path : {"/api/tmux/termd/status", "/api/tmux/termd/status/w-404"}) {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"detail\":\"pane_id not found\"}\n") << path;
  }
}

TEST_F(TmuxOpsTest, ClearAsksEachMachineOnce) {
  EXPECT_EQ(json("POST", "/api/tmux/clear"),
            Json::parse(R"({"message":"No remote sessions to clear","results":[],"success":true})"));

  test::FakePeer good, bad, idle;
  good.reply("/api/run_shell", 200, R"({"success":true,"stdout":"","stderr":"","code":0})");
  bad.reply("/api/run_shell", 500, "internal error");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  paneRow("w-1002:main.0", 1002);  // this machine
  run("INSERT INTO machines (id, machine_key, url, token) VALUES (1, 'm1', ?, 'tok-good')", {good.url()});
  paneRow("w-1003:main.0", 1003, good.url(), 1, int64_t{1});
  paneRow("w-1004:main.0", 1004, good.url());
  paneRow("w-1005:main.0", 1005, bad.url());
  paneRow("w-1006:main.0", 1006, idle.url(), 0);  // not in use

  EXPECT_EQ(json("POST", "/api/tmux/clear"),
            Json::parse(R"({"message":"Some sessions were not cleared","results":[
                {"node_url":")" + good.url() + R"(","success":true},
                {"error":"exit 0: ","node_url":")" + bad.url() + R"(","success":false}],
                "success":false})"));
  ASSERT_EQ(good.calls().size(), 1u);
  EXPECT_EQ(good.calls()[0].bearer, "tok-good");
  EXPECT_EQ(parseJSON(good.calls()[0].body).value_or(Json()), Json({{"cmd", "tmux kill-server"}}));
  ASSERT_EQ(bad.calls().size(), 1u);
  EXPECT_EQ(bad.calls()[0].bearer, "");
  EXPECT_TRUE(idle.calls().empty());
  EXPECT_TRUE(test::tmuxCli({"has-session", "-t", "=w-1002"}));

  run("UPDATE agent_config SET active=0 WHERE pane_id='w-1005:main.0'");
  EXPECT_EQ(json("GET", "/api/tmux/clear"),
            Json::parse(R"({"message":"All sessions cleared","results":[
                {"node_url":")" + good.url() + R"(","success":true}],"success":true})"));
}

}  // namespace
}  // namespace zanu
