#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "terminal/tty_session.h"

namespace zanu {
namespace {

// Terminals opened and closed on many panes, several at once: the count of each target is
// right while they are open, and a target leaves the table with its last terminal.
TEST(TTYCounters, TargetsLeaveWithTheirLastTerminal) {
  const size_t before = termdCountedTargets();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 2500; ++k) {
        const std::string target = "w-" + std::to_string(500000 + k) + ":main.0";
        if (termdActiveTryAdd(target, kTTYViewerLimit)) termdActiveRemove(target);
        if (t == 0 && k % 100 == 0) termdActiveAdd(target + "-sh"), termdActiveRemove(target + "-sh");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(termdCountedTargets(), before);

  const std::string target = "w-600001:main.0";
  for (int i = 0; i < kTTYViewerLimit; ++i) ASSERT_TRUE(termdActiveTryAdd(target, kTTYViewerLimit)) << i;
  EXPECT_FALSE(termdActiveTryAdd(target, kTTYViewerLimit));
  EXPECT_EQ(termdActiveCount(target), kTTYViewerLimit);
  EXPECT_EQ(termdCountedTargets(), before + 1);
  for (int i = 0; i < kTTYViewerLimit; ++i) termdActiveRemove(target);
  EXPECT_EQ(termdActiveCount(target), 0);
  EXPECT_EQ(termdCountedTargets(), before);
  termdActiveRemove(target);  // one too many: nothing goes below zero or comes back
  EXPECT_EQ(termdActiveCount(target), 0);
  EXPECT_EQ(termdCountedTargets(), before);
}

}  // namespace
}  // namespace zanu
