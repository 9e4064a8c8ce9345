#include "net/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/wire.h"

namespace zanu {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 1u << 20;          // like Go's DefaultMaxHeaderBytes
constexpr size_t kBufferedReplyLimit = 4u << 20;     // past this an unflushed reply streams
constexpr size_t kStreamChunk = 64u << 10;           // once streaming, send in pieces this big
constexpr auto kDrainTime = std::chrono::seconds(2);  // reading left-over input before a close
constexpr size_t kDrainBytes = 256u << 10;           // ... and at most this much of it
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// At most one line per period for a recurring trouble, however often it happens.
class Throttled {
 public:
  explicit Throttled(std::chrono::steady_clock::duration every) : every_(every) {}
  bool due() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < every_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

std::string sv(beast::string_view s) { return std::string(s.data(), s.size()); }

// A connection handed over by hijack(). The context the socket belongs to travels with it.
class SocketConn final : public Conn {
 public:
  SocketConn(std::shared_ptr<net::io_context> ioc, tcp::socket sock, std::string pending)
      : ioc_(std::move(ioc)), sock_(std::move(sock)), pending_(std::move(pending)) {}
  ~SocketConn() override { close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return 0;
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    error_code ec;
    size_t k = sock_.read_some(net::buffer(buf, n), ec);
    if (ec == net::error::eof) return 0;
    if (ec) return fail(ec.message());
    return k;
  }

  Status writeAll(std::string_view bytes) override {
    error_code ec;
    net::write(sock_, net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  void close() override {
    if (!sock_.is_open()) return;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  int nativeHandle() override { return sock_.is_open() ? sock_.native_handle() : -1; }

  Result<int> release(std::string& pending) {
    if (!sock_.is_open()) return fail("connection closed");
    error_code ec;
    int fd = sock_.release(ec);
    if (ec) return fail(ec.message());
    pending = std::move(pending_);
    pending_.clear();
    return fd;
  }

 private:
  std::shared_ptr<net::io_context> ioc_;  // declared first: outlives the socket
  tcp::socket sock_;
  std::string pending_;
};

std::string statusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string text = sv(reason);
  if (text.empty() || text.front() == '<') text = fmt::format("status code {}", status);
  return fmt::format("HTTP/1.1 {:03d} {}\r\n", status, text);
}

struct Shared {
  Handler handler;
  ServerOptions opts;
  std::atomic<size_t> liveConnections{0};
  mutable std::atomic<size_t> runningHandlers{0};  // handlers running now
  std::mutex refusalMu;
  std::chrono::steady_clock::time_point lastRefusalLog{};
};

// Counts a connection as live for its whole life.
struct ConnectionSlot {
  std::atomic<size_t>& live;
  explicit ConnectionSlot(std::atomic<size_t>& l) : live(l) {}
  ~ConnectionSlot() { live.fetch_sub(1); }
};

// One accepted connection, served on its own thread with blocking reads that wait at most
// until the deadline. The socket is taken out of the server's event loop (which would
// otherwise wake for every request); it goes back into it only when the connection is
// hijacked. A connection costs its socket and its thread, nothing more.
struct Connection {
  std::shared_ptr<net::io_context> ioc;  // the server's, for a hijacked socket
  int fd;
  tcp protocol;
  beast::flat_buffer buf;
  std::string remoteAddr;
  std::chrono::steady_clock::time_point deadline = kNoDeadline;

  Connection(std::shared_ptr<net::io_context> c, int f, tcp proto)
      : ioc(std::move(c)), fd(f), protocol(proto) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <class Rep, class Period>
  void expiresAfter(std::chrono::duration<Rep, Period> d) {
    deadline = std::chrono::steady_clock::now() + d;
  }
  void expiresNever() { deadline = kNoDeadline; }

  // Beast's synchronous read stream over the socket; a read past the deadline fails with
  // beast::error::timeout.
  struct Reader {
    Connection& c;
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
      error_code ec;
      size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
      ec = {};
      net::mutable_buffer into;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        into = *it;
        if (into.size() > 0) break;
      }
      if (into.size() == 0) return 0;
      for (;;) {
        if (!c.waitReadable(ec)) return 0;
        ssize_t k = ::recv(c.fd, into.data(), into.size(), 0);
        if (k > 0) return static_cast<size_t>(k);
        if (k == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  };
  Reader reader() { return Reader{*this}; }

  bool waitReadable(error_code& ec) {
    for (;;) {
      int waitMs = -1;
      if (deadline != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, waitMs);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  bool sendRaw(std::string_view a, std::string_view b = {}, std::string_view c = {},
               std::string_view d = {}) {
    iovec parts[4] = {{const_cast<char*>(a.data()), a.size()},
                      {const_cast<char*>(b.data()), b.size()},
                      {const_cast<char*>(c.data()), c.size()},
                      {const_cast<char*>(d.data()), d.size()}};
    iovec* next = parts;
    int left = 4;
    while (left > 0) {
      if (next->iov_len == 0) {
        ++next;
        --left;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<size_t>(left);
      ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto sent = static_cast<size_t>(k);
      while (left > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    return true;
  }

  // Sends a short final reply to a request that cannot be served, then closes.
  void rejectAndClose(int status, std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
    std::string head = statusLine(status);
    head += fmt::format("Content-Type: {}\r\nConnection: close\r\n", type);
    head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    sendRaw(head, body);
    closeGracefully(true);
  }

  // Half-closes, then reads what the client still sends for a moment, so the reply is not
  // lost to a reset caused by unread input.
  void closeGracefully(bool drain) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    if (drain) {
      expiresAfter(kDrainTime);
      char scratch[16384];
      size_t drained = 0;
      auto r = reader();
      while (drained < kDrainBytes) {
        error_code rec;
        size_t got = r.read_some(net::buffer(scratch), rec);
        if (rec) break;
        drained += got;
      }
    }
    ::close(fd);
    fd = -1;
  }

  // The socket back in the server's loop, for a hijacked connection.
  tcp::socket takeSocket() {
    tcp::socket sock(*ioc);
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) throw boost::system::system_error(ec);
    fd = -1;
    return sock;
  }
};

enum class BodyMode { Chunked, Length, UntilClose, None };

class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(Connection& c, bool head, bool http11, bool keepAlive)
      : conn_(c), head_(head), http11_(http11), close_(!keepAlive) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (hijacked_ || status_ != 0) return;
    status_ = status;
  }

  size_t write(std::string_view bytes) override {
    if (hijacked_ || broken_) return 0;
    if (status_ == 0) status_ = 200;
    if (!bodyAllowedForStatus(status_)) return 0;
    if (bytes.empty()) return 0;
    buf_.append(bytes);
    if (!headerSent_ ? buf_.size() >= kBufferedReplyLimit : buf_.size() >= kStreamChunk) {
      sendPending();
    }
    return broken_ ? 0 : bytes.size();
  }

  void flush() override {
    if (hijacked_ || broken_) return;
    if (status_ == 0) status_ = 200;
    sendPending();
  }

  void endUnsized() override {
    if (hijacked_ || broken_) return;
    if (status_ == 0) status_ = 200;
    if (headerSent_) return sendPending();
    unsized_ = true;  // finish() sends the head, the body and its end together
  }

  Result<std::unique_ptr<Conn>> hijack() override {
    if (hijacked_) return fail("http: connection has been hijacked");
    hijacked_ = true;
    auto data = conn_.buf.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    conn_.buf.consume(conn_.buf.size());
    conn_.expiresNever();
    try {
      return std::unique_ptr<Conn>(new SocketConn(conn_.ioc, conn_.takeSocket(), std::move(pending)));
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  int status() const override { return status_; }

  bool clientGone() override {
    if (hijacked_ || broken_) return true;
    int fd = conn_.fd;
    if (fd < 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    // Readable: either a pipelined request (still there) or an orderly close.
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Whether the handler decided a status or wrote anything.
  bool answered() const { return status_ != 0 || hijacked_; }
  void closeAfterReply() { close_ = true; }
  bool hijacked() const { return hijacked_; }
  bool mustClose() const { return close_ || broken_; }
  bool headerSent() const { return headerSent_; }

  // The handler has returned: sends what is left.
  void finish() {
    if (hijacked_ || broken_) return;
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (!unsized_) return sendWhole();
      if (sendUnsizedWhole()) return;
    }
    sendBody(buf_);
    buf_.clear();
    switch (mode_) {
      case BodyMode::Chunked:
        if (!conn_.sendRaw("0\r\n\r\n")) broken_ = true;
        break;
      case BodyMode::Length:
        if (remaining_ > 0) close_ = true;  // the client will see a short body
        break;
      case BodyMode::UntilClose:
        close_ = true;
        break;
      case BodyMode::None:
        break;
    }
  }

  // The handler failed: a 500 when nothing went out yet, else the connection is cut.
  void failed() {
    if (hijacked_) return;
    if (headerSent_ || broken_) {
      close_ = true;
      broken_ = true;
      return;
    }
    headers_ = Headers();
    buf_.clear();
    status_ = 500;
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    headers_.set("X-Content-Type-Options", "nosniff");
    buf_ = "Internal Server Error\n";
    sendWhole();
  }

 private:
  void sendPending() {
    if (!headerSent_) {
      sendHead(false);
      if (broken_) return;
    }
    std::string pending;
    pending.swap(buf_);
    sendBody(pending);
  }

  std::string renderHead(bool whole) {
    Headers& h = headers_;
    bool bodyOK = bodyAllowedForStatus(status_);
    if (equalFoldASCII(h.get("Connection"), "close")) close_ = true;
    h.del("Transfer-Encoding");
    if (!bodyOK) {
      h.del("Content-Length");
      mode_ = BodyMode::None;
    } else {
      if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && !buf_.empty()) {
        h.set("Content-Type", sniffContentType(buf_));
      }
      int64_t declared = -1;
      auto parsed = parseInt64(h.get("Content-Length"));
      if (parsed) declared = *parsed;
      if (h.has("Content-Length") && (!parsed || declared < 0)) {
        h.del("Content-Length");
        declared = -1;
      }
      if (whole) {
        // A HEAD handler may announce the length of the body it did not write.
        if (!(head_ && buf_.empty() && declared >= 0)) {
          h.set("Content-Length", std::to_string(buf_.size()));
        }
        mode_ = BodyMode::None;
      } else if (declared >= 0) {
        mode_ = head_ ? BodyMode::None : BodyMode::Length;
        remaining_ = static_cast<uint64_t>(declared);
      } else if (head_) {
        mode_ = BodyMode::None;
      } else if (http11_) {
        mode_ = BodyMode::Chunked;
        h.set("Transfer-Encoding", "chunked");
      } else {
        mode_ = BodyMode::UntilClose;
        close_ = true;
      }
    }
    if (!h.has("Date")) h.set("Date", httpDate(nowTime()));
    if (close_) {
      h.set("Connection", "close");
    } else if (!http11_) {
      h.set("Connection", "keep-alive");
    }
    std::string out = statusLine(status_);
    for (const auto& [name, values] : h.all()) {
      if (!validHeaderName(name)) continue;
      for (const auto& v : values) {
        out += name;
        out += ": ";
        out += cleanHeaderValue(v);
        out += "\r\n";
      }
    }
    out += "\r\n";
    return out;
  }

  void sendHead(bool whole) {
    std::string head = renderHead(whole);
    headerSent_ = true;
    if (!conn_.sendRaw(head)) broken_ = true;
  }

  void sendWhole() {
    std::string head = renderHead(true);
    headerSent_ = true;
    bool withBody = !head_ && bodyAllowedForStatus(status_);
    if (!conn_.sendRaw(head, withBody ? std::string_view(buf_) : std::string_view())) {
      broken_ = true;
    }
    buf_.clear();
  }

  // A reply whose length goes unannounced and that was never flushed: the bytes flush() and
  // finish() would send, chunked, in one write. False when the rest is left to finish().
  bool sendUnsizedWhole() {
    std::string head = renderHead(false);
    headerSent_ = true;
    if (mode_ != BodyMode::Chunked) {
      if (!conn_.sendRaw(head)) broken_ = true;
      return broken_;
    }
    bool ok = buf_.empty() ? conn_.sendRaw(head, "0\r\n\r\n")
                           : conn_.sendRaw(head, fmt::format("{:x}\r\n", buf_.size()), buf_,
                                           "\r\n0\r\n\r\n");
    buf_.clear();
    if (!ok) broken_ = true;
    return true;
  }

  void sendBody(std::string_view data) {
    if (data.empty() || broken_) return;
    bool ok = true;
    switch (mode_) {
      case BodyMode::Chunked:
        ok = conn_.sendRaw(fmt::format("{:x}\r\n", data.size()), data, "\r\n");
        break;
      case BodyMode::Length: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        if (n < data.size()) close_ = true;  // more than announced: the rest is dropped
        remaining_ -= n;
        if (n > 0) ok = conn_.sendRaw(data.substr(0, n));
        break;
      }
      case BodyMode::UntilClose:
        ok = conn_.sendRaw(data);
        break;
      case BodyMode::None:
        break;
    }
    if (!ok) broken_ = true;
  }

  Connection& conn_;
  bool head_;
  bool http11_;
  bool close_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  bool headerSent_ = false;
  bool unsized_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  BodyMode mode_ = BodyMode::None;
  uint64_t remaining_ = 0;
};

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void serveRequests(const Shared& shared, std::shared_ptr<net::io_context> ioc, tcp::socket sock);

void serveConnection(std::shared_ptr<Shared> shared, std::shared_ptr<net::io_context> ioc,
                     tcp::socket sock) {
  ConnectionSlot slot(shared->liveConnections);
  TaskScope task;
  try {
    serveRequests(*shared, std::move(ioc), std::move(sock));
  } catch (const std::exception& e) {
    logf("[http] connection failed: {}", e.what());
  }
}

void serveRequests(const Shared& shared, std::shared_ptr<net::io_context> ioc, tcp::socket sock) {
  const ServerOptions& opts = shared.opts;
  error_code epErr, optErr;
  auto peer = sock.remote_endpoint(epErr);
  sock.set_option(tcp::no_delay(true), optErr);  // replies and stream pieces go out at once
  tcp protocol = tcp::v4();
  if (auto local = sock.local_endpoint(epErr); !epErr) protocol = local.protocol();
  error_code relErr;
  int fd = sock.release(relErr);
  if (relErr) return;  // the socket closes with it
  // Blocking from here on: reads wait in poll with the deadline.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  Connection c(ioc, fd, protocol);
  c.remoteAddr = epErr ? "" : endpointText(peer);
  auto headerTimeout = std::chrono::seconds(std::max(1, opts.headerReadTimeoutSeconds));
  auto bodyTimeout = std::chrono::seconds(std::max(1, opts.bodyReadTimeoutSeconds));

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is set once the route is known; a declared length is checked then too.
    parser.body_limit(boost::none);

    c.expiresAfter(headerTimeout);
    error_code ec;
    auto reader = c.reader();
    try {
      http::read_header(reader, c.buf, parser, ec);
    } catch (const std::length_error&) {
      // A single header value past 64 KiB does not fit Beast's header map.
      return c.rejectAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::header_limit) {
      return c.rejectAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec) {
      bool quiet = ec == http::error::end_of_stream || ec == beast::error::timeout ||
                   ec == net::error::eof || ec == net::error::connection_reset ||
                   ec == http::error::partial_message || ec.category() == net::error::get_system_category();
      if (quiet) return c.closeGracefully(false);
      return c.rejectAndClose(400, "400 Bad Request");
    }

    auto& msg = parser.get();
    Request r;
    r.method = sv(msg.method_string());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) r.header.add(sv(f.name_string()), sv(f.value()));
    r.host = r.header.get("Host");
    r.header.del("Host");
    r.remoteAddr = c.remoteAddr;
    if (!parseTarget(r.method, sv(msg.target()), r)) {
      return c.rejectAndClose(400, "400 Bad Request: invalid URI");
    }
    const bool head = r.method == "HEAD";
    const bool http11 = msg.version() >= 11;

    // The route's token check runs before a byte of the body is read: a refused client
    // cannot make the server hold its upload.
    if (shared.opts.beforeBody) {
      ServerWriter gate(c, head, http11, msg.keep_alive());
      bool failedGate = false;
      try {
        shared.opts.beforeBody(gate, r);
      } catch (const std::exception& e) {
        logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), e.what());
        failedGate = true;
      }
      if (failedGate || gate.answered()) {
        if (!parser.is_done()) gate.closeAfterReply();
        if (failedGate) gate.failed();
        else gate.finish();
        if (gate.mustClose()) return c.closeGracefully(!parser.is_done());
        continue;
      }
    }

    const size_t limit = r.maxBodyBytes > 0 ? r.maxBodyBytes : opts.maxBodyBytes;
    // A route may answer its body refusals as JSON for its clients.
    auto refuseBody = [&](int status, std::string_view plain) {
      if (r.bodyRefusalDetail.empty()) return c.rejectAndClose(status, plain);
      std::string detail = status == 413 ? "request body too large" : r.bodyRefusalDetail;
      c.rejectAndClose(status, "{\"detail\":\"" + detail + "\"}", "application/json");
    };
    bool oversize = false;
    if (auto declared = parser.content_length(); declared && *declared > limit) {
      if (!r.oversizeToHandler) return refuseBody(413, "413 Request Entity Too Large");
      oversize = true;
    }
    parser.body_limit(static_cast<std::uint64_t>(limit));
    if (!oversize && !parser.is_done()) {
      if (http11 && equalFoldASCII(sv(msg[http::field::expect]), "100-continue")) {
        if (!c.sendRaw("HTTP/1.1 100 Continue\r\n\r\n")) return c.closeGracefully(false);
      }
      // One deadline for the whole body: a client trickling bytes cannot hold the thread.
      c.expiresAfter(bodyTimeout);
      while (!parser.is_done()) {
        try {
          http::read_some(reader, c.buf, parser, ec);
        } catch (const std::length_error&) {
          return c.rejectAndClose(431, "431 Request Header Fields Too Large");
        }
        if (ec == http::error::body_limit) {
          if (!r.oversizeToHandler) return refuseBody(413, "413 Request Entity Too Large");
          oversize = true;
          break;
        }
        if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream) {
          // A malformed body (a chunk size that overflows, say) gets an answer, not silence.
          return refuseBody(400, "400 Bad Request");
        }
        if (ec == beast::error::timeout && !r.bodyRefusalDetail.empty()) return refuseBody(400, "");
        if (ec) return c.closeGracefully(false);
      }
    }
    c.expiresNever();
    if (oversize) {
      // The rest of the body stays unread: the handler answers, then the connection ends.
      r.bodyTooLarge = true;
      r.body.clear();
    } else {
      r.body = std::move(msg.body());
    }

    ServerWriter w(c, head, http11, msg.keep_alive());
    if (oversize) w.closeAfterReply();
    shared.runningHandlers.fetch_add(1);
    struct Running {
      std::atomic<size_t>& n;
      ~Running() { n.fetch_sub(1); }
    } running{shared.runningHandlers};
    try {
      shared.handler(w, r);
    } catch (const std::exception& e) {
      logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), e.what());
      w.failed();
    } catch (...) {
      logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), "unknown exception");
      w.failed();
    }
    if (w.hijacked()) return;  // the socket belongs to the handler now
    w.finish();
    if (w.mustClose()) return c.closeGracefully(oversize);
  }
}

bool parsePort(const std::string& text, unsigned short& out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 65535) return false;
  out = static_cast<unsigned short>(v);
  return true;
}

}  // namespace

Result<int> releaseHijackedSocket(Conn& c, std::string& pending) {
  auto* sc = dynamic_cast<SocketConn*>(&c);
  if (sc == nullptr) return fail("not a server connection");
  return sc->release(pending);
}

struct HttpServer::Impl {
  std::shared_ptr<Shared> shared;
  // Shared with every connection: their sockets belong to it and may outlive the server.
  std::shared_ptr<net::io_context> ioc = std::make_shared<net::io_context>(1);
  tcp::acceptor acceptor{*ioc};
  net::steady_timer retry{*ioc};
  int port = 0;
  std::thread bg;
  // Kept open so that, out of descriptors, a waiting client can still be taken and closed
  // instead of waiting in the backlog.
  int spareFd = -1;
  Throttled setupFailureLog{kRefusalLogEvery};

  Impl() { spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  ~Impl() {
    if (spareFd >= 0) ::close(spareFd);
  }

  // At most one line a minute, however many connections are refused.
  void logRefusal() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shared->refusalMu);
    if (shared->lastRefusalLog != std::chrono::steady_clock::time_point{} &&
        now - shared->lastRefusalLog < kRefusalLogEvery) {
      return;
    }
    shared->lastRefusalLog = now;
    logf("[http] {} connections open: closing new ones until some end",
         shared->opts.maxConnections);
  }

  void logSetupFailure(const std::string& what) {
    if (setupFailureLog.due()) logf("[http] cannot take a connection: {}; closing it", what);
  }

  // Out of descriptors: closes the clients waiting to be accepted, using the spare.
  void refuseWaiting() {
    if (spareFd < 0) return;
    ::close(spareFd);
    spareFd = -1;
    for (;;) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
    }
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
      // Nothing a connection's set-up throws may reach the loop: that would end serving.
      try {
        onAccepted(ec, std::move(sock));
      } catch (const std::exception& e) {
        logSetupFailure(e.what());
        if (acceptor.is_open()) accept();
      }
    });
  }

  void onAccepted(error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: wait a moment instead of spinning.
      logSetupFailure(ec.message());
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) refuseWaiting();
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    // Each connection holds a thread: past the cap a new one is closed at once.
    if (shared->liveConnections.fetch_add(1) >= shared->opts.maxConnections) {
      shared->liveConnections.fetch_sub(1);
      error_code ignored;
      sock.close(ignored);
      logRefusal();
      accept();
      return;
    }
    try {
      std::thread(serveConnection, shared, ioc, std::move(sock)).detach();
    } catch (const std::exception& e) {
      // The socket went with the thread's arguments and is closed with them.
      shared->liveConnections.fetch_sub(1);
      logSetupFailure(e.what());
    }
    accept();
  }
};

HttpServer::HttpServer(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->handler = std::move(handler);
  impl_->shared->opts = std::move(opts);
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->bg.joinable()) impl_->bg.join();
  error_code ec;
  impl_->acceptor.close(ec);
}

Status HttpServer::listen(const std::string& host, const std::string& port) {
  std::string where = fmt::format("{}:{}", host, port);
  unsigned short portNum = 0;
  if (!parsePort(port, portNum)) return fail(fmt::format("listen tcp {}: invalid port {}", where, quoteQ(port)));
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), portNum);
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, portNum);
    } else {
      tcp::resolver resolver(*impl_->ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        return fail(fmt::format("listen tcp {}: {}", where, ec ? ec.message() : "no address"));
      }
      ep = results.begin()->endpoint();
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), portNum);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail(fmt::format("listen tcp {}: {}", where, ec.message()));
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (host.empty() && ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return fail(fmt::format("listen tcp {}: {}", where, ec.message()));
  }
  impl_->port = acc.local_endpoint(ec).port();
  return {};
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return fail("http: server is not listening");
  impl_->accept();
  try {
    impl_->ioc->run();
  } catch (const std::exception& e) {
    return fail(fmt::format("http: serve: {}", e.what()));
  }
  return {};
}

void HttpServer::start() {
  impl_->bg = std::thread([this] {
    if (auto st = serve(); !st) logf("[http] {}", st.error().message);
  });
}

void HttpServer::stop() {
  net::post(*impl_->ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->retry.cancel();
  });
}

bool HttpServer::waitHandlersDone(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (impl_->shared->runningHandlers.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace zanu
