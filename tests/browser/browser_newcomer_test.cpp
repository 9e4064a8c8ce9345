// The browser application as a newcomer meets it, in a real browser against the real binary:
// sends to agents that cannot come fail at once with the reason shown; sends that wait leave the
// rest of the page (and other tabs) free; a finished turn reads "completed" with its answer;
// a phone-sized window; keyboard-only use; views that explain their state instead of alarming;
// forms that check required fields before any route is called; the header's language kept.
#include <gtest/gtest.h>

#include <map>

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

// Interception off, as the user may have it: the System view says so instead of failing. The
// page script puts a stand-in "claude" first on the server's PATH once the not-installed case is
// done (see app_newcomer.mjs).
class NewcomerRun : public PageScriptRun {
 public:
  NewcomerRun(const std::string& dir, const std::string& home) : PageScriptRun(dir, home, "app_newcomer.mjs") {}
};

TEST_F(BrowserNewcomer, SendsViewsLayoutAndKeyboard) {
  NewcomerRun newcomer(dir_, home_);
  std::string log;
  auto run = newcomer.run("main", log);
  EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << log;
  for (const char* step : {"no token: asked, not refused", "language kept across a reload", "not installed: reason shown",
                           "not running: reason shown", "slow sends wait; providers loaded and a second tab opened",
                           "phone width: no sideways scroll",
                           "keyboard: pane opened, prompt sent, provider added, form closed with Esc",
                           "system: no red error", "audit off: says how to turn it on",
                           "telegram without token refused before any route"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
  }
}

// A finished turn of the built-in agent reads "completed" in History, with its answer.
TEST_F(BrowserNewcomer, FinishedTurnReadsCompleted) {
  NewcomerRun newcomer(dir_, home_);
  std::string log;
  auto run = newcomer.run("history", log);
  EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << log;
  EXPECT_NE(run.out.find("finished turn completed with its answer"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zanu::test
