#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <pthread.h>

#include "base/log.h"
#include "base/tasks.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace zanu {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  std::vector<std::string> waitLines(size_t n) { return log.waitLines(n); }
  test::LogCapture log;
};

TEST_F(LogCapture, PrefixAndSingleNewline) {
  logf("[db] driver={} n={}", "sqlite", 3);
  logLine("[x] already ends\n");
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "[db] driver=sqlite n=3\n");
  EXPECT_EQ(lines[1].substr(20), "[x] already ends\n");
}

TEST_F(LogCapture, TaskRunsNamedAndCountedAndLogsFailure) {
  int before = liveTaskCount();
  EXPECT_GE(before, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::string name;
  spawnTask("a-very-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    std::unique_lock lock(mu);
    name = buf;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
    EXPECT_EQ(name, "a-very-long-tas");
    EXPECT_EQ(liveTaskCount(), before + 1);
    release = true;
    cv.notify_all();
  }

  spawnTask("boom", [] { throw std::runtime_error("disk full"); });
  auto lines = waitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "[task] boom failed: disk full\n");

  // Both tasks finish and leave the count where it was.
  test::eventually([&] { return liveTaskCount() == before; });
  EXPECT_EQ(liveTaskCount(), before);
  {
    TaskScope scope;
    EXPECT_EQ(liveTaskCount(), before + 1);
  }
  EXPECT_EQ(liveTaskCount(), before);
}

TEST(FatalLine, ExitsWithOne) {
  EXPECT_EXIT(fatalf("[test] cannot go on: {}", 42), ::testing::ExitedWithCode(1),
              R"([0-9]{2}:[0-9]{2}:[0-9]{2} \[test\] cannot go on: 42)");
}

}  // namespace
}  // namespace zanu
