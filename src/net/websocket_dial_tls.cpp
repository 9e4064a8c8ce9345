// The wss:// dialer: the TLS stream instantiates a second copy of Beast's WebSocket code, kept
// in a file of its own so it compiles beside the plain dialer.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_stream.h"

namespace zanu::wsdetail {

namespace ssl = net::ssl;

Result<std::unique_ptr<WebSocket>> dialWebSocketTLS(const WsURL& u, const Headers& headers) {
  auto ioc = std::make_shared<net::io_context>(1);
  auto endpoints = resolveWs(*ioc, u);
  if (!endpoints) return std::unexpected(endpoints.error());

  error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(ssl::verify_peer);
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_unique<BeastWebSocket<TlsStream>>(ioc, ctx, *ioc, *ctx);
  auto& tls = ws->stream().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
    return fail("websocket: cannot set TLS server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(u.host));
  return openClient(std::move(ws), *endpoints, u, headers, [&u](BeastWebSocket<TlsStream>& s) -> Status {
    auto& stream = s.stream().next_layer();
    error_code hec = s.runHere([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
    if (hec) return fail(fmt::format("websocket: tls handshake with {}: {}", u.hostHeader, hec.message()));
    return {};
  });
}

}  // namespace zanu::wsdetail
