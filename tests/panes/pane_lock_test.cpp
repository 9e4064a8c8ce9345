#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "panes/pane_lock.h"

namespace zanu {
namespace {

TEST(PaneLifecycleLock, OneHolderPerPaneWhateverTheIdForm) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        PaneLifecycleLock lock(i % 2 ? "w-7" : " w-7:main.0");
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  PaneLifecycleLock outer("w-8");
  PaneLifecycleLock inner("w-8:main.0");  // re-entrant on one thread: no self-deadlock
}

// Panes made and deleted one after another, some of them at once: the table holds the locks
// held or waited for, and none once every holder is done.
TEST(PaneLifecycleLock, TableKeepsOnlyLocksInUse) {
  const size_t before = paneLifecycleLocksKept();
  {
    PaneLifecycleLock held("w-9");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int k = 0; k < 2000; ++k) {
          PaneLifecycleLock lock("w-" + std::to_string(100000 + (k * 4 + t) / 2));  // pairs of threads meet
          PaneLifecycleLock again("w-" + std::to_string(100000 + (k * 4 + t) / 2) + ":main.0");
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(paneLifecycleLocksKept(), before + 1);  // the one still held
  }
  EXPECT_EQ(paneLifecycleLocksKept(), before);
}

}  // namespace
}  // namespace zanu
