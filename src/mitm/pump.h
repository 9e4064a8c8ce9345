#pragma once
// TLS termination towards the agent and the pump that carries its one request upstream
// through the audit and breaker hooks.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mitm/ca.h"
#include "mitm/config.h"
#include "mitm/conn.h"
#include "mitm/dialer.h"
#include "net/http.h"

namespace zanu::mitm {

// A reply body as the client will be sent it; closed exactly once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;  // 0 at the end
  virtual void close() = 0;
};

class AuditTurn {
 public:
  virtual ~AuditTurn() = default;
  virtual void Fail(const Error& err) = 0;
  virtual std::unique_ptr<BodyReader> WrapResponseBody(std::unique_ptr<BodyReader> body, int status, const Headers& header,
                                                       int64_t contentLength) = 0;
};

class AuditHook {
 public:
  virtual ~AuditHook() = default;
  virtual std::shared_ptr<AuditTurn> StartTurn(const std::string& provider, const std::string& agent, const std::string& url,
                                               const std::string& method, const Headers& header, const std::string& body) = 0;
};

struct BreakerRequest {
  std::string AgentID, TurnID, Provider, Model, Host, Direction, PayloadRef;
  std::string Payload;
};

struct BreakerDecision {
  std::string Action;  // "pass", "block", "redact", ...
  std::string Reason;
  std::string RuleID;
  std::string ModifiedPayload;
};

class BreakerHook {
 public:
  virtual ~BreakerHook() = default;
  virtual BreakerDecision Check(const BreakerRequest& req) = 0;
};

// Used when the server was given no hook.
class noopAuditHook final : public AuditHook {
 public:
  std::shared_ptr<AuditTurn> StartTurn(const std::string&, const std::string&, const std::string&, const std::string&,
                                       const Headers&, const std::string&) override;
};
class noopBreakerHook final : public BreakerHook {
 public:
  BreakerDecision Check(const BreakerRequest&) override { return {"pass", "no_breaker", "", ""}; }
};

// The client refused or broke the handshake with the forged certificate.
struct TLSHandshakeError {
  std::string Host;
  std::string Err;
  std::string describe() const { return "mitm: client TLS handshake for " + Host + " failed: " + Err; }
};

// The TLS server side for intercepted connections: one context per proxy, the leaf chosen per
// handshake from the name the client asked for.
class TLSTerminator {
 public:
  explicit TLSTerminator(std::shared_ptr<CA> ca);
  ~TLSTerminator();
  TLSTerminator(const TLSTerminator&) = delete;
  TLSTerminator& operator=(const TLSTerminator&) = delete;
  // fallbackHost names the leaf when the client sends no server name.
  std::expected<std::unique_ptr<TlsConn>, TLSHandshakeError> terminate(std::unique_ptr<NetConn> conn,
                                                                        const std::string& fallbackHost);

 private:
  std::shared_ptr<CA> ca_;
  SSL_CTX* ctx_ = nullptr;
};

bool IsPinningError(const TLSHandshakeError& e);

// "anthropic", "openai", "google" or "unknown" by the host's ending.
std::string ProviderFromHost(std::string_view host);

struct PumpHooks {
  AuditHook* hook = nullptr;
  BreakerHook* breaker = nullptr;
  std::string identity;
  std::string clientIP;
};

// Serves one request on an intercepted connection; the error is for the caller's log.
Status pumpHTTP(std::stop_token stop, TlsConn& conn, const std::string& host, int port, const Config& cfg, Dialer& dialer,
                const PumpHooks& hooks);

// The chain headers a request passes with: trace id, agent, client IP, trace and hop count.
// Fails on a loop or too many hops, with the text the 502 reply carries.
Status annotateChainHeaders(Headers& h, const std::string& nodeID, int64_t maxHops, const std::string& identity,
                            const std::string& clientIP);
// The seven headers removed before a request leaves this proxy for a provider.
void stripChainHeaders(Headers& h);

// The synthetic replies, whole (head and body).
std::string blockReplyBytes(const std::string& provider, const std::string& ruleID, const std::string& reason,
                            const std::string& nodeID);
std::string errorReplyHead(int status, const std::string& body, const std::string& nodeID);

}  // namespace zanu::mitm
