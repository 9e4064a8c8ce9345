#pragma once
// Inside src/net only: the Beast stream behind WebSocket, shared by the accepting side and the
// two dialers, which live in separate files so they compile in parallel.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.h"
#include "net/cloexec_socket.h"
#include "net/websocket.h"
#include "net/websocket_reader.h"

namespace zanu::wsdetail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The plain TCP stream under a server or ws:// WebSocket. Frames reach the socket from two
// sides: Beast on the I/O thread (the pongs it answers inside reads, close frames) and callers'
// threads, which write their data frames and pings straight to the socket instead of handing
// each one to the I/O thread and waiting. The wire lock keeps every frame whole: one side
// sends a whole frame without blocking, or takes the wire (`busy`) until the I/O thread has
// written the rest.
class WireStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  template <class... Args>
  explicit WireStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (headOnly_) {
            readHead(b, std::move(handler));
          } else {
            next_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The dialing side, before its handshake: Beast's reads stop at the end of the reply's
  // header, so frames the server sends right behind it stay in the socket for the reader.
  void readHeadOnly() { headOnly_ = true; }

  // Beast's writes: each call is sent whole before the next frame may start.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { writeWhole(b, std::move(handler)); }, token, buffers);
  }

  // Sends what the socket takes now; the byte count, or -1 with errno set (EAGAIN gives 0).
  // The wire's lock must be held and the wire not closed.
  ssize_t sendNow(const iovec* iov, size_t count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(next_.socket().native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  // On the I/O thread, when a frame that took the wire is written: the wire is free again, and
  // Beast's writes that waited for it go on.
  void release() {
    std::vector<std::move_only_function<void()>> next;
    {
      std::lock_guard lock(mu);
      busy = false;
      next.swap(waiting);
    }
    freed.notify_all();
    for (auto& f : next) f();
  }

  // Before the socket is closed (on the I/O thread, or before it runs): nothing more is sent,
  // so no sender ever uses a descriptor number that was closed and given out again.
  void closeWire() {
    std::vector<std::move_only_function<void()>> next;
    {
      std::lock_guard lock(mu);
      closed = true;
      next.swap(waiting);
    }
    freed.notify_all();
    for (auto& f : next) f();
  }

  std::mutex mu;
  std::condition_variable freed;
  bool busy = false;       // a frame is part-sent; the I/O thread writes the rest
  bool closed = false;     // the socket is closed or closing
  bool closeSent = false;  // a close frame went out: no data frame may follow
  std::vector<std::move_only_function<void()>> waiting;  // Beast's writes waiting for the wire

 private:
  // One read of the handshake reply, up to the end of its header at most: looks at what has
  // arrived, then takes only the bytes before that end.
  template <class Buffers, class Handler>
  void readHead(const Buffers& buffers, Handler handler) {
    next_.socket().async_wait(tcp::socket::wait_read, [this, buffers, h = std::move(handler)](error_code ec) mutable {
      if (ec) return std::move(h)(ec, std::size_t{0});
      net::mutable_buffer into;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        if (net::mutable_buffer(*it).size() > 0) {
          into = *it;
          break;
        }
      }
      if (into.size() == 0) return std::move(h)(error_code{}, std::size_t{0});
      const int fd = next_.socket().native_handle();
      ssize_t n = ::recv(fd, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return readHead(buffers, std::move(h));
      if (n < 0) return std::move(h)(error_code(errno, boost::system::system_category()), std::size_t{0});
      if (n == 0) return std::move(h)(error_code(net::error::eof), std::size_t{0});
      const char* p = static_cast<const char*>(into.data());
      size_t take = static_cast<size_t>(n);
      for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        headMatched_ = p[i] == "\r\n\r\n"[headMatched_] ? headMatched_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (headMatched_ == 4) {
          take = i + 1;
          headOnly_ = false;
          break;
        }
      }
      n = ::recv(fd, into.data(), take, MSG_DONTWAIT);  // the bytes just looked at
      if (n < 0) return std::move(h)(error_code(errno, boost::system::system_category()), std::size_t{0});
      std::move(h)(error_code{}, static_cast<size_t>(n));
    });
  }

  template <class Buffers, class Handler>
  void writeWhole(const Buffers& buffers, Handler handler) {
    std::unique_lock lock(mu);
    if (closed) {
      lock.unlock();
      net::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code(net::error::bad_descriptor), std::size_t{0}));
      return;
    }
    // Known as soon as the close frame is queued: no data frame may pass it.
    auto first = net::buffer_sequence_begin(buffers);
    if (first != net::buffer_sequence_end(buffers) && net::const_buffer(*first).size() > 0 &&
        static_cast<const unsigned char*>(net::const_buffer(*first).data())[0] == 0x88) {
      closeSent = true;
    }
    if (busy) {
      waiting.push_back([this, buffers, h = std::move(handler)]() mutable { writeWhole(buffers, std::move(h)); });
      return;
    }
    constexpr size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    size_t count = 0;
    const size_t total = net::buffer_size(buffers);
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    ssize_t n = total == 0 ? 0 : sendNow(iov, count);
    if (n < 0) {
      error_code ec(errno, boost::system::system_category());
      lock.unlock();
      net::post(get_executor(), beast::bind_front_handler(std::move(handler), ec, std::size_t{0}));
      return;
    }
    if (static_cast<size_t>(n) == total) {
      lock.unlock();
      net::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, total));
      return;
    }
    busy = true;
    lock.unlock();
    auto rest = std::make_shared<beast::buffers_suffix<Buffers>>(buffers);
    rest->consume(static_cast<size_t>(n));
    net::async_write(next_.socket(), *rest,
                     [this, rest, total, h = std::move(handler)](error_code ec, std::size_t) mutable {
                       release();
                       std::move(h)(ec, ec ? std::size_t{0} : total);
                     });
  }

  beast::tcp_stream next_;
  bool headOnly_ = false;
  int headMatched_ = 0;  // bytes of "\r\n\r\n" seen last
};

// The end of a closed connection, for the stream above: nothing more is sent; the server
// shuts its sending side; both read until the peer's end of stream (all of it: Beast's own
// teardown stops at the first data it reads and so may close on unread data, which answers
// the peer's close frame with a reset), or past kDrainLimit bytes from a peer that will not
// stop; the client shuts its side last.
template <class Handler>
struct WireTeardown {
  WireStream& s;
  beast::role_type role;
  Handler handler;
  char buf[2048];
  size_t drained = 0;
  static constexpr size_t kDrainLimit = 1 << 20;

  static void start(std::shared_ptr<WireTeardown> op) {
    op->s.closeWire();
    error_code ec;
    if (op->role == beast::role_type::server) op->s.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return finish(op, ec);
    drain(std::move(op));
  }
  static void drain(std::shared_ptr<WireTeardown> op) {
    auto& sock = op->s.next_layer().socket();
    sock.async_read_some(net::buffer(op->buf), [op](error_code ec, std::size_t n) mutable {
      op->drained += n;
      if (!ec && op->drained <= kDrainLimit) return drain(std::move(op));
      if (ec == net::error::eof) {
        ec = {};
        if (op->role == beast::role_type::client) op->s.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      finish(op, ec);
    });
  }
  static void finish(const std::shared_ptr<WireTeardown>& op, error_code ec) {
    error_code ignored;
    op->s.next_layer().socket().close(ignored);
    net::post(op->s.get_executor(), beast::bind_front_handler(std::move(op->handler), ec));
  }
};

template <class Handler>
void async_teardown(beast::role_type role, WireStream& s, Handler&& handler) {
  using Op = WireTeardown<std::decay_t<Handler>>;
  Op::start(std::shared_ptr<Op>(new Op{s, role, std::forward<Handler>(handler), {}, 0}));
}

// The header of one whole (FIN) frame; a client's carries a fresh mask key, written to *key.
inline std::string frameHead(std::uint8_t opcode, size_t len, bool masked, std::uint8_t* key) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (len < 126) {
    h += static_cast<char>(maskBit | len);
  } else if (len <= 0xffff) {
    h += static_cast<char>(maskBit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  } else {
    h += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xff);
  }
  if (masked) {
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uint32_t k = gen();
    std::memcpy(key, &k, 4);
    h.append(reinterpret_cast<const char*>(key), 4);
  }
  return h;
}

// A Beast WebSocket driven by a private I/O thread. Every Beast operation runs on that one
// thread, so a reader and several writers on other threads never touch the stream at the same
// time (Beast answers pings from inside reads; that pong must not cut into a frame being
// written). Over plain TCP (WireStream), the I/O thread is skipped both ways: the caller of
// write or ping sends its frame itself while the socket takes it (only the rest of a frame the
// socket would block on goes to the I/O thread, under the write deadline's timer), and the
// reader waits for the socket and decodes frames on its own thread (DirectReader), sending its
// pongs and close frames the same way. Beast there only does the opening handshake.
template <class Next>
class BeastWebSocket final : public WebSocket {
 public:
  using WebSocket::close;
  static constexpr bool kDirect = std::is_same_v<Next, WireStream>;

  template <class... Args>
  BeastWebSocket(std::shared_ptr<net::io_context> ioc, std::shared_ptr<void> keep, Args&&... args)
      : ioc_(std::move(ioc)),
        keep_(std::move(keep)),
        ws_(std::forward<Args>(args)...) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kHandshakeTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) deliverPong(std::string_view(payload.data(), payload.size()));
    });
  }

  ~BeastWebSocket() override {
    if constexpr (kDirect) {
      cut();
      std::lock_guard lock(readMu_);  // a read still running sees the cut and ends
    }
    shutdown();
    if constexpr (kDirect) {
      if (rfd_ >= 0) ::close(rfd_);
      if (wakeFd_ >= 0) ::close(wakeFd_);
    }
  }

  websocket::stream<Next, false>& stream() { return ws_; }

  // The dialing side: its frames are masked.
  void setClientRole() { client_ = true; }

  // Runs one operation to its end on the calling thread (before start()). Only until it
  // completes: a failed handshake leaves Beast's time-out timer pending.
  template <class Op>
  error_code runHere(Op&& op) {
    error_code result = net::error::operation_aborted;
    bool done = false;
    ioc_->restart();
    op([&result, &done](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done && ioc_->run_one() > 0) {
    }
    return result;
  }

  void start() {
    if constexpr (kDirect) {
      // The reader's own descriptor of the socket: the I/O thread may close the socket's
      // descriptor at any time, but this one is closed only once no read can run.
      rfd_ = ::fcntl(beast::get_lowest_layer(ws_).socket().native_handle(), F_DUPFD_CLOEXEC, 0);
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (rfd_ >= 0 && wakeFd_ >= 0) {
        reader_.emplace(link_, rfd_, wakeFd_, !client_);
        reader_->limit = readLimit_;
      }
    }
    guard_.emplace(net::make_work_guard(*ioc_));
    ioc_->restart();
    io_ = std::thread([ioc = ioc_] { ioc->run(); });
  }

  Result<WsMessage> read() override {
    std::lock_guard lock(readMu_);
    if (read_.passed()) return fail("websocket: read: i/o timeout", ErrorKind::Timeout);
    if constexpr (kDirect) {
      if (!reader_) return fail(error_code(net::error::not_connected).message());
      return reader_->read();
    }
    beast::flat_buffer buf;
    error_code ec = runTimed(read_, [&](auto done) { ws_.async_read(buf, done); });
    if (ec) {
      if (read_.timedOut) return fail("websocket: read: i/o timeout", ErrorKind::Timeout);
      if (ec == websocket::error::closed) {
        std::lock_guard plock(peerMu_);
        peerClose_.code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
        peerClose_.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      return fail(ec.message());
    }
    WsMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  Status write(std::string_view data, bool binary) override {
    std::lock_guard lock(writeMu_);
    if (write_.passed()) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
    if constexpr (kDirect) {
      return sendFrame(write_, binary ? 0x2 : 0x1, data);
    } else {
      error_code ec = runTimed(write_, [&](auto done) {
        ws_.binary(binary);
        ws_.async_write(net::buffer(data.data(), data.size()), done);
      });
      return writeResult(write_, ec);
    }
  }

  // Not behind writeMu_: a ping goes out before data writes that are still waiting (it waits
  // only until the frame being written is complete).
  Status ping(std::string_view data) override {
    std::lock_guard lock(pingMu_);
    if (ping_.passed()) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
    websocket::ping_data payload;
    payload.assign(data.data(), std::min<size_t>(data.size(), payload.max_size()));
    if constexpr (kDirect) {
      return sendFrame(ping_, 0x9, std::string_view(payload.data(), payload.size()));
    } else {
      error_code ec = runTimed(ping_, [&](auto done) { ws_.async_ping(payload, done); });
      return writeResult(ping_, ec);
    }
  }

  void close(int code, std::string_view reason, std::chrono::milliseconds wait) override {
    auto until = SteadyClock::now() + wait;
    std::unique_lock lock(writeMu_, std::defer_lock);
    if (!lock.try_lock_until(until)) {
      // The writer is stuck: no room for a close frame.
      drop();
      return;
    }
    if (closed_.exchange(true) || !io_.joinable()) return;
    if constexpr (kDirect) {
      closeDirect(code, reason, until);
      return;
    }
    websocket::close_reason cr;  // code 1005 is sent as an empty payload
    if (code != 1005) cr.code = static_cast<std::uint16_t>(code);
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), cr.reason.max_size()));
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(*ioc_, [this, cr, p] {
      ws_.async_close(cr, [p](error_code) { p->set_value(); });
    });
    // A peer that never answers the close frame does not hold us long.
    if (f.wait_until(until) != std::future_status::ready) {
      net::post(*ioc_, [this] { closeSocket(); });
      f.wait();
    }
  }

  void drop() override {
    closed_ = true;
    if constexpr (kDirect) {
      cut();
      return;
    }
    if (io_.joinable()) {
      net::post(*ioc_, [this] { closeSocket(); });
    } else {
      closeSocket();
    }
  }

  void setReadLimit(uint64_t bytes) override {
    if constexpr (kDirect) {
      readLimit_ = bytes;
      if (reader_) reader_->limit = bytes;
      return;
    }
    if (!io_.joinable()) {
      ws_.read_message_max(bytes);
      return;
    }
    runIO([&](auto done) {
      ws_.read_message_max(bytes);
      done(error_code{});
    });
  }

  void setReadDeadline(SteadyClock::time_point at) override {
    setDeadline(read_, at);
    if constexpr (kDirect) {
      // A read waiting with a later deadline (or none) looks again.
      auto v = read_.at.load();
      if (reader_) {
        auto waiting = reader_->waitingUntil.load();
        if (waiting >= 0 && v != 0 && (waiting == 0 || v < waiting)) reader_->wake();
      }
    }
  }
  void setWriteDeadline(SteadyClock::time_point at) override {
    setDeadline(write_, at);
    setDeadline(ping_, at);
  }
  void setPingDeadline(SteadyClock::time_point at) override { setDeadline(ping_, at); }

  void setPongHandler(std::function<void(std::string_view)> onPong) override {
    std::lock_guard lock(pongMu_);
    onPong_ = std::move(onPong);
  }

  WsCloseStatus peerClose() const override {
    std::lock_guard lock(peerMu_);
    return peerClose_;
  }

 private:
  // A deadline for one direction. `at` may change from any thread; the timer is armed only
  // while an operation is pending on the I/O thread (a frame sent straight from the caller
  // never waits, so it checks the time instead). timer is touched only on the I/O thread;
  // timedOut is read by the waiting caller after completion.
  struct Deadline {
    explicit Deadline(net::io_context& ioc) : timer(ioc) {}
    std::atomic<SteadyClock::rep> at{0};  // 0: none
    std::atomic<SteadyClock::rep> armedAt{0};  // the timer's expiry; 0: none; -1: being armed
    net::steady_timer timer;
    std::atomic<bool> pending{false};
    bool timedOut = false;
    bool passed() const {
      auto v = at.load();
      return v != 0 && SteadyClock::now().time_since_epoch().count() >= v;
    }
  };

  // Only a deadline moved earlier than the armed timer needs the I/O thread: a timer that
  // fires before a later deadline re-arms itself.
  void setDeadline(Deadline& d, SteadyClock::time_point at) {
    auto v = at == SteadyClock::time_point{} ? 0 : std::max<SteadyClock::rep>(1, at.time_since_epoch().count());
    d.at = v;
    if (!io_.joinable() || !d.pending) return;
    auto armed = d.armedAt.load();
    if (armed > 0 && (v == 0 || v >= armed)) return;
    net::post(*ioc_, [this, &d] { arm(d); });
  }

  // On the I/O thread: (re)arms the timer of a pending operation for the current deadline.
  void arm(Deadline& d) {
    d.armedAt = -1;
    auto at = d.at.load();
    if (!d.pending || at == 0) {
      d.armedAt = 0;
      d.timer.cancel();
      return;
    }
    d.armedAt = at;
    d.timer.expires_at(SteadyClock::time_point(SteadyClock::duration(at)));
    d.timer.async_wait([this, &d, at](error_code ec) {
      if (ec || !d.pending) return;
      if (d.at.load() != at && !d.passed()) return arm(d);  // moved later meanwhile
      d.timedOut = true;
      closeSocket();
    });
  }

  // runIO with the deadline of one direction watching the operation.
  template <class Op>
  error_code runTimed(Deadline& d, Op&& op) {
    return runIO([&](auto done) {
      d.pending = true;
      d.timedOut = false;
      arm(d);
      op([this, &d, done](error_code ec, auto&&...) mutable {
        d.pending = false;
        d.armedAt = 0;
        d.timer.cancel();
        done(ec);
      });
    });
  }

  Status writeResult(Deadline& d, error_code ec) {
    if (!ec) return {};
    if (d.timedOut) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
    return fail(ec.message());
  }

  // Starts op on the I/O thread and waits for its completion.
  template <class Op>
  error_code runIO(Op&& op) {
    if (!io_.joinable()) return net::error::not_connected;
    std::promise<error_code> p;
    auto f = p.get_future();
    net::post(*ioc_, [&] { op([&p](error_code ec, auto&&...) { p.set_value(ec); }); });
    return f.get();
  }

  // One whole frame from the caller's thread (wire streams only): sent at once when the wire is
  // free and the socket takes it; otherwise the caller waits for the wire, or for the I/O
  // thread to write what the socket did not take, within deadline d.
  Status sendFrame(Deadline& d, std::uint8_t opcode, std::string_view payload) {
    auto& w = ws_.next_layer();
    std::uint8_t key[4] = {};
    std::string head = frameHead(opcode, payload.size(), client_, key);
    std::string masked;
    if (client_) {
      masked.assign(payload);
      for (size_t i = 0; i < masked.size(); i++) masked[i] = static_cast<char>(masked[i] ^ key[i & 3]);
      payload = masked;
    }
    std::unique_lock lock(w.mu);
    while (w.busy && !w.closed) {
      // Another frame holds the wire until the socket takes it: wait, but not past d.
      auto at = d.at.load();
      auto until = SteadyClock::now() + std::chrono::milliseconds(100);  // d may move meanwhile
      if (at != 0) {
        if (d.passed()) {
          lock.unlock();
          drop();
          return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
        }
        until = std::min(until, SteadyClock::time_point(SteadyClock::duration(at)));
      }
      w.freed.wait_until(lock, until);
    }
    // The errors Beast gave for these.
    if (w.closed) return fail(error_code(net::error::bad_descriptor).message());
    if (w.closeSent) return fail(error_code(websocket::error::closed).message());
    if (opcode == 0x8) w.closeSent = true;
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(payload.data()), payload.size()}};
    const size_t total = head.size() + payload.size();
    ssize_t n = w.sendNow(iov, 2);
    if (n < 0) return fail(error_code(errno, boost::system::system_category()).message());
    if (static_cast<size_t>(n) == total) return {};
    // The socket is full: the wire stays taken while the I/O thread writes the rest.
    w.busy = true;
    lock.unlock();
    auto sent = static_cast<size_t>(n);
    std::string rest = sent < head.size() ? head.substr(sent) + std::string(payload) : std::string(payload.substr(sent - head.size()));
    error_code ec = runTimed(d, [&](auto done) {
      net::async_write(w.next_layer().socket(), net::buffer(rest), [this, done](error_code wec, std::size_t) mutable {
        ws_.next_layer().release();
        done(wec);
      });
    });
    return writeResult(d, ec);
  }

  // Outside the lock: the handler may set the read deadline.
  void deliverPong(std::string_view payload) {
    std::function<void(std::string_view)> onPong;
    {
      std::lock_guard lock(pongMu_);
      onPong = onPong_;
    }
    if (onPong) onPong(payload);
  }

  // The connection's ends for the direct reader.
  struct DirectLink final : DirectReader::Link {
    explicit DirectLink(BeastWebSocket& s) : s(s) {}
    BeastWebSocket& s;
    SteadyClock::rep readDeadline() override { return s.read_.at.load(); }
    Status sendControl(std::uint8_t opcode, std::string_view payload) override {
      s.ctrl_.at = s.read_.at.load();
      return s.sendFrame(s.ctrl_, opcode, payload);
    }
    bool closeSent() override {
      auto& w = s.ws_.next_layer();
      std::lock_guard lock(w.mu);
      return w.closeSent;
    }
    void pong(std::string_view payload) override { s.deliverPong(payload); }
    void peerClosed(const WsCloseStatus& status) override {
      std::lock_guard lock(s.peerMu_);
      s.peerClose_ = status;
    }
    // After the close frame, which may still be on its way through the I/O thread.
    void shutdownSend() override {
      auto& w = s.ws_.next_layer();
      std::unique_lock lock(w.mu);
      w.freed.wait(lock, [&] { return !w.busy || w.closed; });
      if (!w.closed) ::shutdown(s.rfd_, SHUT_WR);
    }
    void cut() override { s.cut(); }
    bool isCut() override {
      auto& w = s.ws_.next_layer();
      std::lock_guard lock(w.mu);
      return w.closed;
    }
  };

  // Direct connections: nothing more is sent, a read waiting on the socket wakes at once, and
  // the I/O thread closes the socket's own descriptor.
  void cut() {
    if constexpr (kDirect) {
      ws_.next_layer().closeWire();
      if (rfd_ >= 0) ::shutdown(rfd_, SHUT_RDWR);
      if (io_.joinable()) {
        net::post(*ioc_, [this] { closeSocket(); });
      } else {
        closeSocket();
      }
    }
  }

  // The closing handshake of a direct connection: our close frame, then the peer's answer,
  // read by the read in progress or here; whatever is left at `until` is cut.
  void closeDirect(int code, std::string_view reason, SteadyClock::time_point until) {
    std::string payload;
    if (code != 1005) {
      payload += static_cast<char>((code >> 8) & 0xff);
      payload += static_cast<char>(code & 0xff);
      payload.append(reason.substr(0, 123));
    }
    auto at = std::max<SteadyClock::rep>(1, until.time_since_epoch().count());
    if (auto cur = write_.at.load(); cur == 0 || cur > at) setDeadline(write_, until);
    if (!sendFrame(write_, 0x8, payload)) {
      cut();
      return;
    }
    std::unique_lock lock(readMu_, std::defer_lock);
    if (lock.try_lock_until(until) && reader_) reader_->awaitClose(until);
    cut();
  }

  void closeSocket() {
    if constexpr (kDirect) ws_.next_layer().closeWire();
    auto& low = beast::get_lowest_layer(ws_);
    error_code ec;
    low.socket().shutdown(tcp::socket::shutdown_both, ec);
    low.close();
  }

  void shutdown() {
    if (io_.joinable()) {
      net::post(*ioc_, [this] {
        read_.timer.cancel();
        write_.timer.cancel();
        ping_.timer.cancel();
        closeSocket();
      });
      guard_.reset();
      io_.join();
    } else {
      closeSocket();
    }
  }

  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context)
  websocket::stream<Next, false> ws_;  // no permessage-deflate: it is never negotiated, and it adds to every WebSocket file's compile time
  Deadline read_{*ioc_};
  Deadline write_{*ioc_};
  Deadline ping_{*ioc_};  // the write deadline, watching pings
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread io_;
  std::timed_mutex readMu_;
  std::timed_mutex writeMu_;
  std::mutex pingMu_;
  std::atomic<bool> closed_{false};
  bool client_ = false;  // set before start()
  std::mutex pongMu_;
  std::function<void(std::string_view)> onPong_;
  mutable std::mutex peerMu_;
  WsCloseStatus peerClose_;
  // Direct connections only.
  Deadline ctrl_{*ioc_};  // the reader's pongs and close frames, under the read deadline
  int rfd_ = -1;
  int wakeFd_ = -1;
  uint64_t readLimit_ = 16 * 1024 * 1024;  // Beast's default
  struct NoLink {
    explicit NoLink(BeastWebSocket&) {}
  };
  std::conditional_t<kDirect, DirectLink, NoLink> link_{*this};
  std::optional<DirectReader> reader_;
};

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

// Scheme, host, port and target of a ws://, wss://, http:// or https:// address.
Result<WsURL> parseWsURL(const std::string& url);

template <class Stream>
void decorateRequest(Stream& ws, const Headers& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, values] : headers.all()) {
      req.erase(name);
      for (const auto& v : values) req.insert(name, v);
    }
  }));
}

inline std::string handshakeError(error_code ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return fmt::format("websocket: bad handshake (status {})", res.result_int());
  }
  return "websocket: " + ec.message();
}

// Resolves the address's host, or the dial error.
Result<tcp::resolver::results_type> resolveWs(net::io_context& ioc, const WsURL& u);

// Connects, runs tlsStep (the TLS handshake of a wss:// stream; nothing for ws://), then the
// WebSocket handshake.
template <class Next, class TlsStep>
Result<std::unique_ptr<WebSocket>> openClient(std::unique_ptr<BeastWebSocket<Next>> ws,
                                              const tcp::resolver::results_type& endpoints,
                                              const WsURL& u, const Headers& headers,
                                              TlsStep&& tlsStep) {
  auto& low = beast::get_lowest_layer(ws->stream());
  low.expires_after(kHandshakeTimeout);
  // Each try on a socket of our own making: Asio's would not close on exec.
  error_code ec = net::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    low.socket().close(ignored);
    netdetail::openCloseOnExec(low.socket(), entry.endpoint().protocol(), ec);
    if (ec) continue;
    ec = ws->runHere([&](auto done) { low.async_connect(entry.endpoint(), done); });
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec) return fail(fmt::format("websocket: dial {}: {}", u.hostHeader, ec.message()));
  error_code ignored;
  low.socket().set_option(tcp::no_delay(true), ignored);  // a small frame goes out at once
  if (auto st = tlsStep(*ws); !st) return std::unexpected(st.error());
  low.expires_never();
  if constexpr (BeastWebSocket<Next>::kDirect) ws->stream().next_layer().readHeadOnly();
  decorateRequest(ws->stream(), headers);
  websocket::response_type res;
  ec = ws->runHere([&](auto done) { ws->stream().async_handshake(res, u.hostHeader, u.target, done); });
  if (ec) return fail(handshakeError(ec, res));
  ws->setClientRole();
  ws->start();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

// The wss:// dialer (websocket_dial_tls.cpp).
Result<std::unique_ptr<WebSocket>> dialWebSocketTLS(const WsURL& u, const Headers& headers);

}  // namespace zanu::wsdetail
