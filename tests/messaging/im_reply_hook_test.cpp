#include <gtest/gtest.h>

#include "messaging/im_fixture.h"
#include "messaging/im_reply_hook.h"

namespace zanu {
namespace {

class IMReplyHookTest : public test::IMRoadTest {
 protected:
  void SetUp() override {
    IMRoadTest::SetUp();
    setIMTypingTimings({std::chrono::milliseconds(100), std::chrono::seconds(600)});
  }
  void TearDown() override {
    imTypingStop(1, "w-3301");
    imReplySendsIdle(std::chrono::seconds(20));
    setIMTypingTimings({});
    imCancelReplyPushForInbound("w-3301", 1);
    imCancelReplyPushForInbound("w-3301", 2);
    IMRoadTest::TearDown();
  }
  std::vector<std::string> sentTexts(const std::string& chat) const {
    std::vector<std::string> out;
    for (auto c : tg_->callsWith("sendMessage", "chat_id", chat)) out.push_back(c.fields["text"]);
    return out;
  }
};

TEST_F(IMReplyHookTest, HooksFollowTheRegistryAndPushItemsInOrder) {
  EXPECT_TRUE(imReplyHooksForPane("w-3301", false).empty());
  int64_t a = addAccount("tok-A", "w-3301:main.0", R"({"chat_id":"111"})");
  int64_t b = addAccount("tok-B", "", R"({"chat_id":"222"})");  // bound to no pane
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return imTransportFor(a) && imTransportFor(b); }));
  imRegisterReplyPushForInbound("w-3301", a);
  imRegisterReplyPushForInbound("w-3301", b);

  auto hooks = imReplyHooksForPane("w-3301", false);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_TRUE(logText().find("[im] reply hook attached account=1 pane=w-3301 transport=telegram continuation=false") !=
              std::string::npos);
  // A fresh turn drains and registers again: the next turn finds the same accounts.
  EXPECT_EQ(imReplyHooksForPane("w-3301", false).size(), 1u);
  EXPECT_EQ(imReplyHooksForPane("w-3301:main.0", true).size(), 1u);
  EXPECT_EQ(*imPeekReplyPushAccountsForPane("w-3301"), (std::set<int64_t>{a, b}));

  hooks[0]->onItems({Json{{"type", "text"}, {"text", " A "}},
                     Json{{"type", "thinking"}, {"thinking", "hmm"}},
                     Json{{"type", "tool_use"}, {"name", "agent_list"}, {"input", Json::object()}}});
  hooks[0]->onItems({Json{{"type", "text"}, {"text", "B"}}});
  ASSERT_TRUE(imReplySendsIdle(std::chrono::seconds(20)));
  EXPECT_EQ(sentTexts("111"), (std::vector<std::string>{"A", "🔧 agent_list", "B"}));
  EXPECT_TRUE(sentTexts("222").empty());
  EXPECT_TRUE(logText().find("[im] reply per-item push account=1 type=tool_use len=") != std::string::npos);

  // Typing runs while the turn is active and stops when it is done.
  ASSERT_TRUE(test::eventually([&] { return tg_->callsWith("sendChatAction", "chat_id", "111").size() >= 3; }));
  hooks[0]->finalize(aiGatewayReplySnapshot{.turn_id = "t1", .status = "tool_call"});
  EXPECT_EQ(logText().find("[im] typing stop account=1 pane=w-3301"), std::string::npos);
  EXPECT_TRUE(logText().find("[im] reply finalize account=1 turn=t1 status=tool_call items=0 active=true") !=
              std::string::npos);
  hooks[0]->finalize(aiGatewayReplySnapshot{.turn_id = "t1", .status = "done"});
  EXPECT_TRUE(logText().find("[im] typing stop account=1 pane=w-3301") != std::string::npos);
  // Only one keep-alive was started for the two batches.
  size_t starts = 0;
  for (size_t p = logText().find("[im] typing start account=1"); p != std::string::npos;
       p = logText().find("[im] typing start account=1", p + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
}

}  // namespace
}  // namespace zanu
