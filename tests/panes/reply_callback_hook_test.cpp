// Reply callbacks end to end: registrations, the hooks a recorded request gets, and the notice
// typed into a real tmux pane on a private socket.
#include "panes/reply_callback_hook.h"

#include <gtest/gtest.h>

#include "gateway/reply_callbacks.h"
#include "panes/send_pane_fixture.h"

namespace zanu {
namespace {

using test::SendPaneTest;

aiGatewayReplySnapshot replyWith(const std::string& status, bool toolCalls) {
  aiGatewayReplySnapshot r;
  r.status = status;
  if (toolCalls) r.tool_calls.push_back({"call_1", "read_file", "{}"});
  return r;
}

void finalizeAll(const aiGatewayReplyHooks& hooks, const aiGatewayReplySnapshot& reply) {
  for (const auto& h : hooks) h->finalize(reply);
}

class ReplyCallbackTest : public SendPaneTest {
 protected:
  void TearDown() override {
    while (takeReplyCallback("w-1001")) {
    }
    SendPaneTest::TearDown();
  }
};

TEST_F(ReplyCallbackTest, SelfCallbacksAreNotRegistered) {
  registerReplyCallback("w-1001", "w-1001:main.0");
  registerReplyCallback("", "w-2001");
  EXPECT_TRUE(replyCallbackPanes("w-1001").empty());
  EXPECT_TRUE(peekCallbackHooksForPane("w-1001").empty());
}

TEST_F(ReplyCallbackTest, FiresOnlyForAFinishedAnswerOrAFailure) {
  startSession("w-2001", fakeAgentCommand("plain", "cb"));
  registerReplyCallback("w-1001", "w-2001");
  struct Case {
    std::string status;
    bool toolCalls;
    bool fires;
  };
  const std::vector<Case> quiet = {
      {"completed", true, false},  // the model asked for tools: the agent goes on
      {"working", false, false},
      {"Completed", false, false},
      {"streaming", false, false},
  };
  for (const auto& c : quiet) {
    finalizeAll(peekCallbackHooksForPane("w-1001"), replyWith(c.status, c.toolCalls));
    EXPECT_EQ(replyCallbackPanes("w-1001").size(), 1u) << c.status;
  }
  // A later request that finishes uses the registration up; blanks around the word count.
  auto hooks = peekCallbackHooksForPane("w-1001:main.0");
  ASSERT_EQ(hooks.size(), 1u);
  finalizeAll(hooks, replyWith(" completed ", false));
  finalizeAll(hooks, replyWith("completed", false));  // one hook acts once
  EXPECT_TRUE(replyCallbackPanes("w-1001").empty());
  const std::string notice = "\u2705 [w-1001] work done\r";
  EXPECT_EQ(waitRecorded("cb", notice), notice);
  EXPECT_NE(logText().find("[reply-callback] fired pane=w-1001 -> w-2001 status=completed"), std::string::npos);

  // A failure fires even with tool calls listed.
  registerReplyCallback("w-1001", "w-2001");
  finalizeAll(peekCallbackHooksForPane("w-1001"), replyWith("failed", true));
  const std::string both = notice + "\u274C [w-1001] failed\r";
  EXPECT_EQ(waitRecorded("cb", both), both);
}

TEST_F(ReplyCallbackTest, TwoRegistrationsGiveTwoNotices) {
  startSession("w-2001", fakeAgentCommand("plain", "cb"));
  registerReplyCallback("w-1001", "w-2001");
  registerReplyCallback("w-1001", "w-2001");
  auto hooks = peekCallbackHooksForPane("w-1001");
  ASSERT_EQ(hooks.size(), 2u);
  // A concurrent request of the same pane got hooks for the same registrations.
  auto rival = peekCallbackHooksForPane("w-1001");
  finalizeAll(hooks, replyWith("completed", false));
  finalizeAll(rival, replyWith("completed", false));  // nothing left to use up
  EXPECT_TRUE(replyCallbackPanes("w-1001").empty());
  const std::string notice = "\u2705 [w-1001] work done\r";
  EXPECT_EQ(waitRecorded("cb", notice + notice), notice + notice);
}

TEST_F(ReplyCallbackTest, UnreachableCallbackPaneIsLoggedAndConsumed) {
  registerReplyCallback("w-1001", "w-2999");
  finalizeAll(peekCallbackHooksForPane("w-1001"), replyWith("completed", false));
  EXPECT_TRUE(replyCallbackPanes("w-1001").empty());
  EXPECT_NE(logText().find("[reply-callback] send failed pane=w-1001 -> w-2999: "), std::string::npos);
  // The next finished request has nothing to send.
  EXPECT_TRUE(peekCallbackHooksForPane("w-1001").empty());
}

}  // namespace
}  // namespace zanu
