#pragma once
// The proxy's connections: TCP sockets with deadlines, a connection with bytes read ahead in
// front of it, and TLS (OpenSSL) over any of them.
#include <openssl/types.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "net/http.h"

namespace zanu::mitm {

using SteadyTime = std::chrono::steady_clock::time_point;

// A byte stream with deadlines, a write side that can be shut and the two addresses.
class NetConn : public Conn {
 public:
  // Reads and writes after the deadline fail with "i/o timeout"; nullopt removes it.
  virtual void setDeadline(std::optional<SteadyTime> deadline) = 0;
  // Shuts the write side (a half-close).
  virtual void closeWrite() = 0;
  virtual std::string remoteAddr() const = 0;
  virtual std::string localAddr() const = 0;
};

class TcpConn final : public NetConn {
 public:
  explicit TcpConn(UniqueFd fd);
  Result<size_t> read(char* buf, size_t n) override;
  Status writeAll(std::string_view bytes) override;
  // Shuts both directions (a reader blocked on another thread wakes up); the descriptor is
  // closed when the object goes.
  void close() override;
  int nativeHandle() override { return fd_.get(); }
  void setDeadline(std::optional<SteadyTime> deadline) override;
  void closeWrite() override;
  std::string remoteAddr() const override;
  std::string localAddr() const override;

 private:
  Status waitFor(short events);
  UniqueFd fd_;
  std::atomic<int64_t> deadlineNs_{0};  // steady clock; 0: none
};

// A connection with bytes already read from it kept in front: reads return those first.
class BufferedConn final : public NetConn {
 public:
  BufferedConn(std::unique_ptr<NetConn> inner, std::string pending);
  Result<size_t> read(char* buf, size_t n) override;
  Status writeAll(std::string_view bytes) override { return inner_->writeAll(bytes); }
  void close() override { inner_->close(); }
  int nativeHandle() override { return inner_->nativeHandle(); }
  void setDeadline(std::optional<SteadyTime> d) override { inner_->setDeadline(d); }
  void closeWrite() override { inner_->closeWrite(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string localAddr() const override { return inner_->localAddr(); }

 private:
  std::unique_ptr<NetConn> inner_;
  std::string pending_;
  size_t off_ = 0;
};

// TLS over another connection (its bytes go through a memory-free BIO of our own, so bytes a
// handshake read ahead are not lost).
class TlsConn final : public NetConn {
 public:
  // Takes ownership of ssl, which is attached to inner here.
  TlsConn(std::unique_ptr<NetConn> inner, SSL* ssl);
  ~TlsConn() override;
  // Runs the handshake (client or server side, as ssl was set up); the error text names the
  // TLS failure, or the connection's own error.
  Status handshake();
  Result<size_t> read(char* buf, size_t n) override;
  Status writeAll(std::string_view bytes) override;
  void close() override;
  int nativeHandle() override { return inner_->nativeHandle(); }
  void setDeadline(std::optional<SteadyTime> d) override { inner_->setDeadline(d); }
  void closeWrite() override { inner_->closeWrite(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  SSL* ssl() const { return ssl_; }
  NetConn& inner() { return *inner_; }

 private:
  std::string failureText(int ret, std::string_view what);
  std::unique_ptr<NetConn> inner_;
  SSL* ssl_ = nullptr;
  std::string ioError_;  // the inner connection's last failure, for the error text
  friend struct TlsBio;
};

// A TCP connection to host:port, trying every address of the name in turn within timeout
// (zero: no limit). Stops early when stop is requested.
Result<std::unique_ptr<TcpConn>> dialTCPDirect(const std::string& host, const std::string& port,
                                               std::chrono::nanoseconds timeout, std::stop_token stop);

class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> listen(const std::string& addr);
  ~TcpListener();
  // Blocks until a connection comes; fails once shut.
  Result<std::unique_ptr<TcpConn>> accept();
  // Wakes a blocked accept and refuses further ones.
  void shut();
  std::string addr() const;  // the bound address ("127.0.0.1:41234")
  int port() const;

 private:
  UniqueFd fd_;
};

// "ip:port" of a socket address.
std::string sockaddrText(const struct sockaddr* sa);

}  // namespace zanu::mitm
