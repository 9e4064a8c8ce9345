// The server's texts and figures as the page tells them, in a real browser against the real
// binary and a fake model provider, at desktop and phone width: History's breakdown of a
// built-in agent's requests counts their system prompt and tools, its advice follows, and a
// cancelled turn is not told as answered; the English page holds no Chinese with the seeded
// panes, a queued chat message, the audit off, a failed WeChat login and a built-in agent's
// terminal shown.
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

class BrowserTexts : public BrowserTest, public ::testing::WithParamInterface<int> {
 protected:
  // Runs app_texts.mjs's part at the test's width; the WeChat service's address is a closed
  // port, so a login cannot get its QR code.
  void runPart(const std::string& part, std::initializer_list<const char*> steps) {
    AppServer server;
    std::string log;
    const std::map<std::string, std::string> env{{"ZANU_WECHAT_API", "http://127.0.0.1:" + std::to_string(freeLoopbackPort())}};
    ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server, log, env)) << log;
    auto r = runScript(server, "app_texts.mjs", {upstream_.url(), part, std::to_string(GetParam())});
    upstream_.release();
    expectSteps(r, server.log(), steps);
    RecordProperty("steps", r.out);
  }
  FakeUpstream upstream_;
};

TEST_P(BrowserTexts, HistoryCountsTheBuiltInAgentsSystemPromptAndTools) {
  upstream_.script({hungReply(), sayingReply({"Answer from the fake"})});
  runPart("history", {"history breakdown at ", "cancelled turn at "});
}

TEST_P(BrowserTexts, TheEnglishPageHoldsNoChineseFromTheServer) {
  upstream_.script({hungReply()});
  runPart("english", {"chat at ", "audit overview at ", "wechat login at ", "pane lists and pickers at ", "terminal at "});
}

INSTANTIATE_TEST_SUITE_P(Widths, BrowserTexts, ::testing::Values(1440, 390),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace zanu::test
