#include "base/log.h"

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/strings.h"

namespace zanu {
namespace {

// Standard error on a pipe that a slow reader drains: lines longer than the pipe takes at once
// are written in parts, and short ones go without waiting for each other. Every line must
// still come out whole.
TEST(LogLine, LinesFromManyThreadsStayWholeOnAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]);
  UniqueFd savedErr(::dup(STDERR_FILENO));
  ASSERT_GE(savedErr.get(), 0);
  ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  ::close(p[1]);

  std::string got;
  std::thread reader([&] {
    char buf[512];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const std::vector<size_t> sizes = {12, 3000, 4060, 5000, 70000};
  constexpr int kThreads = 8, kLines = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &sizes] {
      for (int i = 0; i < kLines; ++i) {
        const size_t n = sizes[static_cast<size_t>(i) % sizes.size()];
        logLine("[t] " + std::to_string(n) + " " + std::string(n, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(::dup2(savedErr.get(), STDERR_FILENO), STDERR_FILENO);
  reader.join();

  auto lines = splitString(got, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().empty());  // the text ends with a newline
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    // "YYYY/MM/DD HH:MM:SS [t] <n> <n letters>"
    const size_t tag = line.find(" [t] ");
    ASSERT_EQ(tag, 19u) << line.substr(0, 80);
    const size_t space = line.find(' ', tag + 5);
    ASSERT_NE(space, std::string::npos);
    const size_t n = std::stoul(line.substr(tag + 5, space - tag - 5));
    const std::string text = line.substr(space + 1);
    ASSERT_EQ(text.size(), n) << line.substr(0, 80);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace zanu
