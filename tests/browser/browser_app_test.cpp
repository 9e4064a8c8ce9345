// The browser application in a real browser against the real binary: the token prompt, the
// pane list kept live by the hub, a prompt seen on a pane's terminal, a provider added and
// tested against a fake upstream, and the reconnecting notice across a server restart.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

bool browserReady(const std::string& dir) {
  if (!fileExists("/usr/bin/chromium")) return false;
  if (!fileExists(dir + "/node_modules/playwright-core")) {
    auto ci = runProcess({"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"},
                         {.timeout = std::chrono::minutes(5), .cwd = dir, .mergeStderr = true});
    EXPECT_TRUE(ci.ok()) << ci.out << ci.error;
    return ci.ok();
  }
  return true;
}

TEST(BrowserApp, TokenPanesPromptProviderAndReconnect) {
  const std::string dir = std::string(sourceRootPath()) + "/tests/browser";
  if (!fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  ASSERT_TRUE(browserReady(dir));
  char tmpl[] = "/tmp/zanu-browser-app-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ProcessOptions tmuxEnv;
  tmuxEnv.env["TMUX_TMPDIR"] = home + "/.tmux-tmp";
  FakeUpstream upstream;
  upstream.script({FakeUpstream::json(200, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})")});
  {
    const int port = freeLoopbackPort();
    auto server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();
    auto cfg = parseJSON(readFile(home + "/zanu-ai/global.json").value_or(""));
    ASSERT_TRUE(cfg.has_value());
    const std::string token = (*cfg)["api_token"];
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    std::mutex mu;
    std::string out;
    std::atomic<bool> done{false};
    ProcessResult run;
    std::thread browser([&] {
      ProcessOptions o{.timeout = std::chrono::minutes(5), .cwd = dir, .mergeStderr = true};
      o.onOutput = [&](int, std::string_view bytes) {
        std::lock_guard lock(mu);
        out.append(bytes);
      };
      run = runProcess({"node", dir + "/app.mjs", base, token, home + "/chromium-profile", upstream.url()}, o);
      done = true;
    });
    auto saw = [&](const char* word) {
      std::lock_guard lock(mu);
      return out.find(word) != std::string::npos;
    };
    // The script asks for the server to stop, shows the notice, then waits for it to return.
    bool stopped = eventually([&] { return saw("STOP-SERVER") || done; }, std::chrono::minutes(4));
    if (stopped && saw("STOP-SERVER")) {
      server->signal(SIGTERM);
      server->wait();
      ASSERT_TRUE(eventually([&] { return saw("BANNER-SHOWN") || done; }, std::chrono::minutes(1)));
      if (saw("BANNER-SHOWN")) {
        server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)});
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();
      }
    }
    browser.join();
    std::lock_guard lock(mu);
    EXPECT_TRUE(run.ok()) << out << run.error << "\n" << server->stderrText();
    for (const char* step : {"token prompt shown", "hub brought", "prompt answered on the terminal", "deleted ",
                             "provider test: ", "reconnected; hub brought"}) {
      EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    }
    // The connection test reached the fake with the provider's key.
    bool tested = false;
    for (const auto& r : upstream.requests()) {
      if (r.path == "/v1/models" && r.headers.get("Authorization") == "Bearer sk-test-key") tested = true;
    }
    EXPECT_TRUE(tested);
  }
  runProcess({"tmux", "kill-server"}, tmuxEnv);
  runProcess({"rm", "-rf", home});
}

}  // namespace
}  // namespace zanu::test
