#pragma once
// File descriptors: one owner that closes, one write loop.
#include <string_view>
#include <utility>

namespace zanu {

// Owns a descriptor and closes it once; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the close's own result (0, or -1 with errno), 0 when nothing was owned.
  int reset();

 private:
  int fd_ = -1;
};

// Writes every byte, continuing after short writes and interrupted calls. False with errno set
// on the first failure.
bool writeAll(int fd, std::string_view data);
// The same on a socket, without SIGPIPE when the peer has gone (send with MSG_NOSIGNAL); a
// send that takes nothing counts as a failure.
bool sendAll(int fd, std::string_view data);

}  // namespace zanu
