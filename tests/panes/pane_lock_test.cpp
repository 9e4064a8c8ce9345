#include <atomic>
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

}  // namespace
}  // namespace zanu
