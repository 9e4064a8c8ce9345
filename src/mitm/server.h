#pragma once
// The intercepting proxy's front: the CONNECT and SOCKS5 listeners, their handshakes, the
// agent identity of each connection and the choice between interception and a blind relay.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "mitm/config.h"
#include "mitm/conn.h"
#include "mitm/dialer.h"
#include "mitm/pump.h"

namespace zanu::mitm {

// The result of either handshake.
struct SOCKS5Request {
  std::unique_ptr<NetConn> Conn;  // positioned after the handshake
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string HostPort() const { return joinHostPort(Host, std::to_string(Port)); }
};

Result<SOCKS5Request> handleHTTPConnect(std::unique_ptr<NetConn> conn);
Result<SOCKS5Request> handleSOCKS5(std::unique_ptr<NetConn> conn);

struct Identity {
  std::string identity;
  std::string clientIP;
};
// username is the proxy user name only when its password was verified, else empty.
Identity InferIdentity(const IdentityConfig& rules, const std::string& remoteAddr, const std::string& localAddr,
                       const std::string& username, const std::string& host);

// A user's proxy password: the first 32 lower-case hex digits of HMAC-SHA256(key, user).
std::string proxySecretFor(const std::string& key, const std::string& user);
// <state>/mitm/proxy.key: 32 random bytes made at first use (0600).
Result<std::string> loadOrCreateProxyKey(const std::string& path);
std::string defaultProxyKeyPath();

// Limits the handshakes and connections live under; tests set them short.
struct ServerOptions {
  std::chrono::milliseconds handshakeTimeout{10'000};  // each proxy handshake
  std::chrono::milliseconds requestTimeout{60'000};    // client TLS handshake and request read
  size_t maxConnections = 1024;
  std::string proxyKeyPath;  // empty: defaultProxyKeyPath()
};

class Server {
 public:
  ~Server();
  // The root certificate as one PEM block.
  std::string RootCertPEM() const;
  // Opens the configured listeners and starts their accept tasks; listeners opened before a
  // failure are closed again.
  Status Start();
  // Ends the accept loops and closes the listeners (tests; the running system never stops).
  void Stop();
  const Config& config() const;
  int socks5Port() const;
  int httpPort() const;
  std::string proxySecret(const std::string& user) const;
  std::shared_ptr<CA> ca() const;
  std::shared_ptr<Dialer> dialer() const;

  struct Core;

 private:
  friend Result<std::shared_ptr<Server>> NewServer(const Config*, std::shared_ptr<AuditHook>, std::shared_ptr<BreakerHook>,
                                                   EgressFunc, ServerOptions);
  std::shared_ptr<Core> core_;
};

// No server and no error when the configuration is not enabled.
Result<std::shared_ptr<Server>> NewServer(const Config* cfg, std::shared_ptr<AuditHook> hook, std::shared_ptr<BreakerHook> breaker,
                                          EgressFunc egress = nullptr, ServerOptions opts = {});

}  // namespace zanu::mitm
