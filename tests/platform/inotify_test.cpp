#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/inotify.h"
#include "support/eventually.h"

namespace zanu::platform {
namespace inotify_test {

using test::eventually;
namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "inotify-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Waits on n until an event for `until` with one of the bits arrives; everything seen before it.
std::vector<FileEvent> collectUntil(Inotify& n, const std::string& until, uint32_t bits) {
  std::vector<FileEvent> seen;
  eventually([&] {
    auto batch = n.wait(std::chrono::milliseconds(50));
    if (!batch) return true;
    for (auto& e : *batch) seen.push_back(e);
    for (auto& e : seen)
      if (e.path == until && e.has(bits)) return true;
    return false;
  });
  return seen;
}

bool any(const std::vector<FileEvent>& evs, const std::string& path, uint32_t bits) {
  for (auto& e : evs)
    if (e.path == path && e.has(bits)) return true;
  return false;
}

TEST(InotifyTest, ReportsEachKindUnderTheWatchedPathAndOnlyTheAskedKinds) {
  Dir d;
  auto n = Inotify::create();
  ASSERT_TRUE(n) << n.error().message;
  auto& notifier = **n;
  ASSERT_TRUE(notifier.add(d.path(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE));

  writeFile(d / "a.txt", "x");
  ::chmod((d / "a.txt").c_str(), 0600);  // IN_ATTRIB was not asked for
  fs::rename(d / "a.txt", d / "b.txt");
  fs::remove(d / "b.txt");
  writeFile(d / "end", "");
  auto evs = collectUntil(notifier, d / "end", IN_CLOSE_WRITE);

  EXPECT_TRUE(any(evs, d / "a.txt", IN_CREATE));
  EXPECT_TRUE(any(evs, d / "a.txt", IN_CLOSE_WRITE));
  EXPECT_TRUE(any(evs, d / "a.txt", IN_MOVED_FROM));
  EXPECT_TRUE(any(evs, d / "b.txt", IN_MOVED_TO));
  EXPECT_TRUE(any(evs, d / "b.txt", IN_DELETE));
  EXPECT_FALSE(any(evs, d / "a.txt", IN_ATTRIB));
  // The two halves of the rename share one cookie.
  uint32_t from = 0, to = 0;
  for (auto& e : evs) {
    if (e.has(IN_MOVED_FROM)) from = e.cookie;
    if (e.has(IN_MOVED_TO)) to = e.cookie;
    EXPECT_EQ(e.path, d / e.name);
  }
  EXPECT_NE(from, 0u);
  EXPECT_EQ(from, to);
}

TEST(InotifyTest, WatchingAMissingPathFailsWithTheKernelsText) {
  Dir d;
  auto n = Inotify::create();
  ASSERT_TRUE(n);
  auto r = (*n)->add(d / "missing", IN_CREATE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such file or directory");
  EXPECT_EQ((*n)->watchCount(), 0u);
}

TEST(InotifyTest, RemovedWatchGoesQuietAndAnUnknownOneIsAnError) {
  Dir d, other;
  auto n = Inotify::create();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->add(d.path(), IN_CREATE));
  ASSERT_TRUE((*n)->add(other.path(), IN_CREATE));
  ASSERT_TRUE((*n)->remove(d.path()));
  EXPECT_FALSE((*n)->remove(d.path()));
  writeFile(d / "x", "");
  writeFile(other / "marker", "");
  auto evs = collectUntil(**n, other / "marker", IN_CREATE);
  EXPECT_FALSE(any(evs, d / "x", IN_CREATE));
  EXPECT_EQ((*n)->watchCount(), 1u);
}

TEST(InotifyTest, ADeletedWatchedFolderReportsItselfAndDropsItsWatch) {
  Dir d;
  fs::create_directory(d / "sub");
  auto n = Inotify::create();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->add(d / "sub", IN_DELETE | IN_DELETE_SELF));
  fs::remove(d / "sub");
  auto evs = collectUntil(**n, d / "sub", IN_IGNORED);
  EXPECT_TRUE(any(evs, d / "sub", IN_DELETE_SELF));
  EXPECT_EQ((*n)->watchCount(), 0u);
}

TEST(InotifyTest, CloseWakesABlockedWaiter) {
  Dir d;
  auto n = Inotify::create();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->add(d.path(), IN_CREATE));
  std::atomic<bool> woke{false};
  std::string err;
  std::thread waiter([&] {
    auto r = (*n)->wait(std::chrono::milliseconds(-1));
    if (!r) err = r.error().message;
    woke = true;
  });
  (*n)->close();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(err, "notifier closed");
  EXPECT_FALSE((*n)->add(d.path(), IN_CREATE));
  EXPECT_EQ((*n)->watchCount(), 0u);
}

TEST(InotifyWatcherTest, DeliversEventsAndNoneAfterClose) {
  Dir d;
  std::mutex mu;
  std::vector<std::string> names;
  auto w = InotifyWatcher::start("inotify-test", [&](const FileEvent& e) {
    std::lock_guard lock(mu);
    names.push_back(e.name);
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(d.path(), IN_CLOSE_WRITE));
  writeFile(d / "one", "1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return names == std::vector<std::string>{"one"};
  }));
  (*w)->close();
  size_t before;
  {
    std::lock_guard lock(mu);
    before = names.size();
  }
  writeFile(d / "two", "2");
  std::lock_guard lock(mu);
  EXPECT_EQ(names.size(), before);
}

TEST(InotifyWatcherTest, ACallbackMayCloseItsOwnWatcher) {
  Dir d;
  std::atomic<int> calls{0};
  std::unique_ptr<InotifyWatcher> w;
  // Counted only once the callback is done with `w`: the test resets it as soon as it sees the count.
  auto started = InotifyWatcher::start("inotify-test", [&](const FileEvent&) {
    w->close();
    calls++;
  });
  ASSERT_TRUE(started);
  w = std::move(*started);
  ASSERT_TRUE(w->add(d.path(), IN_CREATE));
  writeFile(d / "a", "");
  writeFile(d / "b", "");
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  w.reset();
  EXPECT_EQ(calls.load(), 1);  // closed inside the first call: the second event is never handed on
}

TEST(InotifyWatcherTest, EachReadEndsWithABatchCall) {
  Dir d;
  std::mutex mu;
  std::vector<std::string> calls;  // names, and "|" for each end of a read
  auto w = InotifyWatcher::start(
      "inotify-test",
      [&](const FileEvent& e) {
        std::lock_guard lock(mu);
        calls.push_back(e.name);
      },
      {},
      [&] {
        std::lock_guard lock(mu);
        calls.push_back("|");
      });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(d.path(), IN_CREATE));
  for (const char* name : {"a", "b", "c"}) writeFile(d / name, "");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), "c") == 1 && calls.back() == "|";
  }));
  std::lock_guard lock(mu);
  std::vector<std::string> names;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "|") {
      EXPECT_TRUE(i > 0 && calls[i - 1] != "|") << "a batch call without events";
    } else {
      names.push_back(calls[i]);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OneShotTimerTest, ABurstOfArmsRunsOnceAfterTheLast) {
  std::atomic<int> runs{0};
  {
    OneShotTimer t("timer-test", std::chrono::milliseconds(30), [&] { runs++; });
    for (int i = 0; i < 5; i++) t.arm();
    EXPECT_TRUE(t.pending());
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_FALSE(t.pending());
    t.arm();  // a timer that has fired can be armed again
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  }
  EXPECT_EQ(runs.load(), 2);
}

TEST(OneShotTimerTest, StopAndDestructionCancelAPendingRun) {
  std::atomic<int> runs{0};
  {
    OneShotTimer t("timer-test", std::chrono::hours(1), [&] { runs++; });
    EXPECT_FALSE(t.stop());
    t.arm();
    EXPECT_TRUE(t.stop());
    EXPECT_FALSE(t.pending());
    t.arm();
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(OneShotTimerTest, StopWaitsForARunInProgress) {
  std::atomic<bool> entered{false}, release{false}, finished{false};
  OneShotTimer t("timer-test", std::chrono::milliseconds(1), [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  t.arm();
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  t.stop();
  EXPECT_TRUE(finished);  // stop returned only after the run ended
  releaser.join();
}

}  // namespace inotify_test
}  // namespace zanu::platform
