#pragma once
// A small SMTP server on the loopback address for the mailer tests: plain text only, with
// AUTH PLAIN offered, recording every command and message; or silent (accepts, never answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanu::audit::testutil {

class FakeSMTP {
 public:
  explicit FakeSMTP(bool ipv6 = false, bool silent = false) : silent_(silent) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 8) == 0;
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &n);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSMTP() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::vector<std::string> commands() const {
    std::lock_guard l(mu_);
    return commands_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  static bool readLine(int c, std::string& buf, std::string& line) {
    while (true) {
      auto at = buf.find("\r\n");
      if (at != std::string::npos) {
        line = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
  }
  static void say(int c, const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  void serve(int c) {
    std::string buf, line;
    if (silent_) {
      while (readLine(c, buf, line)) {
      }
      return;
    }
    say(c, "220 fake ESMTP\r\n");
    while (readLine(c, buf, line)) {
      {
        std::lock_guard l(mu_);
        commands_.push_back(line);
      }
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(toupper(ch));
      if (verb == "EHLO") say(c, "250-fake\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      else if (verb == "AUTH") say(c, "235 ok\r\n");
      else if (verb == "DATA") {
        say(c, "354 go\r\n");
        std::string msg;
        while (readLine(c, buf, line) && line != ".") msg += line + "\r\n";
        {
          std::lock_guard l(mu_);
          messages_.push_back(msg);
        }
        say(c, "250 queued\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 bye\r\n");
        return;
      } else say(c, "250 ok\r\n");
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  bool silent_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> commands_, messages_;
  std::thread thread_;
};

}  // namespace zanu::audit::testutil
