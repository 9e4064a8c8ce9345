// The page keeps what it is given and tells what is true now, in a real browser against the
// real binary at desk and phone width: Settings shows what the server holds however it was
// reached and a Save changes only what the user changed; Chat's controls stay in view through a
// long conversation and its chosen agent survives a reload; a built-in agent without a terminal
// session shows its conversation; the first steps follow what happened without a reload; a send
// left before a reload has its end told, and what the user typed since stays in the box; Enter
// queues a message; the pane header does not say idle while a prompt waits; a messaging
// account's Test tells its result; the resource meter has no reading while the server is away;
// a message queued behind a streaming reply leaves Cancel and Esc stopping the turn; a ready
// pane's send goes while other panes' sends wait; a give-up names its prompt when the box holds
// other text; a send cut by the server's stop is told; a failing provider reads as tried again,
// then as one failed line in words; Chat opens on the primary agent and built-in panes on their
// conversation; a failed tool call shows its error after a reload.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_telegram.h"
#include "support/fake_upstream.h"
#include "support/fake_wechat.h"

namespace zanu::test {
namespace {

// A reply of 40 numbered lines.
FakeReply longReply() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; i++) lines.push_back("line " + std::to_string(i) + " of the answer\n");
  return sayingReply(lines);
}

class BrowserKeeps : public BrowserTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    upstream_.script({longReply()});
    hung_.script({hungReply()});
  }
  void TearDown() override {
    hung_.release();
    BrowserTest::TearDown();
  }
  bool start(const std::map<std::string, std::string>& env = {}) {
    std::string log;
    bool ok = startAppServer(home_, bin(), server_, log, env);
    EXPECT_TRUE(ok) << log;
    return ok;
  }
  std::string bin() const { return home_ + "/fake-bin"; }
  // Runs app_keeps.mjs's part at this test's width against the started server, taking the
  // actions the script cues.
  void runPart(const std::string& part, std::initializer_list<const char*> steps, const std::map<std::string, std::string>& env = {},
               const std::vector<ScriptCue>& cues = {}) {
    auto r = runScript(server_, "app_keeps.mjs", {upstream_.url(), hung_.url(), bin(), home_, part, std::to_string(GetParam())},
                       cues, env);
    expectSteps(r, server_.log(), steps);
    RecordProperty("steps", r.out);
  }
  FakeUpstream upstream_, hung_;
  AppServer server_;
};

TEST_P(BrowserKeeps, SettingsShowWhatTheServerHoldsAndASaveKeepsIt) {
  ASSERT_TRUE(start());
  runPart("settings", {"reloaded on its own address, shows the saved values",
                       "a Save there keeps the address, Thinking and the audit choice",
                       "reached inside the page, shows the change made through the route"});
}

TEST_P(BrowserKeeps, ChatControlsStayInViewAndTheAgentSurvivesAReload) {
  ASSERT_TRUE(start());
  runPart("chat", {"a reload on a chosen agent's chat keeps it", "after 26 long turns Cancel is in view during a turn",
                   "Esc in the box cancels the running turn"});
}

TEST_P(BrowserKeeps, ABuiltInAgentWithoutASessionShowsItsConversation) {
  ASSERT_TRUE(start());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return runProcess({"curl", "-s", "-X", method, "-H", "Authorization: Bearer " + server_.token, "-H",
                       "Content-Type: application/json", "--data", body, server_.base + path});
  };
  // The dispatcher runs in the server with no tmux session; a conversation to show.
  auto panes = call("GET", "/api/panes?include_hidden=1", "");
  ASSERT_TRUE(panes.ok()) << panes.error;
  ASSERT_NE(panes.out.find("w-1001"), std::string::npos) << panes.out;
  ASSERT_FALSE(tmux({"has-session", "-t", "=w-1001"}).ok()) << "the dispatcher has a tmux session";
  auto chat = call("POST", "/api/zanu/chat", R"({"agent_id":"w-1001","text":"/clear"})");
  ASSERT_TRUE(chat.ok()) << chat.error;
  auto provider = call("POST", "/api/providers",
                       R"({"key":"longp","url":")" + upstream_.url() +
                           R"(","protocol":"anthropic","apiKey":"sk-fake","defaultModel":"claude-sonnet-4-6"})");
  ASSERT_TRUE(provider.ok()) << provider.out;
  ASSERT_TRUE(call("PUT", "/api/providers/defaults", R"({"zanu":"longp"})").ok());
  chat = call("POST", "/api/zanu/chat", R"({"agent_id":"w-1001","text":"hello dispatcher"})");
  ASSERT_NE(chat.out.find("line 40 of the answer"), std::string::npos) << chat.out;
  runPart("dispatcher", {"the pane shows its conversation, no retrying terminal"}, {{"ZANU_TEST_AGENT", "w-1001"}});
}

TEST_P(BrowserKeeps, FirstStepsFollowWhatHappenedWithoutAReload) {
  ASSERT_TRUE(start());
  runPart("first-steps", {"a provider added elsewhere is marked without a reload",
                          "an installed agent program is marked without a reload"});
}

// The server's wait for the agent's input line, short: the give-up comes after the reload.
TEST_P(BrowserKeeps, ALeftSendsEndIsToldAfterAReload) {
  ASSERT_TRUE(start({{"ZANU_SEND_READY_WAIT", "8s"}}));
  runPart("left-end", {"after a reload the server's give-up is told"});
}

// Sent from the box, left, the page reloaded, then delivered once the agent shows its input line
// (well inside the server's usual wait for it).
TEST_P(BrowserKeeps, ALeftSendsDeliveryClearsOnlyTheBoxThatStillHoldsItsPrompt) {
  ASSERT_TRUE(start());
  runPart("left-typed", {"what was typed since stays in the box", "a box that still held the prompt is cleared"});
}

TEST_P(BrowserKeeps, ThePaneHeaderIsNotIdleWhileAPromptWaits) {
  ASSERT_TRUE(start());
  runPart("wait-state", {"not idle while the prompt waits for the agent"});
}

// A Telegram bot that heard from a chat, one that heard from nobody, and a WeChat login whose
// service takes the first test message and refuses the next.
TEST_P(BrowserKeeps, AMessagingAccountsTestTellsItsResult) {
  FakeTelegram telegram;
  FakeWeChat wechat;
  telegram.pushText(1, 4242, "hello bot", "123456:told-bot");
  wechat.pushStatus(Json{{"status", "confirmed"}, {"bot_token", "wx-secret-token"}, {"ilink_bot_id", "bot@im.bot"},
                         {"ilink_user_id", "wxid_owner123456"}});
  ASSERT_TRUE(start({{"ZANU_TELEGRAM_API", telegram.baseURL()}, {"ZANU_WECHAT_API", wechat.baseURL()}}));
  runPart("im-test", {"telegram test sent at", "telegram test failed at", "wechat test sent at", "wechat test refused at"}, {},
          {{"WECHAT-REFUSE", [&] { wechat.setSendReply(FakeWeChat::SendReply::NoSession); }}});
  // The sent ones reached the services, to the chat the bot heard from and to the login's owner.
  EXPECT_FALSE(telegram.callsWith("sendMessage", "chat_id", "4242").empty());
  EXPECT_FALSE(wechat.calls("ilink/bot/sendmessage").empty());
}

TEST_P(BrowserKeeps, TheMeterHasNoReadingWhileTheServerIsAway) {
  ASSERT_TRUE(start());
  runPart("meter", {"while the server is away: CPU — · Memory —", "once the server is back: CPU "}, {},
          {{"SERVER-STOP", [&] { server_.stop(); }}, {"SERVER-START", [&] { ASSERT_TRUE(server_.startAgain()) << server_.log(); }}});
}

// A reply that streams for a minute: time to queue a message behind it and stop it.
TEST_P(BrowserKeeps, AMessageQueuedBehindAStreamingReplyLeavesCancelWorking) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= 240; i++) pieces.push_back("piece " + std::to_string(i) + " ");
  upstream_.script({sayingReply(pieces, std::chrono::milliseconds(250))});
  ASSERT_TRUE(start());
  runPart("chat-queued", {"Cancel stops a turn with a message queued behind it", "Esc stops a turn with a message queued behind it"});
}

// The readiness wait long: the slow panes' sends still wait when the test ends.
TEST_P(BrowserKeeps, AReadyPanesSendGoesWhileOtherPanesSendsWait) {
  ASSERT_TRUE(start({{"ZANU_SEND_READY_WAIT", "120s"}}));
  runPart("ready-send", {"a ready pane's send is delivered while 6 others wait"});
}

TEST_P(BrowserKeeps, AGiveUpAfterAReloadNamesThePromptNotTheBoxsNewText) {
  ASSERT_TRUE(start({{"ZANU_SEND_READY_WAIT", "8s"}}));
  runPart("left-typed-end", {"the give-up names the prompt, the box keeps the new text"});
}

TEST_P(BrowserKeeps, AFailingProviderIsShownRetriedThenFailedInOneLine) {
  FakeReply failed;
  failed.status = 500;
  failed.headers = {{"Content-Type", "application/json"}};
  failed.chunks = {R"({"error": {"message": "upstream overloaded", "type": "api_error"}})"};
  upstream_.script({failed});
  ASSERT_TRUE(start());
  runPart("failing", {"trying again said", "the failure in one line"});
}

TEST_P(BrowserKeeps, ChatOpensThePrimaryAgentAndBuiltInPanesTheirConversation) {
  ASSERT_TRUE(start());
  runPart("primary", {"opened without an agent, shows the primary agent", "built-in panes open on their conversation"});
}

TEST_P(BrowserKeeps, AToolCallsErrorShowsAfterAReload) {
  FakeTurn call;
  call.toolCalls = {FakeToolCall{.id = "toolu_1", .name = "no_such_tool", .argumentChunks = {"{}"}}};
  FakeTurn answer;
  answer.text = {"All done"};
  upstream_.script({FakeUpstream::turnReply(call), FakeUpstream::turnReply(answer)});
  ASSERT_TRUE(start());
  runPart("tool-reload", {"after a reload the tool call shows with its error"});
}

TEST_P(BrowserKeeps, ASendCutByTheServersStopIsTold) {
  ASSERT_TRUE(start({{"ZANU_SEND_READY_WAIT", "120s"}}));
  runPart("send-cut", {"a send cut by the server's stop is told, the prompt in the box"}, {},
          {{"SERVER-STOP", [&] { server_.stop(); }}, {"SERVER-START", [&] { ASSERT_TRUE(server_.startAgain()) << server_.log(); }}});
}

TEST_P(BrowserKeeps, EnterQueuesAMessage) {
  ASSERT_TRUE(start());
  runPart("queue", {"Enter queues the message"});
}

INSTANTIATE_TEST_SUITE_P(Widths, BrowserKeeps, ::testing::Values(1440, 390),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace zanu::test
