#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace zanu {
namespace {

// More than a pipe holds at once: writeAll must keep going after short writes.
TEST(WriteAll, EveryByteThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(w.get(), data));
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

// A socket whose peer has gone: the send fails (EPIPE) instead of the process ending on
// SIGPIPE, whose default action this test program keeps.
TEST(SendAll, EveryByteThenFailsOnceThePeerHasGone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while (got.size() < data.size() && (n = ::read(b.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(sendAll(a.get(), data));
  reader.join();
  EXPECT_EQ(got, data);
  b.reset();
  errno = 0;
  EXPECT_FALSE(sendAll(a.get(), "after"));
  EXPECT_EQ(errno, EPIPE);
}

TEST(WriteAll, FailureKeepsErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  errno = 0;
  EXPECT_FALSE(writeAll(r.get(), "x"));  // the read end cannot be written
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(writeAll(w.get(), ""));
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int raw = p[0];
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the second owner
  UniqueFd c(p[1]);
  int kept = c.release();
  EXPECT_FALSE(c);
  EXPECT_EQ(c.reset(), 0);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // released: still open
  ::close(kept);
}

}  // namespace
}  // namespace zanu
