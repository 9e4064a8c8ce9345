// A built-in agent's turns as the page tells them when they are read again, in a real browser
// against the real binary and a fake model provider: a cancelled turn reads cancelled in Chat
// and in the pane view, after switching and after a reload, whether it began in Chat or in the
// pane; an empty reply's reason stands beside its question, in sight at phone width and after
// a reload; History names no turn after a model that did not serve it; the English page's History
// and pane view hold no Chinese text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"

namespace zanu::test {
namespace {

class BrowserTurns : public BrowserTest {
 protected:
  // Runs app_turns.mjs's part at the width against the server, its provider at upstream_.
  void runPart(const std::string& part, int width, std::initializer_list<const char*> steps) {
    AppServer server;
    std::string log;
    ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server, log)) << log;
    auto r = runScript(server, "app_turns.mjs", {upstream_.url(), part, std::to_string(width)});
    upstream_.release();
    std::string asked;
    for (const auto& req : upstream_.requests()) asked += req.json().value("model", "") + " ";
    expectSteps(r, "models asked: " + asked + "\n" + server.log(), steps);
    RecordProperty("steps", r.out);
  }
  FakeUpstream upstream_;
};

class BrowserTurnsAtWidth : public BrowserTurns, public ::testing::WithParamInterface<int> {};

TEST_P(BrowserTurnsAtWidth, ACancelStaysCancelledWhereverItIsReadAgain) {
  upstream_.script({hungReply()});
  runPart("cancel", GetParam(),
          {"chat: the turn started in chat reads cancelled", "pane: the turn typed in the pane reads cancelled",
           "read again after switch: both turns cancelled in chat and in the pane view",
           "read again after reload: both turns cancelled in chat and in the pane view"});
}

TEST_P(BrowserTurnsAtWidth, AnEmptyReplysReasonStandsBesideItsQuestion) {
  upstream_.script({sayingReply({})});
  runPart("empty", GetParam(), {"chat at ", "chat after a reload at ", "pane at "});
}

INSTANTIATE_TEST_SUITE_P(Widths, BrowserTurnsAtWidth, ::testing::Values(1440, 390),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

TEST_F(BrowserTurns, HistoryNamesNoTurnAfterAModelThatDidNotServeIt) {
  upstream_.script({sayingReply({"Answer from the fake"})});
  runPart("model", 1440, {"history: no turn named after a model that did not serve it: "});
}

TEST_F(BrowserTurns, TheEnglishPagesHistoryAndPaneViewHoldNoChinese) {
  upstream_.script({hungReply(), sayingReply({}), sayingReply({"Answer from the fake"}), sayingReply({})});
  runPart("english", 390, {"history in English: ", "pane view in English: "});
}

}  // namespace
}  // namespace zanu::test
