#include "mitm/pump.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "base/log.h"
#include "base/strings.h"
#include "gateway/block_reply.h"
#include "net/http_stream.h"

namespace zanu::mitm {

namespace {

constexpr std::string_view kTraceID = "X-Zanu-Mitm-Trace-Id";
constexpr std::string_view kAgent = "X-Zanu-Mitm-Agent";
constexpr std::string_view kClientIP = "X-Zanu-Mitm-Client-IP";
constexpr std::string_view kTrace = "X-Zanu-Mitm-Trace";
constexpr std::string_view kHopCount = "X-Zanu-Mitm-Hop-Count";
constexpr std::string_view kBlockedBy = "X-Zanu-Mitm-Blocked-By";
constexpr std::string_view kNode = "X-Zanu-Mitm-Node";

class NoopTurn final : public AuditTurn {
 public:
  void Fail(const Error&) override {}
  std::unique_ptr<BodyReader> WrapResponseBody(std::unique_ptr<BodyReader> body, int, const Headers&, int64_t) override {
    return body;
  }
};

// The upstream reply's body as the first reader of the chain the audit turn may wrap.
class UpstreamBody final : public BodyReader {
 public:
  explicit UpstreamBody(std::unique_ptr<UpstreamResponse> r) : resp_(std::move(r)) {}
  Result<size_t> read(char* buf, size_t n) override { return resp_->read(buf, n); }
  void close() override { resp_->close(); }

 private:
  std::unique_ptr<UpstreamResponse> resp_;
};

struct HandshakeState {
  CA* ca = nullptr;
  std::string fallbackHost;
  std::string signError;
};

int handshakeStateIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The host_name entry of the server_name extension, empty when absent or malformed.
std::string serverNameOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 2) return "";
  size_t listLen = (size_t(p[0]) << 8) | p[1];
  if (listLen + 2 > len) return "";
  size_t i = 2;
  while (i + 3 <= 2 + listLen) {
    unsigned type = p[i];
    size_t nameLen = (size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    if (i + nameLen > 2 + listLen) return "";
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + i), nameLen);
    i += nameLen;
  }
  return "";
}

int chooseLeaf(SSL* ssl, int* alert, void*) {
  auto* st = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, handshakeStateIndex()));
  if (!st) return SSL_CLIENT_HELLO_ERROR;
  std::string name = serverNameOf(ssl);
  if (name.empty()) name = st->fallbackHost;
  auto cert = st->ca->SignLeaf(name);
  if (!cert) {
    st->signError = cert.error().message;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, (*cert)->root.get());
  int ok = SSL_use_cert_and_key(ssl, (*cert)->leaf.get(), (*cert)->key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) {
    st->signError = opensslErrorText("cannot use the forged certificate");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Writes a reply body with the upstream's framing: chunked stays chunked, a known length is
// written as it comes, else until the connection closes.
Status relayBody(TlsConn& conn, BodyReader& body, bool chunked) {
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto r = body.read(buf.data(), buf.size());
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    std::string_view piece(buf.data(), *r);
    Status st = chunked ? conn.writeAll(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) : conn.writeAll(piece);
    if (!st) return st;
  }
  if (chunked) return conn.writeAll("0\r\n\r\n");
  return {};
}

void writeSyntheticError(TlsConn& conn, int status, const std::string& message, const std::string& nodeID) {
  std::string body = "zanu-mitm: " + message;
  if (auto st = conn.writeAll(errorReplyHead(status, body, nodeID)); !st) {
    logf("[mitm] writeSyntheticError: {}", st.error().message);
    return;
  }
  (void)conn.writeAll(body);
}

// The path (and query) of a request target; an absolute-form target loses its scheme and host.
std::string originForm(const std::string& target) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (target.size() >= scheme.size() && equalFoldASCII(std::string_view(target).substr(0, scheme.size()), scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string::npos) return "/";
      std::string rest = target.substr(slash);
      return rest[0] == '?' ? "/" + rest : rest;
    }
  }
  return target;
}

}  // namespace

std::shared_ptr<AuditTurn> noopAuditHook::StartTurn(const std::string&, const std::string&, const std::string&, const std::string&,
                                                    const Headers&, const std::string&) {
  return std::make_shared<NoopTurn>();
}

// --- TLS termination ---

TLSTerminator::TLSTerminator(std::shared_ptr<CA> ca) : ca_(std::move(ca)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_client_hello_cb(ctx_, chooseLeaf, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx_, selectHTTP11, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
}

TLSTerminator::~TLSTerminator() { SSL_CTX_free(ctx_); }

std::expected<std::unique_ptr<TlsConn>, TLSHandshakeError> TLSTerminator::terminate(std::unique_ptr<NetConn> conn,
                                                                                    const std::string& fallbackHost) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return std::unexpected(TLSHandshakeError{fallbackHost, opensslErrorText("no TLS session")});
  SSL_set_accept_state(ssl);
  HandshakeState state{ca_.get(), fallbackHost, ""};
  SSL_set_ex_data(ssl, handshakeStateIndex(), &state);
  auto tls = std::make_unique<TlsConn>(std::move(conn), ssl);
  auto st = tls->handshake();
  SSL_set_ex_data(ssl, handshakeStateIndex(), nullptr);
  if (!st) return std::unexpected(TLSHandshakeError{fallbackHost, state.signError.empty() ? st.error().message : state.signError});
  return tls;
}

bool IsPinningError(const TLSHandshakeError& e) {
  std::string s = toLowerASCII(e.Err);
  for (std::string_view needle : {"unknown certificate", "bad certificate", "unknown ca", "certificate signed by unknown authority",
                                  "tls: unknown certificate authority", "certificate unknown"}) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ProviderFromHost(std::string_view hostIn) {
  std::string host = toLowerASCII(trimSpace(hostIn));
  if (size_t colon = host.rfind(':'); colon != std::string::npos && colon > 0) host.resize(colon);
  auto ends = [&host](std::string_view suffix) { return host.ends_with(suffix); };
  if (ends("anthropic.com")) return "anthropic";
  if (ends("openai.com") || ends("chatgpt.com") || ends("deepseek.com") || ends("opencode.ai")) return "openai";
  if (ends("googleapis.com")) return "google";
  if (ends("x.ai")) return "openai";
  return "unknown";
}

// --- chain headers and synthetic replies ---

Status annotateChainHeaders(Headers& h, const std::string& nodeID, int64_t maxHops, const std::string& identity,
                            const std::string& clientIP) {
  if (h.get(kTraceID).empty()) h.set(kTraceID, newUUIDv4());
  if (h.get(kAgent).empty() && !identity.empty()) h.set(kAgent, identity);
  if (h.get(kClientIP).empty() && !clientIP.empty()) h.set(kClientIP, clientIP);
  std::vector<std::string> trace;
  if (std::string prev = h.get(kTrace); !prev.empty()) trace = splitString(prev, ",");
  for (const auto& id : trace) {
    if (trimSpace(id) == nodeID) return fail("mitm: loop detected \u2014 this node already in trace");
  }
  if (static_cast<int64_t>(trace.size()) >= maxHops) return fail("mitm: too many hops");
  trace.push_back(nodeID);
  h.set(kTrace, joinStrings(trace, ","));
  h.set(kHopCount, std::to_string(trace.size()));
  return {};
}

void stripChainHeaders(Headers& h) {
  for (auto name : {kTraceID, kAgent, kClientIP, kTrace, kHopCount, kBlockedBy, kNode}) h.del(name);
}

std::string blockReplyBytes(const std::string& provider, const std::string& ruleID, const std::string& reason,
                            const std::string& nodeID) {
  std::string body = blockReplyBody(provider, ruleID, reason);
  std::string out = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (!nodeID.empty()) out += fmt::format("X-Zanu-Mitm-Blocked-By: {}\r\n", nodeID);
  if (!ruleID.empty()) out += fmt::format("X-Zanu-Mitm-Block-Rule: {}\r\n", ruleID);
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string errorReplyHead(int status, const std::string& body, const std::string& nodeID) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n", status,
                                statusReasonPhrase(status), body.size());
  if (!nodeID.empty()) out += fmt::format("X-Zanu-Mitm-Node: {}\r\n", nodeID);
  out += "Connection: close\r\n\r\n";
  return out;
}

// --- the pump ---

Status pumpHTTP(std::stop_token stop, TlsConn& conn, const std::string& host, int port, const Config& cfg, Dialer& dialer,
                const PumpHooks& hooks) {
  static noopAuditHook noopHook;
  static noopBreakerHook noopBreaker;
  AuditHook& hook = hooks.hook ? *hooks.hook : noopHook;
  BreakerHook& breaker = hooks.breaker ? *hooks.breaker : noopBreaker;
  const std::string& nodeID = cfg.node.id;

  HttpRequestReader reader(conn);
  if (auto st = reader.readHead(); !st) return fail("mitm: read request: " + st.error().message);
  Headers header = reader.header();
  // The body is read whole before anything goes upstream, so a client waiting for the go-ahead
  // gets it here rather than after its own time-out.
  if (equalFoldASCII(header.get("Expect"), "100-continue")) {
    if (auto st = conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !st) return fail("mitm: read request body: " + st.error().message);
  }
  auto bodyRead = reader.readBody();
  if (!bodyRead) return fail("mitm: read request body: " + bodyRead.error().message);
  std::string body = std::move(*bodyRead);
  // The client's time limit covers the handshake and the request; the reply has none.
  conn.setDeadline(std::nullopt);

  if (auto st = annotateChainHeaders(header, nodeID, cfg.node.maxHops, hooks.identity, hooks.clientIP); !st) {
    writeSyntheticError(conn, 502, st.error().message, nodeID);
    return st;
  }
  std::string provider = ProviderFromHost(host);
  std::string target = originForm(reader.target());
  std::string path = target.substr(0, target.find('?'));
  std::string auditURL = "https://" + host + path;
  const std::string& method = reader.method();
  auto turn = hook.StartTurn(provider, hooks.identity, auditURL, method, header, body);
  if (!turn) turn = std::make_shared<NoopTurn>();

  std::string traceID = header.get(kTraceID);
  BreakerRequest breq{hooks.identity, traceID, provider, "", host, "outbound", "current.json#" + traceID, body};
  BreakerDecision decision = breaker.Check(breq);
  if (decision.Action == "block") {
    // The turn is failed before the client hears of the block, so whoever reads the history
    // after the reply finds the turn already ended.
    turn->Fail(Error(fmt::format("blocked by {}: {}", decision.RuleID, decision.Reason)));
    if (auto st = conn.writeAll(blockReplyBytes(provider, decision.RuleID, decision.Reason, nodeID)); !st) {
      logf("[mitm] write synthetic block: {}", st.error().message);
    }
    return {};
  }
  if (decision.Action == "redact" && !decision.ModifiedPayload.empty()) {
    body = std::move(decision.ModifiedPayload);
    // The breaker hands back plain bytes: the body no longer carries the client's encoding.
    header.del("Content-Encoding");
  }
  // Chain headers name agents and this machine: they leave only towards a chained proxy.
  if (cfg.node.finalHop || cfg.upstream.mode != "chain") stripChainHeaders(header);

  UpstreamRequest up;
  up.method = method;
  up.target = joinHostPort(host, std::to_string(port));
  up.requestURI = target;
  up.host = header.get("Host").empty() ? host : header.get("Host");
  header.del("Host");
  up.header = std::move(header);
  up.body = std::move(body);
  auto resp = dialer.RoundTrip(stop, up);
  if (!resp) {
    turn->Fail(resp.error());
    writeSyntheticError(conn, 502, "upstream request failed: " + resp.error().message, nodeID);
    return std::unexpected(resp.error());
  }
  int status = (*resp)->status;
  Headers respHeader = (*resp)->header;
  int64_t length = (*resp)->contentLength;
  bool chunked = (*resp)->chunked;
  std::string reason = statusReasonPhrase(status);
  if (reason.empty()) reason = (*resp)->reason;
  std::unique_ptr<BodyReader> relayed = turn->WrapResponseBody(std::make_unique<UpstreamBody>(std::move(*resp)), status, respHeader, length);

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  bool noBody = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  for (const auto& [name, values] : respHeader.all()) {
    if (equalFoldASCII(name, "Connection") || equalFoldASCII(name, "Transfer-Encoding") || equalFoldASCII(name, "Keep-Alive") ||
        equalFoldASCII(name, "Proxy-Connection") || (equalFoldASCII(name, "Content-Length") && !noBody)) {
      continue;
    }
    for (const auto& v : values) head += fmt::format("{}: {}\r\n", name, v);
  }
  if (!noBody) {
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (length >= 0) head += fmt::format("Content-Length: {}\r\n", length);
  }
  head += "Connection: close\r\n\r\n";
  Status st = conn.writeAll(head);
  if (st && !noBody) st = relayBody(conn, *relayed, chunked);
  relayed->close();
  if (!st) return fail("mitm: write response to client: " + st.error().message);
  return {};
}

}  // namespace zanu::mitm
