#pragma once
// A small SMTP server on the loopback address for the mailer tests: plain, implicit TLS or
// STARTTLS, with AUTH PLAIN offered, recording every command and message; or silent (accepts,
// never answers).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanu::audit::testutil {

class FakeSMTP {
 public:
  enum class TLS { None, Implicit, StartTLS };
  explicit FakeSMTP(bool ipv6 = false, bool silent = false, TLS tls = TLS::None, const std::string& cert = "",
                    const std::string& key = "")
      : silent_(silent), tls_(tls) {
    if (tls != TLS::None) {
      // OpenSSL writes to the socket itself: a client that gives up mid-handshake must not
      // end the test process.
      std::signal(SIGPIPE, SIG_IGN);
      ctx_ = SSL_CTX_new(TLS_server_method());
      ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
      if (!ok_) return;
    }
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
    if (tls != TLS::None && !ok_) return;
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &n);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSMTP() {
    stop_ = true;
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    if (thread_.joinable()) thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  // Whether each message arrived over TLS.
  std::vector<bool> overTLS() const {
    std::lock_guard l(mu_);
    return overTLS_;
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
      ssl_ = nullptr;
      if (tls_ == TLS::Implicit && !startTLS(c)) {
        ::close(c);
        continue;
      }
      serve(c);
      if (ssl_) SSL_free(ssl_);
      ssl_ = nullptr;
      ::close(c);
    }
  }
  bool startTLS(int c) {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, c);
    if (SSL_accept(ssl_) == 1) return true;
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  ssize_t recvSome(int c, char* b, size_t n) {
    if (ssl_) return SSL_read(ssl_, b, static_cast<int>(n));
    return ::recv(c, b, n, 0);
  }
  bool readLine(int c, std::string& buf, std::string& line) {
    while (true) {
      auto at = buf.find("\r\n");
      if (at != std::string::npos) {
        line = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      char tmp[4096];
      ssize_t n = recvSome(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
  }
  void say(int c, const std::string& s) {
    if (ssl_) (void)SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    else (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL);
  }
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
      if (verb == "EHLO") {
        say(c, std::string("250-fake\r\n") + (tls_ == TLS::StartTLS && !ssl_ ? "250-STARTTLS\r\n" : "") +
                   "250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      } else if (verb == "STARTTLS" && tls_ == TLS::StartTLS && !ssl_) {
        say(c, "220 go ahead\r\n");
        buf.clear();
        if (!startTLS(c)) return;
      }
      else if (verb == "AUTH") say(c, "235 ok\r\n");
      else if (verb == "DATA") {
        say(c, "354 go\r\n");
        std::string msg;
        while (readLine(c, buf, line) && line != ".") msg += line + "\r\n";
        {
          std::lock_guard l(mu_);
          messages_.push_back(msg);
          overTLS_.push_back(ssl_ != nullptr);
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
  TLS tls_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> commands_, messages_;
  std::vector<bool> overTLS_;
  std::thread thread_;
};

}  // namespace zanu::audit::testutil
