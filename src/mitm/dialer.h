#pragma once
// Every connection the proxy opens towards the outside: through the egress SOCKS5 proxy,
// directly, or by the configured upstream mode; the upstream TLS handshake; and the HTTP
// transport with its pool of idle upstream connections.
#include <openssl/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "mitm/config.h"
#include "mitm/conn.h"
#include "net/http.h"

namespace zanu {
class HttpResponseReader;
}

namespace zanu::mitm {

// Asked once per connection: whether egress goes through a SOCKS5 proxy, its address and its
// credentials (user ":" password, or empty).
struct EgressAnswer {
  bool on = false;
  std::string addr;
  std::string auth;
};
using EgressFunc = std::function<EgressAnswer()>;

// The SOCKS5 proxy could not be reached at all (its TCP connect failed): the one failure after
// which the egress path falls back to a direct connection. Recognised by its kind alone.
bool isSocksProxyUnreachable(const Error& e);

// The client side of a SOCKS5 CONNECT on an open connection to the proxy.
Status socks5ClientConnect(NetConn& conn, const std::string& auth, const std::string& target);

// One request as it goes upstream: origin-form target, headers as the pump left them and the
// whole body (sent with Content-Length).
struct UpstreamRequest {
  std::string method;
  std::string target;      // "host:port" the connection goes to
  std::string requestURI;  // path and query
  std::string host;        // the Host header
  Headers header;
  std::string body;
};

class Dialer;

// A reply whose body is read as it arrives. close() hands the connection back to the pool
// when the body was read to its end and the upstream keeps it alive, else closes it.
class UpstreamResponse {
 public:
  ~UpstreamResponse();
  int status = 0;
  std::string reason;
  Headers header;
  int64_t contentLength = -1;
  bool chunked = false;
  bool untilClose = false;
  Result<size_t> read(char* buf, size_t n);
  void close();

 private:
  friend class Dialer;
  std::shared_ptr<Dialer> dialer_;
  std::string target_;
  std::unique_ptr<TlsConn> conn_;
  std::unique_ptr<HttpResponseReader> reader_;
  bool failed_ = false;
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  ~Dialer();
  Result<std::unique_ptr<NetConn>> DialTCP(std::stop_token stop, const std::string& target);
  Result<std::unique_ptr<TlsConn>> DialTLS(std::stop_token stop, const std::string& target);
  // Sends the request on a pooled connection or a new one; a pooled connection that turns out
  // closed before any reply byte is replaced once by a new one.
  Result<std::unique_ptr<UpstreamResponse>> RoundTrip(std::stop_token stop, const UpstreamRequest& req);
  size_t idleConnections() const;

  // The pool's bounds: 64 idle connections in all, 8 per host, each kept 90 s.
  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxIdlePerHost = 8;
  static constexpr std::chrono::seconds kIdleTimeout{90};

 private:
  friend Result<std::shared_ptr<Dialer>> NewDialer(const UpstreamConfig&, EgressFunc);
  friend class UpstreamResponse;
  Result<std::unique_ptr<NetConn>> dialDirect(std::stop_token stop, const std::string& target);
  Result<std::unique_ptr<NetConn>> dialViaSOCKS5(std::stop_token stop, const std::string& proxy, const std::string& auth,
                                                 const std::string& target);
  std::unique_ptr<TlsConn> takeIdle(const std::string& target);
  void putIdle(const std::string& target, std::unique_ptr<TlsConn> conn);

  UpstreamConfig cfg_;
  bool chain_ = false;
  EgressFunc egress_;
  SSL_CTX* ctx_ = nullptr;
  struct Idle {
    std::unique_ptr<TlsConn> conn;
    SteadyTime since;
  };
  mutable std::mutex poolMu_;
  std::map<std::string, std::deque<Idle>> idle_;
  size_t idleCount_ = 0;
};

Result<std::shared_ptr<Dialer>> NewDialer(const UpstreamConfig& cfg, EgressFunc egress);

}  // namespace zanu::mitm
