#include "mitm/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/files.h"
#include "mitm/ca.h"
#include "mitm/config.h"

namespace zanu::mitm {

namespace {

int64_t steadyNs(SteadyTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

std::string localOrPeer(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "";
}

// --- TCP ---

TcpConn::TcpConn(UniqueFd fd) : fd_(std::move(fd)) {
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpConn::setDeadline(std::optional<SteadyTime> d) { deadlineNs_ = d ? steadyNs(*d) : 0; }

Status TcpConn::waitFor(short events) {
  for (;;) {
    int64_t dl = deadlineNs_.load();
    int timeoutMs = -1;
    if (dl != 0) {
      int64_t left = dl - steadyNs(std::chrono::steady_clock::now());
      if (left <= 0) return fail("i/o timeout", ErrorKind::Timeout);
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1'000'000));
    }
    pollfd p{fd_.get(), events, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(errnoText(errno));
  }
}

Result<size_t> TcpConn::read(char* buf, size_t n) {
  for (;;) {
    if (auto st = waitFor(POLLIN); !st) return std::unexpected(st.error());
    ssize_t r = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return fail("read: " + errnoText(errno));
  }
}

Status TcpConn::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (auto st = waitFor(POLLOUT); !st) return st;
    ssize_t r = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return fail("write: " + errnoText(errno));
  }
  return {};
}

void TcpConn::close() { ::shutdown(fd_.get(), SHUT_RDWR); }
void TcpConn::closeWrite() { ::shutdown(fd_.get(), SHUT_WR); }
std::string TcpConn::remoteAddr() const { return localOrPeer(fd_.get(), true); }
std::string TcpConn::localAddr() const { return localOrPeer(fd_.get(), false); }

// --- buffered ---

BufferedConn::BufferedConn(std::unique_ptr<NetConn> inner, std::string pending)
    : inner_(std::move(inner)), pending_(std::move(pending)) {}

Result<size_t> BufferedConn::read(char* buf, size_t n) {
  if (off_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - off_);
    std::memcpy(buf, pending_.data() + off_, k);
    off_ += k;
    if (off_ == pending_.size()) {
      pending_.clear();
      off_ = 0;
    }
    return k;
  }
  return inner_->read(buf, n);
}

// --- TLS ---

struct TlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zanu-conn");
      BIO_meth_set_write_ex(bm, &TlsBio::write);
      BIO_meth_set_read_ex(bm, &TlsBio::read);
      BIO_meth_set_ctrl(bm, &TlsBio::ctrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    auto st = c->inner_->writeAll(std::string_view(data, n));
    if (!st) {
      c->ioError_ = st.error().message;
      return 0;
    }
    *written = n;
    return 1;
  }
  static int read(BIO* b, char* data, size_t n, size_t* got) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    auto r = c->inner_->read(data, n);
    if (!r) {
      c->ioError_ = r.error().message;
      return 0;
    }
    if (*r == 0) {
      c->ioError_ = "EOF";
      return 0;
    }
    *got = *r;
    return 1;
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsConn::TlsConn(std::unique_ptr<NetConn> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
  BIO* bio = BIO_new(TlsBio::method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

std::string TlsConn::failureText(int ret, std::string_view what) {
  int err = SSL_get_error(ssl_, ret);
  std::string lib = opensslErrorText("");
  if (err == SSL_ERROR_SSL || !lib.empty()) {
    std::string text = lib.empty() ? std::string(what) + " failed" : lib;
    long vr = SSL_get_verify_result(ssl_);
    if (vr != X509_V_OK && text.find("verify") != std::string::npos) {
      text += fmt::format(": {}", X509_verify_cert_error_string(vr));
    }
    return text;
  }
  if (!ioError_.empty()) return ioError_;
  return std::string(what) + " failed";
}

Status TlsConn::handshake() {
  ERR_clear_error();
  ioError_.clear();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return fail(failureText(r, "handshake"));
}

Result<size_t> TlsConn::read(char* buf, size_t n) {
  ERR_clear_error();
  ioError_.clear();
  size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return got;
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_ZERO_RETURN) return size_t(0);
  if (err == SSL_ERROR_SYSCALL && (ioError_.empty() || ioError_ == "EOF")) return size_t(0);
  return fail(failureText(r, "read"));
}

Status TlsConn::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    ioError_.clear();
    size_t put = 0;
    int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
    if (r != 1) return fail(failureText(r, "write"));
    bytes.remove_prefix(put);
  }
  return {};
}

void TlsConn::close() { inner_->close(); }

// --- dialing and listening ---

Result<std::unique_ptr<TcpConn>> dialTCPDirect(const std::string& host, const std::string& port,
                                               std::chrono::nanoseconds timeout, std::stop_token stop) {
  std::string target = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail(fmt::format("dial tcp {}: lookup {}: {}", target, host, gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    std::string addrText = sockaddrText(ai->ai_addr);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = fmt::format("dial tcp {}: connect: {}", addrText, errnoText(errno));
      continue;
    }
    bool done = false;
    while (!done) {
      if (stop.stop_requested()) return fail(fmt::format("dial tcp {}: operation was canceled", target));
      int waitMs = 200;
      if (timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return fail(fmt::format("dial tcp {}: i/o timeout", target), ErrorKind::Timeout);
        waitMs = static_cast<int>(std::min<int64_t>(left, 200));
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = poll(&p, 1, waitMs);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) done = true;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (!done || soErr != 0) {
      lastErr = fmt::format("dial tcp {}: connect: {}", addrText, errnoText(soErr ? soErr : errno));
      continue;
    }
    return std::make_unique<TcpConn>(std::move(fd));
  }
  return fail(lastErr);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return fail(fmt::format("listen tcp {}: missing port in address", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail(fmt::format("listen tcp {}: {}", addr, gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      lastErr = fmt::format("listen tcp {}: bind: {}", addr, errnoText(errno));
      continue;
    }
    auto l = std::unique_ptr<TcpListener>(new TcpListener());
    l->fd_ = std::move(fd);
    return l;
  }
  return fail(lastErr);
}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(UniqueFd(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail("accept: " + errnoText(errno));
  }
}

void TcpListener::shut() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::string TcpListener::addr() const { return localOrPeer(fd_.get(), false); }

int TcpListener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace zanu::mitm
