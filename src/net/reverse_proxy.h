#pragma once
// A small reverse proxy to a backend on this machine: one HTTP/1.1 request forwarded and its
// reply streamed back, or a connection upgrade (WebSocket) relayed raw both ways.
#include <string>
#include <string_view>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// The request as it goes to the backend.
struct ProxyRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  std::string host;          // the "Host" header
  Headers header;
  std::string body;
};

// The outgoing form of a request with its path and raw query replaced (host and headers kept).
ProxyRequest proxyRequestFrom(const Request& r, std::string_view rawPath, std::string_view rawQuery);

// True when the request asks to upgrade the connection ("Connection: upgrade" and an
// "Upgrade" header).
bool isUpgradeRequest(const Request& r);

// Forwards the request to backend ("host:port") and streams the reply back. Hop-by-hop
// headers are not passed on either way; "X-Forwarded-For" gets the client's address. An error
// means nothing reached the client (the backend could not be reached or answered no reply).
Status reverseProxyHTTP(ResponseWriter& w, const Request& client, const std::string& backend,
                        const ProxyRequest& out);

// Opens a connection to backend, takes the client's connection over and writes the request
// there; then bytes are copied both ways until either side ends (the handshake reply reaches
// the client through that copy). Unreachable: 502 with `unreachableBody`; a writer that cannot
// hand over its connection: 500 "hijack not supported".
void relayUpgrade(ResponseWriter& w, const std::string& backend, const ProxyRequest& out,
                  std::string_view unreachableBody);

}  // namespace zanu
