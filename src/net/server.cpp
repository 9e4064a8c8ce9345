#include "net/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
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

#include "base/free_memory.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/cloexec_socket.h"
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
constexpr unsigned kLoopThreads = 2;  // event-loop threads reading every connection's requests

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


// A request body its handler reads as it arrives (Request::streamBody): the parser that read
// the head goes on with the body, a piece at a time into the handler's buffer.
struct StreamedBody {
  http::request_parser<http::buffer_body> parser;
  bool expectContinue = false;
  bool continued = false;  // "100 Continue" went out
  bool failed = false;     // the body cannot be read further
  std::chrono::seconds idle{120};  // each read waits at most this long for bytes

  StreamedBody(http::request_parser<http::string_body>&& head, uint64_t limit)
      : parser(std::move(head)) {
    parser.body_limit(limit);
  }
  bool done() const { return parser.is_done(); }
};

// A connection while its request's handler runs, on a handler thread with a blocking socket
// (reads wait at most until the deadline). The event loop read the request; the socket goes
// back to the loop for the next one, or to the handler when it hijacks the connection.
struct Connection {
  std::shared_ptr<net::io_context> ioc;  // the server's, for a hijacked socket
  int fd;
  tcp protocol;
  beast::flat_buffer buf;
  std::string remoteAddr;
  std::chrono::steady_clock::time_point deadline = kNoDeadline;
  std::string* capture = nullptr;  // set: sendRaw appends here instead of writing
  std::unique_ptr<StreamedBody> body;  // the request's body, while its handler reads it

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

  // Up to n bytes of the streamed body; 0 at its end.
  Result<size_t> readBody(char* out, size_t n, Request& r) {
    if (!body || n == 0) return 0;
    StreamedBody& b = *body;
    if (b.failed) return fail("request body: unreadable");
    if (b.done()) return 0;
    if (b.expectContinue && !b.continued) {
      b.continued = true;
      if (!sendRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
        b.failed = true;
        return fail("request body: connection lost");
      }
    }
    for (;;) {
      if (b.done()) return 0;
      auto& piece = b.parser.get().body();
      piece.data = out;
      piece.size = n;
      piece.more = true;
      expiresAfter(b.idle);
      error_code ec;
      auto rd = reader();
      http::read_some(rd, buf, b.parser, ec);
      expiresNever();
      const size_t got = n - piece.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) {
        b.failed = true;
        r.bodyTooLarge = true;
        return fail("request body too large");
      }
      if (ec) {
        b.failed = true;
        return fail("request body: " + ec.message());
      }
      if (got > 0) return got;
    }
  }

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
    if (capture != nullptr) {  // a reply written on the event loop: sent from there
      for (std::string_view part : {a, b, c, d}) capture->append(part);
      return true;
    }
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

constexpr size_t kReadChunk = 16u << 10;
constexpr size_t kFirstRead = 1024;  // the first read of a request: most fit in it
constexpr auto kReplyWriteTime = std::chrono::seconds(30);  // a reply the loop writes itself
// A handler thread without work for this long gives its allocator cache back: an idle thread
// is never asked for memory again until its next job, so the blocks it keeps stay unused.
constexpr auto kHandlerCacheTime = std::chrono::seconds(1);

// Handler threads: a request's handler gets one once the request is whole. Threads are made
// when every one is busy (a handler may run for long: streams, WebSockets) and end after a
// while without work. The thread that went idle last takes the next job, so a steady load
// keeps as many threads busy as it needs and the rest run out their idle time and end: the
// count follows the handlers that run, not the busiest moment seen.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Waiter* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return;
      }
      jobs_.push_back(std::move(job));
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::exception& e) {
      // No thread now: the next thread done with its job, or the next one made, takes it.
      logf("[http] cannot start a handler thread: {}", e.what());
    }
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;
  };

  void work() {
    Waiter me;
    std::unique_lock lock(mu_);
    for (;;) {
      std::function<void()> job;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        idle_.push_back(&me);
        auto handed = [&] { return me.job != nullptr; };
        const auto cacheTime = std::min<std::chrono::milliseconds>(kHandlerCacheTime, idleTime_);
        bool got = me.cv.wait_for(lock, cacheTime, handed);
        if (!got) {
          lock.unlock();
          releaseThreadCache();
          lock.lock();
          got = me.cv.wait_for(lock, idleTime_ - cacheTime, handed);
        }
        if (!got) {
          // Nobody can hand this thread a job once it is out of the list (the lock is held).
          std::erase(idle_, &me);
          return;
        }
        job = std::move(me.job);
        me.job = nullptr;
      }
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::chrono::milliseconds idleTime_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // posted while no thread was idle
  std::vector<Waiter*> idle_;               // the last one went idle last
};

// Connections per peer address that are still sending their request (headers or body).
class PeerSending {
 public:
  bool enter(const std::string& peer, size_t cap) {
    std::lock_guard lock(mu_);
    size_t& n = counts_[peer];
    if (n >= cap) {
      if (n == 0) counts_.erase(peer);
      return false;
    }
    ++n;
    return true;
  }
  void leave(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(peer);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, size_t> counts_;
};

struct Reading;

struct Shared {
  Handler handler;
  ServerOptions opts;
  size_t maxConnections = 0;  // from the options, else from the descriptor limit
  std::atomic<size_t> liveConnections{0};
  mutable std::atomic<size_t> runningHandlers{0};  // handlers running now
  std::atomic<bool> stopping{false};
  std::shared_ptr<HandlerPool> pool;
  PeerSending sending;
  Throttled refusalLog{kRefusalLogEvery};
  Throttled peerCapLog{kRefusalLogEvery};
  // Connections the loop is reading, so stop() can end them.
  std::mutex readingMu;
  std::unordered_map<Reading*, std::weak_ptr<Reading>> reading;
};

// Counts a connection as live for its whole life, across the loop and handler phases.
struct ConnectionSlot {
  std::shared_ptr<Shared> shared;
  explicit ConnectionSlot(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~ConnectionSlot() { shared->liveConnections.fetch_sub(1); }
};

// Counts a request's handler as running, from its dispatch until the job that serves the
// connection is done, however it ends: a stopping server waits for the count to drop.
struct RunningHandler {
  std::shared_ptr<Shared> shared;
  explicit RunningHandler(std::shared_ptr<Shared> s) : shared(std::move(s)) { shared->runningHandlers.fetch_add(1); }
  ~RunningHandler() { shared->runningHandlers.fetch_sub(1); }
};

void runHandler(std::shared_ptr<Shared> shared, std::shared_ptr<net::io_context> ioc,
                std::shared_ptr<ConnectionSlot> slot, std::shared_ptr<Connection> c,
                std::shared_ptr<Request> r, bool head, bool http11, bool keepAlive);

// A refusal of a request's body: plain text, or {"detail": ...} for a route whose clients read
// JSON (its own detail when the body cannot be read).
std::pair<std::string, std::string_view> bodyRefusal(const Request& r, int status, std::string_view plain) {
  if (r.bodyRefusalDetail.empty()) return {std::string(plain), "text/plain; charset=utf-8"};
  const std::string& detail = status == 413 ? std::string("request body too large") : r.bodyRefusalDetail;
  return {"{\"detail\":\"" + detail + "\"}", "application/json"};
}

// A connection while the event loop reads its request: a socket, a buffer and a parser. Every
// step runs on the connection's strand; nothing blocks.
struct Reading : std::enable_shared_from_this<Reading> {
  using Parser = http::request_parser<http::string_body>;
  enum class Phase { Header, Body };

  std::shared_ptr<Shared> shared;
  std::shared_ptr<net::io_context> ioc;
  std::shared_ptr<ConnectionSlot> slot;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  Phase phase = Phase::Header;
  Request req;
  std::string remoteAddr, peerHost;
  tcp protocol = tcp::v4();
  bool counted = false;  // among the peer's connections still sending
  bool started = false;  // bytes of the current request have come
  bool oversize = false; // the body is over the limit and the route answers that itself
  std::unique_ptr<StreamedBody> streamed;  // the body is left to the handler
  // The body deadline of a route that answers its refusals itself: the stream's own deadline
  // would close the socket before the answer could go out.
  std::optional<net::steady_timer> bodyTimer;
  bool bodyTimedOut = false;
  size_t drained = 0;

  Reading(std::shared_ptr<Shared> s, std::shared_ptr<net::io_context> c, std::shared_ptr<ConnectionSlot> sl,
          tcp::socket sock)
      : shared(std::move(s)), ioc(std::move(c)), slot(std::move(sl)), stream(std::move(sock)) {}

  ~Reading() {
    leaveSending();
    std::lock_guard lock(shared->readingMu);
    shared->reading.erase(this);
  }

  void registerSelf() {
    std::lock_guard lock(shared->readingMu);
    shared->reading.emplace(this, weak_from_this());
  }

  void leaveSending() {
    if (!counted) return;
    counted = false;
    shared->sending.leave(peerHost);
  }

  // Bytes came but the request is not whole: the connection counts against its peer's cap.
  bool enterSending() {
    if (counted) return true;
    size_t cap = shared->opts.maxSendingPerPeer;
    if (cap == 0 || shared->sending.enter(peerHost, cap)) {
      counted = cap != 0;
      return true;
    }
    if (shared->peerCapLog.due()) {
      logf("[http] {} connections from {} still sending their requests: closing new ones", cap,
           peerHost);
    }
    return false;
  }

  void closeNow() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  void startRequest() {
    if (shared->stopping) return closeNow();
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // The limit is set once the route is known; a declared length is checked then too.
    parser->body_limit(boost::none);
    phase = Phase::Header;
    started = false;
    oversize = false;
    streamed.reset();
    req = Request();
    if (buf.size() == 0) buf.shrink_to_fit();
    stream.expires_after(std::chrono::seconds(std::max(1, shared->opts.headerReadTimeoutSeconds)));
    parseBuffered();
  }

  void readMore() {
    // A connection waiting for its next request holds a small buffer: idle ones cost little.
    const size_t want = buf.size() == 0 ? kFirstRead : kReadChunk;
    stream.async_read_some(buf.prepare(want), [self = shared_from_this()](error_code ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(error_code ec, size_t n) {
    if (bodyTimedOut) return refuseBody(400, "");

    if (ec) return closeNow();  // end of stream, reset, deadline: nothing to answer
    buf.commit(n);
    parseBuffered();
  }

  void parseBuffered() {
    for (;;) {
      if (phase == Phase::Header && parser->is_header_done()) return onHeader();
      if (phase == Phase::Body && parser->is_done()) return dispatch();
      if (buf.size() == 0) {
        // Part of the request came and the rest is awaited: it counts against the peer's cap.
        if (started && !enterSending()) return closeNow();
        return readMore();
      }
      error_code ec;
      size_t used = 0;
      try {
        used = parser->put(buf.data(), ec);
      } catch (const std::length_error&) {
        // A single header value past 64 KiB does not fit Beast's header map.
        return replyAndClose(431, "431 Request Header Fields Too Large");
      }
      buf.consume(used);
      if (used > 0) started = true;
      if (ec == http::error::need_more) {
        started = true;
        if (!enterSending()) return closeNow();
        if (buf.size() >= kHeaderLimit + kReadChunk) return replyAndClose(431, "431 Request Header Fields Too Large");
        return readMore();
      }
      if (ec == http::error::header_limit) return replyAndClose(431, "431 Request Header Fields Too Large");
      if (ec == http::error::body_limit) {
        if (!req.oversizeToHandler) return refuseBody(413, "413 Request Entity Too Large");
        oversize = true;  // the rest stays unread: the handler answers, then the connection ends
        return dispatch();
      }
      if (ec) {
        return phase == Phase::Body ? refuseBody(400, "400 Bad Request") : replyAndClose(400, "400 Bad Request");
      }
      if (used == 0 && !parser->is_header_done()) {
        if (!enterSending()) return closeNow();
        return readMore();
      }
    }
  }

  void onHeader() {
    const ServerOptions& opts = shared->opts;
    auto& msg = parser->get();
    Request& r = req;
    r.method = sv(msg.method_string());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) r.header.add(sv(f.name_string()), sv(f.value()));
    r.host = r.header.get("Host");
    r.header.del("Host");
    r.remoteAddr = remoteAddr;
    if (!parseTarget(r.method, sv(msg.target()), r)) return replyAndClose(400, "400 Bad Request: invalid URI");
    const bool head = r.method == "HEAD";
    const bool http11 = msg.version() >= 11;

    // The route's token check runs before a byte of the body is read: a refused client
    // cannot make the server hold its upload. Its reply is written from here.
    if (opts.beforeBody) {
      std::string out;
      Connection capture(ioc, -1, protocol);
      capture.capture = &out;
      ServerWriter gate(capture, head, http11, msg.keep_alive());
      bool failedGate = false;
      try {
        opts.beforeBody(gate, r);
      } catch (const std::exception& e) {
        logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), e.what());
        failedGate = true;
      }
      if (failedGate || gate.answered()) {
        if (!parser->is_done()) gate.closeAfterReply();
        if (failedGate) gate.failed();
        else gate.finish();
        const bool close = gate.mustClose();
        return writeThen(std::move(out), close ? After::Close : After::NextRequest, !parser->is_done());
      }
    }

    const size_t limit = r.maxBodyBytes > 0 ? r.maxBodyBytes : opts.maxBodyBytes;
    if (auto declared = parser->content_length(); declared && *declared > limit) {
      if (!r.oversizeToHandler) return refuseBody(413, "413 Request Entity Too Large");
      oversize = true;
      return dispatch();
    }
    if (req.streamBody && !parser->is_done()) {
      // The handler reads the body itself, after its own checks: nothing of it is read here.
      const bool expect = http11 && equalFoldASCII(sv(msg[http::field::expect]), "100-continue");
      streamed = std::make_unique<StreamedBody>(std::move(*parser), static_cast<std::uint64_t>(limit));
      streamed->expectContinue = expect;
      streamed->idle = std::chrono::seconds(std::max(1, opts.bodyReadTimeoutSeconds));
      return dispatch();
    }
    parser->body_limit(static_cast<std::uint64_t>(limit));
    phase = Phase::Body;
    if (parser->is_done()) return dispatch();
    // One deadline for the whole body: a client trickling bytes cannot hold the connection.
    const auto bodyTime = std::chrono::seconds(std::max(1, opts.bodyReadTimeoutSeconds));
    if (req.bodyRefusalDetail.empty()) {
      stream.expires_after(bodyTime);
    } else {
      stream.expires_never();
      bodyTimer.emplace(stream.get_executor(), bodyTime);
      bodyTimer->async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->phase != Phase::Body) return;
        self->bodyTimedOut = true;
        error_code ignored;
        self->stream.socket().cancel(ignored);
      });
    }
    if (http11 && equalFoldASCII(sv(msg[http::field::expect]), "100-continue")) {
      return writeThen("HTTP/1.1 100 Continue\r\n\r\n", After::Parse, false);
    }
    parseBuffered();
  }

  enum class After { Parse, NextRequest, Close };

  void writeThen(std::string bytes, After after, bool drain) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    if (after != After::Parse) stream.expires_after(kReplyWriteTime);
    net::async_write(stream, net::buffer(*data),
                     [self = shared_from_this(), data, after, drain](error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       switch (after) {
                         case After::Parse: return self->parseBuffered();
                         case After::NextRequest:
                           self->leaveSending();
                           return self->startRequest();
                         case After::Close: return self->closeGracefully(drain);
                       }
                     });
  }

  void refuseBody(int status, std::string_view plain) {
    auto [body, type] = bodyRefusal(req, status, plain);
    replyAndClose(status, body, type);
  }

  // Sends a short final reply to a request that cannot be served, then closes.
  void replyAndClose(int status, std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
    if (bodyTimer) bodyTimer->cancel();
    std::string out = statusLine(status);
    out += fmt::format("Content-Type: {}\r\nConnection: close\r\n", type);
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    writeThen(std::move(out), After::Close, true);
  }

  // Half-closes, then reads what the client still sends for a moment, so the reply is not
  // lost to a reset caused by unread input.
  void closeGracefully(bool drain) {
    leaveSending();
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!drain) return closeNow();
    stream.expires_after(kDrainTime);
    drained = 0;
    drainSome();
  }

  void drainSome() {
    buf.clear();
    stream.async_read_some(buf.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained += n;
      if (ec || self->drained >= kDrainBytes) return self->closeNow();
      self->drainSome();
    });
  }

  // The request is whole: its handler runs on a handler thread with the socket made blocking.
  void dispatch() {
    if (bodyTimer) bodyTimer->cancel();
    leaveSending();
    stream.expires_never();
    const bool head = req.method == "HEAD";
    const bool http11 = streamed ? streamed->parser.get().version() >= 11 : parser->get().version() >= 11;
    const bool keepAlive = streamed ? streamed->parser.get().keep_alive() : parser->get().keep_alive();
    if (streamed) {
      req.body.clear();
    } else if (oversize) {
      req.bodyTooLarge = true;
      req.body.clear();
    } else {
      req.body = std::move(parser->get().body());
    }
    // Counted from here until its handler thread is done with the connection, so that a
    // server being stopped waits for it; one that is stopping already serves it no more (the
    // count is raised before stopping is read, and stop sets stopping before it reads the
    // count, so one of the two always sees the other).
    auto running = std::make_shared<RunningHandler>(shared);
    if (shared->stopping) return closeNow();
    error_code ec;
    tcp::socket sock = stream.release_socket();
    int fd = sock.release(ec);
    if (ec) return;  // the socket closes with it
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    auto c = std::make_unique<Connection>(ioc, fd, protocol);
    c->remoteAddr = remoteAddr;
    c->body = std::move(streamed);
    if (buf.size() > 0) {  // the start of a pipelined request
      auto into = c->buf.prepare(buf.size());
      c->buf.commit(net::buffer_copy(into, buf.data()));
    }
    auto job = [shared = shared, ioc = ioc, slot = slot, running = std::move(running),
                conn = std::shared_ptr<Connection>(std::move(c)), r = std::make_shared<Request>(std::move(req)), head,
                http11, keepAlive] {
      runHandler(shared, ioc, slot, conn, r, head, http11, keepAlive);
    };
    shared->pool->post(std::move(job));
  }
};

// Starts reading a connection's next request on the loop: a new connection, or one whose
// handler finished and keeps it alive.
void startReading(std::shared_ptr<Shared> shared, std::shared_ptr<net::io_context> ioc,
                  std::shared_ptr<ConnectionSlot> slot, tcp::socket sock, std::string remoteAddr,
                  std::string peerHost, tcp protocol, const beast::flat_buffer* pending) {
  auto rd = std::make_shared<Reading>(shared, ioc, std::move(slot), std::move(sock));
  rd->remoteAddr = std::move(remoteAddr);
  rd->peerHost = std::move(peerHost);
  rd->protocol = protocol;
  if (pending != nullptr && pending->size() > 0) {
    auto into = rd->buf.prepare(pending->size());
    rd->buf.commit(net::buffer_copy(into, pending->data()));
  }
  rd->registerSelf();
  net::post(rd->stream.get_executor(), [rd] { rd->startRequest(); });
}

std::string peerHostOf(const std::string& remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// Fills r from a parsed request head; false for a target that cannot be read.
bool requestFromHead(const http::request_parser<http::string_body>::value_type& msg, const std::string& remoteAddr,
                     Request& r) {
  r.method = sv(msg.method_string());
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) r.header.add(sv(f.name_string()), sv(f.value()));
  r.host = r.header.get("Host");
  r.header.del("Host");
  r.remoteAddr = remoteAddr;
  return parseTarget(r.method, sv(msg.target()), r);
}

// Runs the handler of one whole request on this thread; true when the connection may serve
// another request.
bool serveOne(Shared& shared, Connection& c, Request& r, bool head, bool http11, bool keepAlive) {
  ServerWriter w(c, head, http11, keepAlive);
  if (r.bodyTooLarge) w.closeAfterReply();
  if (c.body) {
    r.bodyReader = [&c, &r](char* buf, size_t n) { return c.readBody(buf, n, r); };
  }
  try {
    shared.handler(w, r);
  } catch (const std::exception& e) {
    logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), e.what());
    w.failed();
  } catch (...) {
    logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), "unknown exception");
    w.failed();
  }
  // A streamed body the handler left unread (it refused the request, or failed): the rest
  // is not read here, and the connection ends after the reply.
  const bool bodyLeft = c.body && (c.body->failed || !c.body->done());
  r.bodyReader = nullptr;
  c.body.reset();
  if (w.hijacked()) {
    c.fd = -1;  // the socket belongs to the handler now
    return false;
  }
  if (bodyLeft) w.closeAfterReply();
  w.finish();
  if (w.mustClose() || shared.stopping) {
    c.closeGracefully(r.bodyTooLarge || bodyLeft);
    return false;
  }
  return true;
}

constexpr int kLingerMs = 2;                // how long a handler thread waits for the next request
constexpr size_t kFastPathBytes = 64u << 10;  // ... and how much of it it reads itself

enum class Next { Request, Served, Closed, ToLoop };

// A kept-alive client usually sends its next request right after the reply: when that request
// is already whole on the socket, this thread serves it without a trip through the loop. Only
// bytes already there are read (never a wait for more), so a slow client still goes back to
// the loop, which reads it with deadlines.
Next takeWholeRequest(Shared& shared, Connection& c, Request& r, bool& head, bool& http11, bool& keepAlive) {
  if (c.buf.size() == 0) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, kLingerMs) <= 0) return Next::ToLoop;
  }
  while (c.buf.size() < kFastPathBytes) {
    auto into = c.buf.prepare(kReadChunk);
    ssize_t k = ::recv(c.fd, into.data(), into.size(), MSG_DONTWAIT);
    if (k > 0) {
      c.buf.commit(static_cast<size_t>(k));
      continue;
    }
    if (k == 0 && c.buf.size() == 0) {
      c.closeGracefully(false);
      return Next::Closed;
    }
    break;  // nothing more now (or the peer closed after a request: the loop sees that)
  }
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(true);
  const char* data = static_cast<const char*>(c.buf.data().data());
  size_t size = c.buf.size(), off = 0;
  try {
    while (!parser.is_done() && off < size) {
      error_code ec;
      size_t n = parser.put(net::buffer(data + off, size - off), ec);
      off += n;
      if (ec || n == 0) break;
    }
  } catch (const std::length_error&) {
    return Next::ToLoop;  // the loop answers it
  }
  if (!parser.is_done()) return Next::ToLoop;
  c.buf.consume(off);
  auto& msg = parser.get();
  r = Request();
  head = sv(msg.method_string()) == "HEAD";
  http11 = msg.version() >= 11;
  keepAlive = msg.keep_alive();
  if (!requestFromHead(msg, c.remoteAddr, r)) {
    c.rejectAndClose(400, "400 Bad Request: invalid URI");
    return Next::Closed;
  }
  if (shared.opts.beforeBody) {
    ServerWriter gate(c, head, http11, keepAlive);
    bool failedGate = false;
    try {
      shared.opts.beforeBody(gate, r);
    } catch (const std::exception& e) {
      logf("[http] {} {} panic: {}", r.method, quoteQ(r.path), e.what());
      failedGate = true;
    }
    if (failedGate || gate.answered()) {
      if (failedGate) gate.failed();
      else gate.finish();
      if (gate.mustClose() || shared.stopping) {
        c.closeGracefully(false);
        return Next::Closed;
      }
      return Next::Served;
    }
  }
  const size_t limit = r.maxBodyBytes > 0 ? r.maxBodyBytes : shared.opts.maxBodyBytes;
  if (msg.body().size() > limit) {
    if (r.oversizeToHandler) {
      r.bodyTooLarge = true;
      return Next::Request;
    }
    auto [body, type] = bodyRefusal(r, 413, "413 Request Entity Too Large");
    c.rejectAndClose(413, body, type);
    return Next::Closed;
  }
  r.body = std::move(msg.body());
  return Next::Request;
}

void runHandler(std::shared_ptr<Shared> shared, std::shared_ptr<net::io_context> ioc,
                std::shared_ptr<ConnectionSlot> slot, std::shared_ptr<Connection> cp,
                std::shared_ptr<Request> rp, bool head, bool http11, bool keepAlive) {
  TaskScope task;
  Connection& c = *cp;
  try {
    bool pending = true;
    for (;;) {
      if (pending && !serveOne(*shared, c, *rp, head, http11, keepAlive)) return;
      if (c.fd < 0) return;
      Next next = takeWholeRequest(*shared, c, *rp, head, http11, keepAlive);
      if (next == Next::Closed) return;
      if (next == Next::ToLoop) break;
      // A server told to stop takes no further request (its owner waits for this thread).
      if (next == Next::Request && shared->stopping) {
        c.closeGracefully(false);
        return;
      }
      pending = next == Next::Request;
    }
  } catch (const std::exception& e) {
    logf("[http] connection failed: {}", e.what());
    return;
  }
  // Back to the loop for the next request.
  try {
    tcp::socket sock(net::make_strand(*ioc));
    sock.assign(c.protocol, c.fd);
    c.fd = -1;
    startReading(shared, ioc, std::move(slot), std::move(sock), c.remoteAddr, peerHostOf(c.remoteAddr),
                 c.protocol, &c.buf);
  } catch (const std::exception& e) {
    logf("[http] connection failed: {}", e.what());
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
  std::shared_ptr<net::io_context> ioc = std::make_shared<net::io_context>(kLoopThreads);
  net::strand<net::io_context::executor_type> acceptStrand = net::make_strand(*ioc);
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer retry{acceptStrand};
  int port = 0;
  tcp listenProtocol = tcp::v4();
  std::thread bg;
  // Kept open so that, out of descriptors, a waiting client can still be taken and closed
  // instead of waiting in the backlog.
  int spareFd = -1;
  Throttled setupFailureLog{kRefusalLogEvery};

  Impl() { spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }  // own-place: /dev/null, a spare descriptor
  ~Impl() {
    if (spareFd >= 0) ::close(spareFd);
  }

  // At most one line a minute, however many connections are refused.
  void logRefusal() {
    if (shared->refusalLog.due()) {
      logf("[http] {} connections open: closing new ones until some end", shared->maxConnections);
    }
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
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // own-place: /dev/null, a spare descriptor
  }

  void accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      // Nothing a connection's set-up throws may reach the loop: that would end serving.
      try {
        if (ec) return onAccepted(ec, tcp::socket(*ioc));
        // accept4, not Asio's accept: the socket closes on exec from its first moment.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // Taken back by the client before it was accepted, or not there after all.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return accept();
          return onAccepted(netdetail::lastSystemError(), tcp::socket(*ioc));
        }
        // Each connection gets a strand of its own: its steps never run at once.
        tcp::socket sock(net::make_strand(*ioc));
        error_code assigned;
        sock.assign(listenProtocol, fd, assigned);
        if (assigned) {
          ::close(fd);
          logSetupFailure(assigned.message());
          return accept();
        }
        onAccepted({}, std::move(sock));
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
    // Past the cap a new connection is closed at once: descriptors stay for the process.
    if (shared->liveConnections.fetch_add(1) >= shared->maxConnections) {
      shared->liveConnections.fetch_sub(1);
      error_code ignored;
      sock.close(ignored);
      logRefusal();
      accept();
      return;
    }
    auto slot = std::make_shared<ConnectionSlot>(shared);
    error_code epErr, optErr;
    auto peer = sock.remote_endpoint(epErr);
    sock.set_option(tcp::no_delay(true), optErr);  // replies and stream pieces go out at once
    tcp protocol = tcp::v4();
    if (auto local = sock.local_endpoint(epErr); !epErr) protocol = local.protocol();
    std::string remote = epErr ? "" : endpointText(peer);
    std::string host = epErr ? "" : peer.address().to_string();
    startReading(shared, ioc, std::move(slot), std::move(sock), std::move(remote), std::move(host), protocol,
                 nullptr);
    accept();
  }
};

HttpServer::HttpServer(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->handler = std::move(handler);
  impl_->shared->opts = std::move(opts);
  impl_->shared->pool = std::make_shared<HandlerPool>(impl_->shared->opts.handlerIdleTime);
  size_t cap = impl_->shared->opts.maxConnections;
  if (cap == 0) cap = connectionCapFromDescriptors();
  impl_->shared->maxConnections = cap;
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
  netdetail::openCloseOnExec(acc, ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), portNum);
    netdetail::openCloseOnExec(acc, ep.protocol(), ec);
  }
  if (ec) return fail(fmt::format("listen tcp {}: {}", where, ec.message()));
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (host.empty() && ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  // Accepting waits for readiness, then takes one connection without blocking (accept()).
  if (!ec) acc.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return fail(fmt::format("listen tcp {}: {}", where, ec.message()));
  }
  impl_->port = acc.local_endpoint(ec).port();
  impl_->listenProtocol = ep.protocol();
  return {};
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return fail("http: server is not listening");
  net::post(impl_->acceptStrand, [impl = impl_.get()] { impl->accept(); });
  std::mutex errMu;
  std::string err;
  auto run = [&] {
    for (;;) {
      try {
        impl_->ioc->run();
        return;
      } catch (const std::exception& e) {
        // A step that threw: logged, and the loop goes on for every other connection.
        std::lock_guard lock(errMu);
        err = e.what();
        logf("[http] event loop: {}", e.what());
      }
    }
  };
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < kLoopThreads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  return {};
}

void HttpServer::start() {
  impl_->bg = std::thread([this] {
    if (auto st = serve(); !st) logf("[http] {}", st.error().message);
  });
}

void HttpServer::stop() {
  impl_->shared->stopping = true;
  net::post(impl_->acceptStrand, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->retry.cancel();
  });
  // Connections the loop is reading end now; those in a handler end when it returns.
  std::vector<std::shared_ptr<Reading>> live;
  {
    std::lock_guard lock(impl_->shared->readingMu);
    for (auto& [p, weak] : impl_->shared->reading) {
      if (auto rd = weak.lock()) live.push_back(std::move(rd));
    }
  }
  for (auto& rd : live) {
    net::post(rd->stream.get_executor(), [rd] { rd->closeNow(); });
  }
}

bool HttpServer::waitHandlersDone(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (impl_->shared->runningHandlers.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

size_t connectionCapFromDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  // The rest stays for the process itself: database, logs, pipes of the programs it runs.
  const uint64_t reserve = std::min<uint64_t>(256, lim.rlim_cur / 4);
  return static_cast<size_t>(lim.rlim_cur - reserve);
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
