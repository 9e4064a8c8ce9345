#include "net/websocket.h"

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

#include "net/frame.h"
#include "net/server.h"
#include "net/websocket_stream.h"

namespace zanu {

using namespace wsdetail;

namespace {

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

// The first of the server's sub-protocols that the client offers, "" when none.
std::string chooseSubprotocol(const Request& r, const std::vector<std::string>& supported) {
  std::vector<std::string> offered;
  for (const auto& v : r.header.values("Sec-WebSocket-Protocol")) {
    for (const auto& part : splitString(v, ",")) offered.push_back(trimChars(part, " \t"));
  }
  for (const auto& s : supported) {
    if (std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<WebSocket>> upgradeWebSocket(ResponseWriter& w, Request& r) {
  if (!websocketOriginAllowed(r)) {
    httpErr(w, 403, "origin not allowed");
    return fail("websocket: origin not allowed: " + quoteQ(r.header.get("Origin")));
  }
  if (std::string why = upgradeProblem(r); !why.empty()) {
    if (why.starts_with("unsupported version")) w.header().set("Sec-WebSocket-Version", "13");
    httpErr(w, 400, "websocket upgrade required");
    return fail("websocket: " + why);
  }
  return acceptWebSocket(w, r);
}

Result<std::unique_ptr<WebSocket>> acceptWebSocket(ResponseWriter& w, Request& r,
                                                   const WsAcceptOptions& opts) {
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
  auto ws = std::make_unique<BeastWebSocket<WireStream>>(ioc, nullptr, std::move(sock));
  std::string subprotocol = chooseSubprotocol(r, opts.subprotocols);
  ws->stream().set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.erase(http::field::server);
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  auto req = beastRequest(r);
  ec = ws->runHere([&](auto done) { ws->stream().async_accept(req, done); });
  if (ec) return fail("websocket: accept: " + ec.message());
  ws->start();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace zanu
