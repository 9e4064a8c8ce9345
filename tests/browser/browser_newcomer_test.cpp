// The browser application as a newcomer meets it, in a real browser against the real binary:
// sends to agents that cannot come fail at once with the reason shown; sends that wait leave the
// rest of the page (and other tabs) free; a finished turn reads "completed" with its answer;
// a phone-sized window; keyboard-only use; views that explain their state instead of alarming;
// forms that check required fields before any route is called; the header's language kept.
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "browser/browser_fixture.h"

namespace zanu::test {
namespace {

class BrowserNewcomer : public BrowserTest {};

TEST_F(BrowserNewcomer, SendsViewsLayoutAndKeyboard) {
  const std::string& dir = dir_;
  const std::string& home = home_;
  FakeUpstream upstream;
  FakeTurn turn;
  turn.model = "claude-sonnet-4-6";
  turn.text = {"Hello from ", "the fake upstream"};
  turn.usage = FakeUsage{.prompt = 1200, .completion = 80, .cached = 0};
  upstream.script({FakeUpstream::turnReply(turn)});

  // A stand-in "claude": it answers --version; in a pane it either sleeps (an agent that never
  // becomes ready: a send waits) or ends at once (a shell prompt takes its place), as the file
  // "mode" next to it says when the pane starts.
  const std::string bin = home + "/fake-bin";
  ASSERT_TRUE(mkdirAll(bin, 0755));
  ASSERT_TRUE(writeFileAtomic(bin + "/claude",
                              "#!/bin/sh\n"
                              "case \"$1\" in --version|-v) echo '2.0.0 (fake)'; exit 0;; esac\n"
                              "if [ \"$(cat \"$(dirname \"$0\")/mode\" 2>/dev/null)\" = exit ]; then echo 'fake claude ended'; exit 0; fi\n"
                              "exec sleep 100000\n",
                              0755));
  ::chmod((bin + "/claude").c_str(), 0755);
  ASSERT_TRUE(writeFileAtomic(bin + "/mode", "sleep\n"));

  const int port = freeLoopbackPort();
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env{{"PORT", std::to_string(port)},
                                               {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                               {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
  ServerProcess server(home, {"--port", std::to_string(port)}, env);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitReady("127.0.0.1", port)) << server.stderrText();
  auto cfg = parseJSON(readFile(home + "/zanu-ai/global.json").value_or(""));
  ASSERT_TRUE(cfg.has_value());
  const std::string token = (*cfg)["api_token"];
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto run = runProcess({"node", dir + "/app_newcomer.mjs", base, token, home + "/chromium-profile", upstream.url(), bin + "/mode"},
                        {.timeout = std::chrono::minutes(6), .cwd = dir, .mergeStderr = true});
  EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << server.stderrText();
  for (const char* step : {"no token: asked, not refused", "language kept across a reload", "not installed: reason shown",
                           "not running: reason shown", "slow sends wait; providers loaded and a second tab opened",
                           "finished turn completed with its answer", "phone width: no sideways scroll",
                           "keyboard: pane opened, prompt sent, provider added, form closed with Esc",
                           "system: no red error", "audit off: says how to turn it on",
                           "telegram without token refused before any route"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
  }
}

}  // namespace
}  // namespace zanu::test
