// The page in its own language and in order, in a real browser against the real binary and a
// fake model provider, at desk and phone width: the English page's History (of an agent with a
// cancelled turn) and System view hold no Chinese text anywhere; Chat opens a long conversation
// at its latest turn with the message box in sight, follows a streaming reply, and tells a cancel
// once; after Restart only notes that are still true show, a plain "Sent." fades and does not
// follow pane switches, and Delete keeps its place while Restart works; the first steps count a
// seeded provider as added once it has answered, not before; the pane list follows a built-in
// agent's turn while another pane is open.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"

namespace zanu::test {
namespace {

class BrowserOrder : public BrowserTest, public ::testing::WithParamInterface<int> {
 protected:
  // Runs app_order.mjs's part at the width against the server (its readiness wait short), its
  // provider at upstream_, stand-in agent programs first on its PATH.
  void runPart(const std::string& part, std::initializer_list<const char*> steps,
               std::map<std::string, std::string> env = {}) {
    AppServer server;
    std::string log;
    const std::string bin = home_ + "/fake-bin";
    env.emplace("ZANU_SEND_READY_WAIT", "3s");
    ASSERT_TRUE(startAppServer(home_, bin, server, log, env)) << log;
    auto r = runScript(server, "app_order.mjs", {upstream_.url(), bin, part, std::to_string(GetParam())});
    upstream_.release();
    expectSteps(r, server.log(), steps);
    RecordProperty("steps", r.out);
  }
  FakeUpstream upstream_;
};

TEST_P(BrowserOrder, TheEnglishPageHoldsNoChineseInHistoryOrSystem) {
  upstream_.script({hungReply(), sayingReply({"Fine."})});
  runPart("english", {"history of a cancelled turn in English: ", "installed skills in English: ",
                      "the Chinese page keeps the server's words"});
}

TEST_P(BrowserOrder, ChatOpensAtItsLatestTurnAndTellsACancelOnce) {
  std::vector<FakeReply> replies;
  for (int i = 1; i <= 9; ++i) {
    replies.push_back(sayingReply({"Answer " + std::to_string(i) + ":\n", "first line\nsecond line\n", "third line\nfourth line"}));
  }
  replies.push_back(hungReply());
  std::vector<std::string> streamed;
  for (int i = 1; i <= 14; ++i) streamed.push_back("streamed line " + std::to_string(i) + "\n");
  replies.push_back(sayingReply(streamed, std::chrono::milliseconds(150)));
  upstream_.script(std::move(replies));
  runPart("chat", {"chat opens at its latest turn: ", "a cancel told once", "a streaming reply followed: "});
}

TEST_P(BrowserOrder, NotesSayWhatIsTrueNowAndButtonsKeepTheirPlace) {
  runPart("notes", {"restart: Delete kept its place while Restart worked", "restart: only true notes show",
                    "Restarted. faded", "Sent. faded and stayed with its pane", "queue: ",
                    "first steps: the seeded provider not counted as added"});
}

// The seeded provider's endpoint is the fake upstream: on a fresh install it answers.
TEST_P(BrowserOrder, TheFirstStepsCountASeededProviderThatAnswered) {
  upstream_.script({sayingReply({"Hello there."})});
  runPart("answered", {"first steps: the seeded provider that answered counted as added"},
          {{"ZANU_ZANUAI_ENDPOINT", upstream_.url()}});
}

TEST_P(BrowserOrder, ThePaneListFollowsABuiltInAgentsTurn) {
  upstream_.script({sayingReply({"One. ", "Two. ", "Three. ", "Four. ", "Five. "}, std::chrono::milliseconds(1200))});
  runPart("status", {"pane list: working through the turn", "pane list: idle after the turn"});
}

INSTANTIATE_TEST_SUITE_P(Widths, BrowserOrder, ::testing::Values(1440, 390),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace zanu::test
