#include "net/websocket.h"

#include "net/websocket_stream.h"

namespace zanu {

namespace wsdetail {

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

Result<tcp::resolver::results_type> resolveWs(net::io_context& ioc, const WsURL& u) {
  tcp::resolver resolver(ioc);
  error_code ec;
  auto endpoints = resolver.resolve(u.host, u.port, ec);
  if (ec) return fail(fmt::format("websocket: dial {}: {}", u.hostHeader, ec.message()));
  return endpoints;
}

}  // namespace wsdetail

using namespace wsdetail;

Result<std::unique_ptr<WebSocket>> dialWebSocket(const std::string& url, const Headers& headers) {
  auto u = parseWsURL(url);
  if (!u) return std::unexpected(u.error());
  if (u->tls) return dialWebSocketTLS(*u, headers);
  auto ioc = std::make_shared<net::io_context>(1);
  auto endpoints = resolveWs(*ioc, *u);
  if (!endpoints) return std::unexpected(endpoints.error());
  return openClient(std::make_unique<BeastWebSocket<WireStream>>(ioc, nullptr, *ioc), *endpoints,
                    *u, headers, [](auto&) -> Status { return {}; });
}

}  // namespace zanu
