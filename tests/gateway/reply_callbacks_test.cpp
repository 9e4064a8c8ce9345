// The reply-callback registry keeps what may still be answered: registrations whose receiver
// never finishes a turn do not pile up.
#include "gateway/reply_callbacks.h"

#include <string>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace zanu {
namespace {

class ReplyCallbackBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = replyCallbackBounds(); }
  void TearDown() override {
    setReplyCallbackBounds(ReplyCallbackBounds{0, 0, saved_.maxAge});  // empties it
    setReplyCallbackBounds(saved_);
  }
  ReplyCallbackBounds saved_;
};

// Sends with "callback_to" to many panes that never answer, and many to one pane: the registry
// holds its stated bounds, the newest registrations kept and the oldest dropped with a log line.
TEST_F(ReplyCallbackBoundsTest, ManyUnansweredRegistrationsStayWithinTheBounds) {
  test::LogCapture logs;
  const ReplyCallbackBounds bounds = replyCallbackBounds();
  ASSERT_EQ(bounds.total, 1024u);
  ASSERT_EQ(bounds.perReceiver, 64u);
  for (int i = 0; i < 20000; ++i) {
    registerReplyCallback("w-" + std::to_string(100000 + i % 7000), "w-" + std::to_string(200000 + i));
    ASSERT_LE(replyCallbacksWaiting(), bounds.total) << i;
  }
  EXPECT_EQ(replyCallbacksWaiting(), bounds.total);
  EXPECT_EQ(replyCallbackPanes("w-" + std::to_string(100000 + 19999 % 7000)).back(), "w-219999:main.0");
  EXPECT_TRUE(replyCallbackPanes("w-100000").empty());  // its registrations were among the oldest
  EXPECT_TRUE(logs.contains("[reply-callback] dropped pane="));

  for (int i = 0; i < 500; ++i) registerReplyCallback("w-300001", "w-" + std::to_string(400000 + i));
  auto one = replyCallbackPanes("w-300001");
  ASSERT_EQ(one.size(), bounds.perReceiver);
  EXPECT_EQ(one.front(), "w-" + std::to_string(400000 + 500 - 64) + ":main.0");
  EXPECT_EQ(one.back(), "w-400499:main.0");
  EXPECT_LE(replyCallbacksWaiting(), bounds.total);
}

// A registration older than the age bound is gone the next time the registry is used; a
// fresh one stays and is still used up by its receiver's turn.
TEST_F(ReplyCallbackBoundsTest, OldRegistrationsAgeOut) {
  test::LogCapture logs;
  setReplyCallbackBounds(ReplyCallbackBounds{64, 1024, std::chrono::milliseconds(200)});
  for (int i = 0; i < 50; ++i) registerReplyCallback("w-" + std::to_string(500000 + i), "w-1");
  EXPECT_EQ(replyCallbacksWaiting(), 50u);
  EXPECT_TRUE(test::eventually([] { return replyCallbackPanes("w-500000").empty() && replyCallbacksWaiting() == 0; }));
  registerReplyCallback("w-500001", "w-2");
  EXPECT_EQ(replyCallbacksWaiting(), 1u);
  EXPECT_TRUE(removeOneCallbackEntry("w-500001:main.0", "w-2:main.0"));
  EXPECT_EQ(replyCallbacksWaiting(), 0u);
}

}  // namespace
}  // namespace zanu
