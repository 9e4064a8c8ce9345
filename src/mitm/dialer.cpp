#include "mitm/dialer.h"

#include <arpa/inet.h>
#include <poll.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "mitm/ca.h"
#include "net/http_stream.h"

namespace zanu::mitm {

namespace {

Status readFull(NetConn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return {};
}

Status wrap(Status st, std::string_view prefix) {
  if (st) return st;
  return fail(std::string(prefix) + st.error().message);
}

Status socks5UserPass(NetConn& c, const std::string& auth) {
  size_t colon = auth.find(':');
  if (colon == std::string::npos) return fail("socks5 client: auth must be user:pass");
  std::string user = auth.substr(0, colon), pass = auth.substr(colon + 1);
  if (user.size() >= 256 || pass.size() >= 256) return fail("socks5 client: user/pass too long");
  std::string msg;
  msg += '\x01';
  msg += static_cast<char>(user.size());
  msg += user;
  msg += static_cast<char>(pass.size());
  msg += pass;
  if (auto st = c.writeAll(msg); !st) return st;
  char rep[2];
  if (auto st = readFull(c, rep, 2); !st) return st;
  if (rep[1] != 0) return fail("socks5 client: auth rejected");
  return {};
}

}  // namespace

bool isSocksProxyUnreachable(const Error& e) { return e.kind == ErrorKind::Unavailable; }

Status socks5ClientConnect(NetConn& c, const std::string& auth, const std::string& target) {
  if (auto st = c.writeAll(auth.empty() ? std::string_view("\x05\x01\x00", 3) : std::string_view("\x05\x02\x00\x02", 4)); !st) {
    return st;
  }
  unsigned char greet[2];
  if (auto st = wrap(readFull(c, reinterpret_cast<char*>(greet), 2), "socks5 client greeting: "); !st) return st;
  if (greet[0] != 5) return fail(fmt::format("socks5 client: bad version {}", greet[0]));
  if (greet[1] == 0x02) {
    if (auto st = socks5UserPass(c, auth); !st) return st;
  } else if (greet[1] != 0x00) {
    return fail(fmt::format("socks5 client: server requires unsupported auth {}", greet[1]));
  }
  std::string host, portText;
  if (!splitHostPort(target, host, portText)) {
    return fail(fmt::format("socks5 client: split target: address {}: missing port in address", target));
  }
  auto port = parseInt64(portText);
  if (!port || *port < 0 || *port > 65535) {
    return fail(fmt::format("socks5 client: bad port: strconv.Atoi: parsing {}: invalid syntax", quoteQ(portText)));
  }
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(&v6) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(&v6), 16);
    }
  } else {
    if (host.size() >= 256) return fail("socks5 client: hostname too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((*port >> 8) & 0xff);
  req += static_cast<char>(*port & 0xff);
  if (auto st = c.writeAll(req); !st) return st;
  unsigned char rep[4];
  if (auto st = wrap(readFull(c, reinterpret_cast<char*>(rep), 4), "socks5 client: read reply: "); !st) return st;
  if (rep[1] != 0) return fail(fmt::format("socks5 client: connect failed, rep={}", rep[1]));
  char skip[258];
  switch (rep[3]) {
    case 1:
      return readFull(c, skip, 6);
    case 3: {
      unsigned char len = 0;
      if (auto st = readFull(c, reinterpret_cast<char*>(&len), 1); !st) return st;
      return readFull(c, skip, size_t(len) + 2);
    }
    case 4:
      return readFull(c, skip, 18);
    default:
      return fail(fmt::format("socks5 client: bad bnd atyp {}", rep[3]));
  }
}

// --- construction ---

Result<std::shared_ptr<Dialer>> NewDialer(const UpstreamConfig& cfg, EgressFunc egress) {
  auto d = std::shared_ptr<Dialer>(new Dialer());
  d->cfg_ = cfg;
  d->egress_ = std::move(egress);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(opensslErrorText("tls client context"));
  d->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
  if (cfg.mode == "chain") {
    if (!cfg.chain) return fail("mitm: chain mode requires upstream.chain");
    auto pem = readFile(cfg.chain->trustCA);  // own-place: the CA file the master configured for the upstream chain
    if (!pem) return fail(fmt::format("mitm: read chain trust_ca {}: open {}: {}", cfg.chain->trustCA, cfg.chain->trustCA, errnoText(errno)));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
    if (added == 0) {
      X509_STORE_free(store);
      return fail("mitm: chain trust_ca has no valid certs");
    }
    SSL_CTX_set_cert_store(ctx, store);
    d->chain_ = true;
  } else {
    // The system's roots: OpenSSL's default paths (SSL_CERT_FILE and SSL_CERT_DIR move them).
    SSL_CTX_set_default_verify_paths(ctx);
  }
  return d;
}

Dialer::~Dialer() {
  {
    std::lock_guard lock(poolMu_);
    idle_.clear();
  }
  SSL_CTX_free(ctx_);
}

// --- connections ---

Result<std::unique_ptr<NetConn>> Dialer::dialDirect(std::stop_token stop, const std::string& target) {
  std::string host, port;
  if (!splitHostPort(target, host, port)) return fail(fmt::format("dial tcp {}: address {}: missing port in address", target, target));
  auto c = dialTCPDirect(host, port, cfg_.dialTimeout, stop);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<NetConn>(std::move(*c));
}

Result<std::unique_ptr<NetConn>> Dialer::dialViaSOCKS5(std::stop_token stop, const std::string& proxy, const std::string& auth,
                                                       const std::string& target) {
  auto c = dialDirect(stop, proxy);
  if (!c) {
    return fail(fmt::format("mitm: mihomo unreachable: dial socks5 proxy {}: {}", proxy, c.error().message), ErrorKind::Unavailable);
  }
  if (auto st = socks5ClientConnect(**c, auth, target); !st) {
    (*c)->close();
    return fail(st.error().message);
  }
  return c;
}

Result<std::unique_ptr<NetConn>> Dialer::DialTCP(std::stop_token stop, const std::string& target) {
  if (egress_) {
    EgressAnswer e = egress_();
    if (e.on) {
      if (e.addr.empty()) return fail("mitm: global egress enabled but no mihomo socks5 addr");
      auto c = dialViaSOCKS5(stop, e.addr, e.auth, target);
      if (!c && isSocksProxyUnreachable(c.error())) {
        logf("[mitm] global egress on but mihomo unreachable ({}); failing open to direct for {}", c.error().message, target);
        return dialDirect(stop, target);
      }
      return c;
    }
  }
  const std::string& mode = cfg_.mode;
  if (mode.empty() || mode == "direct") return dialDirect(stop, target);
  if (mode == "chain") {
    ChainConfig ch = cfg_.chain.value_or(ChainConfig{});
    return dialViaSOCKS5(stop, ch.nextHop, ch.auth, target);
  }
  if (mode == "mihomo") return dialViaSOCKS5(stop, cfg_.mihomoSocks5, cfg_.mihomoAuth, target);
  return fail("mitm: unknown upstream mode " + quoteQ(mode));
}

Result<std::unique_ptr<TlsConn>> Dialer::DialTLS(std::stop_token stop, const std::string& target) {
  auto tcp = DialTCP(stop, target);
  if (!tcp) return std::unexpected(tcp.error());
  std::string host, port;
  if (!splitHostPort(target, host, port)) {
    (*tcp)->close();
    return fail(fmt::format("mitm: split host:port {}: address {}: missing port in address", quoteQ(target), target));
  }
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return fail(fmt::format("mitm: upstream TLS handshake to {}: {}", target, opensslErrorText("no TLS session")));
  SSL_set_connect_state(ssl);
  in6_addr any{};
  bool isIP = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto tls = std::make_unique<TlsConn>(std::move(*tcp), ssl);
  if (cfg_.tlsTimeout.count() != 0) {
    tls->setDeadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.tlsTimeout));
  }
  auto st = tls->handshake();
  tls->setDeadline(std::nullopt);
  if (!st) {
    tls->close();
    return fail(fmt::format("mitm: upstream TLS handshake to {}: {}", target, st.error().message));
  }
  return tls;
}

// --- the pool ---

std::unique_ptr<TlsConn> Dialer::takeIdle(const std::string& target) {
  std::lock_guard lock(poolMu_);
  auto it = idle_.find(target);
  if (it == idle_.end()) return nullptr;
  auto now = std::chrono::steady_clock::now();
  while (!it->second.empty()) {
    Idle e = std::move(it->second.back());
    it->second.pop_back();
    --idleCount_;
    if (now - e.since > kIdleTimeout) continue;
    // A connection the upstream has closed (or that has stray bytes) is readable while idle.
    pollfd p{e.conn->nativeHandle(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0) continue;
    if (it->second.empty()) idle_.erase(it);
    return std::move(e.conn);
  }
  idle_.erase(it);
  return nullptr;
}

void Dialer::putIdle(const std::string& target, std::unique_ptr<TlsConn> conn) {
  std::lock_guard lock(poolMu_);
  auto& q = idle_[target];
  auto now = std::chrono::steady_clock::now();
  while (!q.empty() && now - q.front().since > kIdleTimeout) {
    q.pop_front();
    --idleCount_;
  }
  if (q.size() >= kMaxIdlePerHost) return;
  if (idleCount_ >= kMaxIdle) {
    // Make room by dropping the oldest idle connection of any host.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (!it->second.empty() && (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)) oldest = it;
    }
    if (oldest == idle_.end()) return;
    oldest->second.pop_front();
    --idleCount_;
  }
  q.push_back(Idle{std::move(conn), now});
  ++idleCount_;
}

size_t Dialer::idleConnections() const {
  std::lock_guard lock(poolMu_);
  return idleCount_;
}

Result<std::unique_ptr<UpstreamResponse>> Dialer::RoundTrip(std::stop_token stop, const UpstreamRequest& req) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.requestURI, req.host);
  for (const auto& [name, values] : req.header.all()) {
    if (equalFoldASCII(name, "Host") || equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
        equalFoldASCII(name, "Connection") || equalFoldASCII(name, "Proxy-Connection") || equalFoldASCII(name, "Keep-Alive") ||
        equalFoldASCII(name, "Expect")) {
      continue;
    }
    for (const auto& v : values) head += fmt::format("{}: {}\r\n", name, v);
  }
  bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || bodyMethod) head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += "\r\n";
  head += req.body;

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<TlsConn> conn = attempt == 0 ? takeIdle(req.target) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto c = DialTLS(stop, req.target);
      if (!c) return std::unexpected(c.error());
      conn = std::move(*c);
    }
    auto reader = std::make_unique<HttpResponseReader>(*conn);
    if (auto st = conn->writeAll(head); !st) {
      conn->close();
      // A pooled connection the upstream closed meanwhile: the request never reached it.
      if (reused) continue;
      return fail("write request: " + st.error().message);
    }
    if (auto st = reader->readHead(req.method == "HEAD"); !st) {
      conn->close();
      if (reused && reader->gotNothing()) continue;
      return fail("read response: " + st.error().message);
    }
    auto resp = std::unique_ptr<UpstreamResponse>(new UpstreamResponse());
    resp->status = reader->status();
    resp->reason = reader->reason();
    resp->header = reader->header();
    resp->contentLength = reader->contentLength();
    resp->chunked = reader->chunked();
    resp->untilClose = reader->untilClose();
    resp->dialer_ = shared_from_this();
    resp->target_ = req.target;
    resp->conn_ = std::move(conn);
    resp->reader_ = std::move(reader);
    return resp;
  }
}

UpstreamResponse::~UpstreamResponse() { close(); }

Result<size_t> UpstreamResponse::read(char* buf, size_t n) {
  if (!reader_) return size_t(0);
  auto r = reader_->readBody(buf, n);
  if (!r) failed_ = true;
  return r;
}

void UpstreamResponse::close() {
  if (!conn_) return;
  // A body read to its end (or empty) on a connection the upstream keeps alive goes back.
  if (!failed_ && reader_ && reader_->keepAlive()) {
    reader_.reset();
    dialer_->putIdle(target_, std::move(conn_));
    return;
  }
  reader_.reset();
  conn_->close();
  conn_.reset();
}

}  // namespace zanu::mitm
