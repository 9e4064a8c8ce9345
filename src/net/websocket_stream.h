#pragma once
// Inside src/net only: the Beast stream behind WebSocket, shared by the accepting side and the
// two dialers, which live in separate files so they compile in parallel.
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.h"
#include "net/websocket.h"

namespace zanu::wsdetail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// A Beast WebSocket driven by a private I/O thread. Every operation runs on that one thread,
// so a reader and several writers on other threads never touch the stream at the same time
// (Beast answers pings from inside reads; that pong must not cut into a frame being written).
template <class Next>
class BeastWebSocket final : public WebSocket {
 public:
  using WebSocket::close;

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
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> onPong;
      {
        std::lock_guard lock(pongMu_);
        onPong = onPong_;
      }
      if (onPong) onPong(std::string_view(payload.data(), payload.size()));
    });
  }

  ~BeastWebSocket() override { shutdown(); }

  websocket::stream<Next, false>& stream() { return ws_; }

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
    guard_.emplace(net::make_work_guard(*ioc_));
    ioc_->restart();
    io_ = std::thread([ioc = ioc_] { ioc->run(); });
  }

  Result<WsMessage> read() override {
    std::lock_guard lock(readMu_);
    if (read_.passed()) return fail("websocket: read: i/o timeout", ErrorKind::Timeout);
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
    error_code ec = runTimed(write_, [&](auto done) {
      ws_.binary(binary);
      ws_.async_write(net::buffer(data.data(), data.size()), done);
    });
    return writeResult(ec);
  }

  // Not behind writeMu_: a ping goes out before data writes that are still waiting (Beast
  // holds it only until the frame being written is complete).
  Status ping(std::string_view data) override {
    std::lock_guard lock(pingMu_);
    if (ping_.passed()) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
    websocket::ping_data payload;
    payload.assign(data.data(), std::min<size_t>(data.size(), payload.max_size()));
    error_code ec = runTimed(ping_, [&](auto done) { ws_.async_ping(payload, done); });
    if (!ec) return {};
    if (ping_.timedOut) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
    return fail(ec.message());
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
    if (io_.joinable()) {
      net::post(*ioc_, [this] { closeSocket(); });
    } else {
      closeSocket();
    }
  }

  void setReadLimit(uint64_t bytes) override {
    if (!io_.joinable()) {
      ws_.read_message_max(bytes);
      return;
    }
    runIO([&](auto done) {
      ws_.read_message_max(bytes);
      done(error_code{});
    });
  }

  void setReadDeadline(SteadyClock::time_point at) override { setDeadline(read_, at); }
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
  // A deadline for one direction. `at` may change from any thread; the rest is touched only
  // on the I/O thread, except timedOut, read by the waiting caller after completion.
  struct Deadline {
    explicit Deadline(net::io_context& ioc) : timer(ioc) {}
    std::atomic<SteadyClock::rep> at{0};  // 0: none
    net::steady_timer timer;
    bool pending = false;
    bool timedOut = false;
    bool passed() const {
      auto v = at.load();
      return v != 0 && SteadyClock::now().time_since_epoch().count() >= v;
    }
  };

  void setDeadline(Deadline& d, SteadyClock::time_point at) {
    d.at = at == SteadyClock::time_point{} ? 0 : std::max<SteadyClock::rep>(1, at.time_since_epoch().count());
    if (io_.joinable()) net::post(*ioc_, [this, &d] { arm(d); });
  }

  // On the I/O thread: (re)arms the timer of a pending operation for the current deadline.
  void arm(Deadline& d) {
    auto at = d.at.load();
    if (!d.pending || at == 0) {
      d.timer.cancel();
      return;
    }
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
        d.timer.cancel();
        done(ec);
      });
    });
  }

  Status writeResult(error_code ec) {
    if (!ec) return {};
    if (write_.timedOut) return fail("websocket: write: i/o timeout", ErrorKind::Timeout);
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

  void closeSocket() {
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
  std::mutex readMu_;
  std::timed_mutex writeMu_;
  std::mutex pingMu_;
  std::atomic<bool> closed_{false};
  std::mutex pongMu_;
  std::function<void(std::string_view)> onPong_;
  mutable std::mutex peerMu_;
  WsCloseStatus peerClose_;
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
  error_code ec = ws->runHere([&](auto done) { low.async_connect(endpoints, done); });
  if (ec) return fail(fmt::format("websocket: dial {}: {}", u.hostHeader, ec.message()));
  if (auto st = tlsStep(*ws); !st) return std::unexpected(st.error());
  low.expires_never();
  decorateRequest(ws->stream(), headers);
  websocket::response_type res;
  ec = ws->runHere([&](auto done) { ws->stream().async_handshake(res, u.hostHeader, u.target, done); });
  if (ec) return fail(handshakeError(ec, res));
  ws->start();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

// The wss:// dialer (websocket_dial_tls.cpp).
Result<std::unique_ptr<WebSocket>> dialWebSocketTLS(const WsURL& u, const Headers& headers);

}  // namespace zanu::wsdetail
