#include "net/websocket.h"

#include <future>
#include <sys/socket.h>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/strings.h"
#include "net/frame.h"
#include "net/server.h"

namespace zanu {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kCloseWait = std::chrono::seconds(5);

// A Beast WebSocket driven by a private I/O thread. Every operation runs on that one thread,
// so a reader and several writers on other threads never touch the stream at the same time
// (Beast answers pings from inside reads; that pong must not cut into a frame being written).
template <class Next>
class BeastWebSocket final : public WebSocket {
 public:
  template <class... Args>
  BeastWebSocket(std::shared_ptr<net::io_context> ioc, std::shared_ptr<void> keep, Args&&... args)
      : ioc_(std::move(ioc)), keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kHandshakeTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
  }

  ~BeastWebSocket() override { shutdown(); }

  websocket::stream<Next>& stream() { return ws_; }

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
    beast::flat_buffer buf;
    error_code ec = runIO([&](auto done) { ws_.async_read(buf, done); });
    if (ec) return fail(ec.message());
    WsMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  Status write(std::string_view data, bool binary) override {
    std::lock_guard lock(writeMu_);
    error_code ec = runIO([&](auto done) {
      ws_.binary(binary);
      ws_.async_write(net::buffer(data.data(), data.size()), done);
    });
    if (ec) return fail(ec.message());
    return {};
  }

  Status ping(std::string_view data) override {
    std::lock_guard lock(writeMu_);
    websocket::ping_data payload;
    payload.assign(data.data(), std::min<size_t>(data.size(), payload.max_size()));
    error_code ec = runIO([&](auto done) { ws_.async_ping(payload, done); });
    if (ec) return fail(ec.message());
    return {};
  }

  void close(int code, std::string_view reason) override {
    std::lock_guard lock(writeMu_);
    if (closed_ || !io_.joinable()) return;
    closed_ = true;
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), cr.reason.max_size()));
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(*ioc_, [this, cr, p] {
      ws_.async_close(cr, [p](error_code) { p->set_value(); });
    });
    // A peer that never answers the close frame does not hold us long.
    if (f.wait_for(kCloseWait) != std::future_status::ready) {
      net::post(*ioc_, [this] { closeSocket(); });
      f.wait();
    }
  }

 private:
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
      net::post(*ioc_, [this] { closeSocket(); });
      guard_.reset();
      io_.join();
    } else {
      closeSocket();
    }
  }

  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context)
  websocket::stream<Next> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread io_;
  std::mutex readMu_;
  std::mutex writeMu_;
  bool closed_ = false;
};

template <class Req>
void dropServerField(Req& m) {
  m.erase(http::field::server);
}

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name)) {
    for (const auto& part : splitString(v, ",")) {
      if (equalFoldASCII(trimChars(part, " \t"), token)) return true;
    }
  }
  return false;
}

// Why a request is no WebSocket upgrade, "" when it is one.
std::string upgradeProblem(const Request& r) {
  if (!headerHasToken(r.header, "Connection", "upgrade")) {
    return "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
  }
  if (!headerHasToken(r.header, "Upgrade", "websocket")) {
    return "the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
  }
  if (r.method != "GET") return "the client is not using the websocket protocol: request method is not GET";
  if (r.header.get("Sec-WebSocket-Version") != "13") return "unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (r.header.get("Sec-WebSocket-Key").empty()) return "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  return "";
}

// The parsed request again, in Beast's form, for Beast to answer.
http::request<http::empty_body> beastRequest(const Request& r) {
  http::request<http::empty_body> req;
  req.method_string(r.method);
  std::string target = r.rawPath.empty() ? "/" : r.rawPath;
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  req.target(target);
  req.version(11);
  req.set(http::field::host, r.host);
  for (const auto& [name, values] : r.header.all()) {
    for (const auto& v : values) req.insert(name, v);
  }
  return req;
}

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<WsURL> parseWsURL(const std::string& url) {
  WsURL u;
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("websocket: bad url " + quoteQ(url));
  std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return fail("websocket: bad scheme " + quoteQ(scheme));
  }
  std::string rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "/" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() == '?') target = "/" + target;
  if (authority.find('@') != std::string::npos) return fail("websocket: user info in url is not supported");
  std::string host = authority;
  std::string port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return fail("websocket: bad host " + quoteQ(authority));
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) return fail("websocket: missing host in " + quoteQ(url));
  u.host = host;
  u.port = port.empty() ? (u.tls ? "443" : "80") : port;
  u.hostHeader = authority;
  u.target = target;
  return u;
}

template <class Stream>
void decorateRequest(Stream& ws, const Headers& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, values] : headers.all()) {
      req.erase(name);
      for (const auto& v : values) req.insert(name, v);
    }
  }));
}

std::string handshakeError(error_code ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return fmt::format("websocket: bad handshake (status {})", res.result_int());
  }
  return "websocket: " + ec.message();
}

// Connects, runs the TLS handshake when the stream has one, then the WebSocket handshake.
template <class Next>
Result<std::unique_ptr<WebSocket>> openClient(std::unique_ptr<BeastWebSocket<Next>> ws,
                                              const tcp::resolver::results_type& endpoints,
                                              const WsURL& u, const Headers& headers) {
  auto& low = beast::get_lowest_layer(ws->stream());
  low.expires_after(kHandshakeTimeout);
  error_code ec = ws->runHere([&](auto done) { low.async_connect(endpoints, done); });
  if (ec) return fail(fmt::format("websocket: dial {}: {}", u.hostHeader, ec.message()));
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    auto& tls = ws->stream().next_layer();
    ec = ws->runHere([&](auto done) { tls.async_handshake(ssl::stream_base::client, done); });
    if (ec) return fail(fmt::format("websocket: tls handshake with {}: {}", u.hostHeader, ec.message()));
  }
  low.expires_never();
  decorateRequest(ws->stream(), headers);
  websocket::response_type res;
  ec = ws->runHere([&](auto done) { ws->stream().async_handshake(res, u.hostHeader, u.target, done); });
  if (ec) return fail(handshakeError(ec, res));
  ws->start();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> acceptWebSocket(ResponseWriter& w, Request& r) {
  if (std::string why = upgradeProblem(r); !why.empty()) {
    if (why.starts_with("unsupported version")) w.header().set("Sec-WebSocket-Version", "13");
    writeText(w, 400, "Bad Request\n");
    return fail("websocket: " + why);
  }
  auto conn = w.hijack();
  if (!conn) return fail("websocket: hijack: " + conn.error().message);
  std::string pending;
  auto fd = releaseHijackedSocket(**conn, pending);
  if (!fd) {
    (*conn)->close();
    return fail("websocket: " + fd.error().message);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto ioc = std::make_shared<net::io_context>(1);
  tcp::socket sock(*ioc);
  error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail("websocket: " + ec.message());
  }
  if (!pending.empty()) {
    // A client must wait for the handshake reply before it sends frames.
    error_code ignored;
    sock.close(ignored);
    return fail("websocket: client sent data before the handshake completed");
  }
  auto ws = std::make_unique<BeastWebSocket<beast::tcp_stream>>(ioc, nullptr, std::move(sock));
  ws->stream().set_option(websocket::stream_base::decorator(dropServerField<websocket::response_type>));
  auto req = beastRequest(r);
  ec = ws->runHere([&](auto done) { ws->stream().async_accept(req, done); });
  if (ec) return fail("websocket: accept: " + ec.message());
  ws->start();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

Result<std::unique_ptr<WebSocket>> dialWebSocket(const std::string& url, const Headers& headers) {
  auto u = parseWsURL(url);
  if (!u) return std::unexpected(u.error());
  auto ioc = std::make_shared<net::io_context>(1);
  tcp::resolver resolver(*ioc);
  error_code ec;
  auto endpoints = resolver.resolve(u->host, u->port, ec);
  if (ec) return fail(fmt::format("websocket: dial {}: {}", u->hostHeader, ec.message()));
  if (!u->tls) {
    return openClient(std::make_unique<BeastWebSocket<beast::tcp_stream>>(ioc, nullptr, *ioc), endpoints,
                      *u, headers);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(ssl::verify_peer);
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_unique<BeastWebSocket<TlsStream>>(ioc, ctx, *ioc, *ctx);
  auto& tls = ws->stream().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), u->host.c_str())) {
    return fail("websocket: cannot set TLS server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(u->host));
  return openClient(std::move(ws), endpoints, *u, headers);
}

}  // namespace zanu
