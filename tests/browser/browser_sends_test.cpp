// What the pane view and Chat say about what the server did, in a real browser against the real
// binary, at desk and phone width: a prompt left with "Stop waiting" still reports how it ended
// (delivered, or given up with what to do, the prompt kept in the box); a prompt the agent's
// screen never took says so in the user's words; Relaunch says what it typed and asks first when
// an agent would take the line as a prompt, without moving the buttons; Clear asks first.
#include <gtest/gtest.h>

#include <map>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"

namespace zanu::test {
namespace {

class BrowserSends : public BrowserTest {};

// The server with its readiness wait short; the page script puts a stand-in "claude" first on
// its PATH.
class SendsRun : public PageScriptRun {
 public:
  SendsRun(const std::string& dir, const std::string& home)
      : PageScriptRun(dir, home, "app_sends.mjs", {{"ZANU_SEND_READY_WAIT", "3s"}}) {}
};

TEST_F(BrowserSends, LeftSendsReportHowTheyEnded) {
  SendsRun sends(dir_, home_);
  std::string log;
  auto run = sends.run("sends", log);
  expectSteps(run, log, {"left, then given up at 1440: said with what to do, prompt kept",
                         "left, then delivered at 1440: said, prompt cleared",
                         "not ready at 1440: said in the user's words, terminal shown",
                         "left, then given up at 390: said with what to do, prompt kept",
                         "left, then delivered at 390: said, prompt cleared",
                         "not ready at 390: said in the user's words, terminal shown"});
  // The server did give up on the prompts the page reported as given up.
  EXPECT_NE(log.find("ready-wait-timeout"), std::string::npos) << log;
}

TEST_F(BrowserSends, LeftSendSurvivesAReload) {
  SendsRun sends(dir_, home_);
  std::string log;
  auto run = sends.run("left-reload", log);
  expectSteps(run, log, {"left, then reloaded at 1440: prompt kept, end not known, terminal at hand",
                         "left, then reloaded at 1440: dismissed for good",
                         "left, then reloaded at 390: prompt kept, end not known, terminal at hand",
                         "left, then reloaded at 390: dismissed for good"});
}

TEST_F(BrowserSends, RelaunchSaysWhatItTyped) {
  SendsRun sends(dir_, home_);
  std::string log;
  auto run = sends.run("relaunch", log);
  expectSteps(run, log, {"relaunch into a running agent at 1440: asked first, refusal types nothing",
                         "relaunch into a running agent at 1440: the line and that it is a prompt said, Delete stayed",
                         "relaunch at a shell at 1440: the line said, not asked",
                         "relaunch into a running agent at 390: asked first, refusal types nothing",
                         "relaunch into a running agent at 390: the line and that it is a prompt said, Delete stayed",
                         "relaunch at a shell at 390: the line said, not asked"});
}

TEST_F(BrowserSends, ClearAsksFirst) {
  SendsRun sends(dir_, home_);
  std::string log;
  auto run = sends.run("clear", log);
  expectSteps(run, log, {"clear at 1440 in en: asked naming the agent, refusal kept the conversation",
                         "clear at 1440 in en: confirmed, conversation cleared",
                         "clear at 390 in zh: asked naming the agent, refusal kept the conversation",
                         "clear at 390 in zh: confirmed, conversation cleared"});
}

}  // namespace
}  // namespace zanu::test
