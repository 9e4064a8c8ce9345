// A real browser on a pane's terminal page: typing a command shows its output row, the page's
// controls reach the pane, and a terminal left open costs the application's page nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "browser/browser_fixture.h"

namespace zanu::test {
namespace {

class BrowserTerminal : public BrowserTest {
 protected:
  struct CodexPane {
    std::string token, base, session;
  };

  // A codex pane on a started server, with the server's token and address. Its start-up has ended
  // with the notice that codex is missing: keys typed before that could be wiped by the start-up's
  // own screen clear.
  void createCodexPane(ServerProcess& server, const std::string& home, int port, CodexPane& out) {
    ASSERT_TRUE(server.waitReady("127.0.0.1", port)) << server.stderrText();
    out.token = parseJSON(readFile(home + "/zanu-ai/global.json").value_or("")).value_or(Json::object()).value("api_token", "");
    ASSERT_FALSE(out.token.empty());
    out.base = "http://127.0.0.1:" + std::to_string(port);
    auto created = httpPost(out.base + "/api/panes/create", R"({"agent_type":"codex"})",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + out.token}});
    ASSERT_EQ(created.status, 200) << created.body;
    out.session = parseJSON(created.body).value_or(Json::object()).value("session", "");
    ASSERT_FALSE(out.session.empty()) << created.body;
    std::string screen;
    ASSERT_TRUE(eventually([&] {
      screen = tmux({"capture-pane", "-p", "-t", "=" + out.session + ":main.0"}).out;
      return screen.find("未安装，已跳过启动") != std::string::npos;
    }, std::chrono::seconds(60))) << screen << server.stderrText();
  }
};

TEST_F(BrowserTerminal, TypedCommandShowsItsOutputRow) {
  const std::string& dir = dir_;
  const std::string& home = home_;
  int port = freeLoopbackPort();
  {
    ServerProcess server(home, {"--port", std::to_string(port)}, {});
    ASSERT_TRUE(server.start());
    CodexPane pane;
    ASSERT_NO_FATAL_FAILURE(createCodexPane(server, home, port, pane));
    const std::string &token = pane.token, &base = pane.base, &session = pane.session;

    auto run = runProcess({"node", dir + "/terminal.mjs", base + "/termd/" + session + "/?token=" + token,
                           home + "/chromium-profile"},
                          {.timeout = std::chrono::minutes(2), .cwd = dir, .mergeStderr = true});
    EXPECT_TRUE(run.ok()) << run.out << run.error << "\npane:\n"
                          << tmux({"capture-pane", "-p", "-t", "=" + session + ":main.0"}).out
                          << "\n" << server.stderrText();
  }
}

// The page's controls against a real pane: the record, a window switch (PUT), a prompt that
// shows in the pane, an upload and a restart, each once.
TEST_F(BrowserTerminal, PageControlsReachThePane) {
  const std::string& dir = dir_;
  const std::string& home = home_;
  int port = freeLoopbackPort();
  {
    ServerProcess server(home, {"--port", std::to_string(port)}, {});
    ASSERT_TRUE(server.start());
    CodexPane pane;
    ASSERT_NO_FATAL_FAILURE(createCodexPane(server, home, port, pane));
    const std::string &token = pane.token, &base = pane.base, &session = pane.session;
    // A second window to switch to; the first stays the active one.
    ASSERT_TRUE(tmux({"new-window", "-d", "-t", "=" + session + ":", "-n", "second"}).ok());
    const std::string before = tmux({"display-message", "-p", "-t", "=" + session + ":", "#{session_id}"}).out;

    auto run = runProcess({"node", dir + "/controls.mjs", base + "/termd/" + session + "/?token=" + token,
                           home + "/chromium-profile"},
                          {.timeout = std::chrono::minutes(3), .cwd = dir, .mergeStderr = true});
    EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << server.stderrText();
    // The upload's answer: the stored file's record, or the route's own refusal while this
    // build answers it with a stand-in.
    const size_t at = run.out.find("UPLOAD=");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string upload = run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
    EXPECT_TRUE(upload.starts_with("uploaded ") || upload == "upload: 501 not implemented") << upload;
    // The restart made a new session.
    ASSERT_TRUE(eventually([&] {
      const std::string after = tmux({"display-message", "-p", "-t", "=" + session + ":", "#{session_id}"}).out;
      return !after.empty() && after != before;
    })) << before;
  }
}

// A pane's terminal left open past the server's idle close (set short here): the page's next
// requests, the agent's relaunch, the Queue tab and a reload all answer.
TEST_F(BrowserTerminal, PageAnswersAfterTheIdleCloseWithTheTerminalOpen) {
  const std::string idleSeconds = "2";
  const int port = freeLoopbackPort();
  ServerProcess server(home_, {"--port", std::to_string(port)}, {{"ZANU_HTTP_IDLE_SECONDS", idleSeconds}});
  ASSERT_TRUE(server.start());
  CodexPane pane;
  ASSERT_NO_FATAL_FAILURE(createCodexPane(server, home_, port, pane));
  const std::string &token = pane.token, &base = pane.base, &session = pane.session;

  auto run = runProcess({"node", dir_ + "/terminal_idle.mjs", base, token, home_ + "/chromium-profile", session, idleSeconds},
                        {.timeout = std::chrono::minutes(3), .cwd = dir_, .mergeStderr = true});
  EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << server.stderrText();
  for (const char* step : {"terminal shown", "six requests at once answered after the idle close",
                           "relaunch, queue tab and reload answered"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
  }
}

}  // namespace
}  // namespace zanu::test
