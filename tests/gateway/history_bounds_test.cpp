// What the history writers remember of the files they wrote follows the work under way: many
// conversations, one after another, leave no more behind than the stated bounds.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "gateway/history_files.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::string currentBytes(const std::string& conv, int n) {
  return "{\"conversation_id\":\"" + conv + "\",\"n\":" + std::to_string(n) + "}";
}

// A turn's order is remembered for a path only while a turn that could still write there
// older bytes runs: thousands of finished turns leave few, and a turn still running is kept
// from putting back its older bytes however many others came and went meanwhile.
TEST(HistoryBounds, LandedOrdersFollowTheRunningTurns) {
  test::TempHome home;
  const std::string agent = "w-1001";
  const uint64_t older = aiGatewayNextWriteOrder();  // a long turn, still running
  const uint64_t newer = aiGatewayNextWriteOrder();
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "held", currentBytes("held", 2), newer));
  aiGatewayWriteOrderDone(newer);

  for (int i = 0; i < 3000; ++i) {
    const uint64_t order = aiGatewayNextWriteOrder();
    const std::string conv = "conv-" + std::to_string(i);
    ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", conv, currentBytes(conv, i), order));
    aiGatewayWriteOrderDone(order);
  }
  // The long turn still runs: every path written since it began is remembered.
  EXPECT_GE(aiGatewayOrderedPathsKept(), 3000u);
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "held", currentBytes("held", 1), older));
  EXPECT_EQ(readFile(aiGatewayConversationDir(agent, "held") + "/current.json").value_or(""), currentBytes("held", 2));

  // Once it ends, what it kept goes as the table is next used; a little stays per stripe.
  aiGatewayWriteOrderDone(older);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t order = aiGatewayNextWriteOrder();
    const std::string conv = "later-" + std::to_string(i);
    ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", conv, currentBytes(conv, i), order));
    aiGatewayWriteOrderDone(order);
    ASSERT_LE(aiGatewayOrderedPathsKept(), 64u * 8u + 3000u) << i;
  }
  EXPECT_LE(aiGatewayOrderedPathsKept(), 64u * 8u);
  // A turn begun now still keeps a later turn's bytes in place.
  const uint64_t a = aiGatewayNextWriteOrder();
  const uint64_t b = aiGatewayNextWriteOrder();
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "again", currentBytes("again", 2), b));
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "again", currentBytes("again", 1), a));
  EXPECT_EQ(readFile(aiGatewayConversationDir(agent, "again") + "/current.json").value_or(""), currentBytes("again", 2));
  aiGatewayWriteOrderDone(a);
  aiGatewayWriteOrderDone(b);
}

// While a long turn runs, other turns writing the same few files again and again leave one
// landing a path, not one a write: the table follows the paths, not the writes since.
TEST(HistoryBounds, WritesAgainToTheSamePathsWhileATurnRunsStayWithinTheirBound) {
  test::TempHome home;
  const std::string agent = "w-1003";
  const uint64_t older = aiGatewayNextWriteOrder();  // a long turn, still running
  const size_t pathsBefore = aiGatewayOrderedPathsKept();
  for (int i = 0; i < 20000; ++i) {
    const uint64_t order = aiGatewayNextWriteOrder();
    const std::string conv = "conv-" + std::to_string(i % 4);
    ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", conv, currentBytes(conv, i), order));
    aiGatewayWriteOrderDone(order);
    ASSERT_LE(aiGatewayOrderedLandingsKept(), 2 * aiGatewayOrderedPathsKept() + 64u * 9u) << i;
  }
  EXPECT_LE(aiGatewayOrderedPathsKept(), pathsBefore + 16u);
  // Each path still keeps its latest turn's bytes from the long turn's older ones.
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "conv-3", currentBytes("conv-3", -1), older));
  EXPECT_EQ(readFile(aiGatewayConversationDir(agent, "conv-3") + "/current.json").value_or(""), currentBytes("conv-3", 19999));
  aiGatewayWriteOrderDone(older);
}

// The last bytes written and the folders made are remembered for the conversations worked on
// lately (at most 1,024 paths and 1,024 folders), not for every conversation ever written; a
// path written again after it was let go is still written right.
TEST(HistoryBounds, RecentPathsStayWithinTheirBound) {
  test::TempHome home;
  const std::string agent = "w-1002";
  for (int i = 0; i < 5000; ++i) {
    const std::string conv = "conv-" + std::to_string(i);
    ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", conv, currentBytes(conv, i)));
    ASSERT_LE(aiGatewayRecentPathsKept(), 2u * 1024u) << i;
  }
  EXPECT_GE(aiGatewayRecentPathsKept(), 64u);  // the recent ones are there
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "conv-0", currentBytes("conv-0", 7)));
  EXPECT_EQ(readFile(aiGatewayConversationDir(agent, "conv-0") + "/current.json").value_or(""), currentBytes("conv-0", 7));
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent, "current.json", "conv-0", currentBytes("conv-0", 0)));
  EXPECT_EQ(readFile(aiGatewayConversationDir(agent, "conv-0") + "/current.json").value_or(""), currentBytes("conv-0", 0));
}

// Replies read back decoded are kept per file within 256 entries and 8 MiB of file bytes per
// kind (the accessor adds both kinds), however many panes wrote them; the pane written last
// still reads its own.
TEST(HistoryBounds, DecodedRepliesStayWithinTheirBound) {
  test::TempHome home;
  aiGatewayReplySnapshot reply;
  reply.status = "completed";
  const std::string big(100u << 10, 'x');  // files of 100 KiB: the byte bound is met first
  for (int i = 0; i < 600; ++i) {
    const std::string agent = "w-" + std::to_string(20000 + i);
    reply.turn_id = "turn-" + std::to_string(i) + "-" + big;
    ASSERT_TRUE(aiGatewayWriteReplySnapshot(agent, reply));
    auto [entries, bytes] = aiGatewayDecodedSnapshotsHeld();
    ASSERT_LE(entries, 2u * 256u) << i;
    ASSERT_LE(bytes, 2u * (8u << 20)) << i;
  }
  EXPECT_GE(aiGatewayDecodedSnapshotsHeld().second, 4u << 20);
  auto read = aiGatewayReadReplySnapshotFile("w-20599");
  ASSERT_FALSE(read.err.has_value());
  EXPECT_EQ(read.record.turn_id, "turn-599-" + big);

  // Small replies: the entry bound.
  reply.turn_id = "small";
  for (int i = 0; i < 1500; ++i) {
    const std::string agent = "w-" + std::to_string(30000 + i);
    ASSERT_TRUE(aiGatewayWriteReplySnapshot(agent, reply));
    ASSERT_LE(aiGatewayDecodedSnapshotsHeld().first, 2u * 256u) << i;
  }
  EXPECT_GE(aiGatewayDecodedSnapshotsHeld().first, 64u);
}

}  // namespace
}  // namespace zanu
