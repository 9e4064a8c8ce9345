#include "mitm/server.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "mitm/ca.h"

namespace zanu::mitm {

namespace {

// Reads a handshake through a buffer of 4096 bytes; what it read past the handshake is handed
// on in front of the connection.
class HandshakeReader {
 public:
  explicit HandshakeReader(NetConn& c) : c_(c) {}

  Result<std::string> readLine() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return line;
      }
      if (buf_.size() - pos_ > 64 * 1024) return fail("line too long");
      if (auto st = fill(); !st) return std::unexpected(st.error());
    }
  }

  Status readExact(char* out, size_t n) {
    while (buf_.size() - pos_ < n) {
      if (auto st = fill(); !st) return st;
    }
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return {};
  }

  std::string rest() const { return buf_.substr(pos_); }

 private:
  Status fill() {
    char tmp[4096];
    auto r = c_.read(tmp, sizeof tmp);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return fail(pos_ == buf_.size() ? "EOF" : "unexpected EOF");
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(tmp, *r);
    return {};
  }

  NetConn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string socksReply(unsigned char code) { return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

Status withPrefix(Status st, std::string_view prefix) {
  if (st) return st;
  return fail(std::string(prefix) + st.error().message);
}

// User name and password of a "Basic" Proxy-Authorization value; both empty otherwise.
std::pair<std::string, std::string> basicCredentials(const std::string& value) {
  auto fields = splitFields(value);
  if (fields.size() != 2 || !equalFoldASCII(fields[0], "Basic")) return {};
  auto decoded = base64Decode(fields[1]);
  if (!decoded) return {};
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {*decoded, ""};
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string hostOfAddr(const std::string& addr) {
  std::string host, port;
  if (splitHostPort(addr, host, port)) return host;
  return addr;
}

}  // namespace

// --- handshakes ---

Result<SOCKS5Request> handleHTTPConnect(std::unique_ptr<NetConn> conn) {
  HandshakeReader r(*conn);
  auto line = r.readLine();
  if (!line) return fail("http connect: read request line: " + line.error().message);
  std::string trimmed = trimSpace(*line);
  auto fields = splitFields(trimmed);
  if (fields.size() < 2 || !equalFoldASCII(fields[0], "CONNECT")) return fail("http connect: not a CONNECT request: " + quoteQ(trimmed));
  SOCKS5Request req;
  std::string port;
  if (!splitHostPort(fields[1], req.Host, port)) {
    req.Host = fields[1];
    port.clear();
  }
  auto p = parseInt64(port);
  req.Port = (p && *p > 0 && *p <= 65535 && port.find_first_not_of("0123456789") == std::string::npos) ? static_cast<int>(*p) : 443;
  for (;;) {
    auto h = r.readLine();
    if (!h) return fail("http connect: read headers: " + h.error().message);
    std::string text = trimChars(*h, "\r\n");
    if (text.empty()) break;
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    if (!equalFoldASCII(trimSpace(text.substr(0, colon)), "Proxy-Authorization")) continue;
    auto [user, pass] = basicCredentials(trimSpace(text.substr(colon + 1)));
    req.Username = user;
    req.Password = pass;
  }
  if (auto st = conn->writeAll("HTTP/1.1 200 Connection Established\r\n\r\n"); !st) return fail("http connect: write 200: " + st.error().message);
  req.Conn = std::make_unique<BufferedConn>(std::move(conn), r.rest());
  return req;
}

Result<SOCKS5Request> handleSOCKS5(std::unique_ptr<NetConn> conn) {
  HandshakeReader r(*conn);
  unsigned char two[2];
  if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(two), 2), "socks5: read greeting: "); !st) return std::unexpected(st.error());
  if (two[0] != 5) return fail(fmt::format("socks5: unsupported version {}", two[0]));
  std::string methods(two[1], '\0');
  if (auto st = withPrefix(r.readExact(methods.data(), methods.size()), "socks5: read methods: "); !st) return std::unexpected(st.error());
  SOCKS5Request req;
  if (methods.find('\x02') != std::string::npos) {
    if (auto st = conn->writeAll(std::string_view("\x05\x02", 2)); !st) return std::unexpected(st.error());
    unsigned char hdr[2];
    if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(hdr), 2), "socks5: read userpass header: "); !st) return std::unexpected(st.error());
    if (hdr[0] != 1) return fail(fmt::format("socks5: bad userpass version: {}", hdr[0]));
    std::string user(hdr[1], '\0');
    if (auto st = withPrefix(r.readExact(user.data(), user.size()), "socks5: read username: "); !st) return std::unexpected(st.error());
    unsigned char plen = 0;
    if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(&plen), 1), "socks5: read plen: "); !st) return std::unexpected(st.error());
    std::string pass(plen, '\0');
    if (auto st = withPrefix(r.readExact(pass.data(), pass.size()), "socks5: read password: "); !st) return std::unexpected(st.error());
    if (auto st = conn->writeAll(std::string_view("\x01\x00", 2)); !st) return std::unexpected(st.error());
    req.Username = user;
    req.Password = pass;
  } else if (methods.find('\x00') != std::string::npos) {
    if (auto st = conn->writeAll(std::string_view("\x05\x00", 2)); !st) return std::unexpected(st.error());
  } else {
    (void)conn->writeAll(std::string_view("\x05\xff", 2));
    return fail("socks5: no acceptable auth method");
  }
  unsigned char head[4];
  if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(head), 4), "socks5: read request: "); !st) return std::unexpected(st.error());
  if (head[0] != 5) return fail(fmt::format("socks5: bad version in request: {}", head[0]));
  if (head[1] != 1) {
    (void)conn->writeAll(socksReply(7));
    return fail(fmt::format("socks5: unsupported command {} (only CONNECT)", head[1]));
  }
  switch (head[3]) {
    case 1: {
      unsigned char a[4];
      if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(a), 4), "socks5: read ipv4: "); !st) return std::unexpected(st.error());
      req.Host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
      break;
    }
    case 3: {
      unsigned char len = 0;
      if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(&len), 1), "socks5: read domain len: "); !st) return std::unexpected(st.error());
      req.Host.assign(len, '\0');
      if (auto st = withPrefix(r.readExact(req.Host.data(), len), "socks5: read domain: "); !st) return std::unexpected(st.error());
      break;
    }
    case 4: {
      char a[16];
      if (auto st = withPrefix(r.readExact(a, 16), "socks5: read ipv6: "); !st) return std::unexpected(st.error());
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, a, text, sizeof text);
      req.Host = text;
      break;
    }
    default:
      (void)conn->writeAll(socksReply(8));
      return fail(fmt::format("socks5: unsupported atyp {}", head[3]));
  }
  unsigned char port[2];
  if (auto st = withPrefix(r.readExact(reinterpret_cast<char*>(port), 2), "socks5: read port: "); !st) return std::unexpected(st.error());
  req.Port = (port[0] << 8) | port[1];
  if (auto st = conn->writeAll(socksReply(0)); !st) return std::unexpected(st.error());
  req.Conn = std::make_unique<BufferedConn>(std::move(conn), r.rest());
  return req;
}

// --- identity ---

Identity InferIdentity(const IdentityConfig& cfg, const std::string& remoteAddr, const std::string& localAddr,
                       const std::string& username, const std::string& host) {
  Identity out;
  out.clientIP = hostOfAddr(remoteAddr);
  std::string localPort;
  {
    std::string h, p;
    if (splitHostPort(localAddr, h, p) && !p.empty() && p.find_first_not_of("0123456789") == std::string::npos) localPort = p;
  }
  for (const auto& rule : cfg.rules) {
    std::string id;
    if (rule.kind == "socks5_username") {
      id = username;
    } else if (rule.kind == "client_ip") {
      if (auto it = rule.map.find(out.clientIP); it != rule.map.end()) id = it->second;
    } else if (rule.kind == "port_map") {
      if (!localPort.empty()) {
        if (auto it = rule.map.find(localPort); it != rule.map.end()) id = it->second;
      }
    } else if (rule.kind == "fallback") {
      id = replaceAll(rule.value.empty() ? "mitm:{host}" : rule.value, "{host}", host);
    }
    if (!id.empty()) {
      out.identity = id;
      return out;
    }
  }
  out.identity = "mitm:" + host;
  return out;
}

std::string proxySecretFor(const std::string& key, const std::string& user) {
  return hexEncode(hmacSHA256(key, user)).substr(0, 32);
}

std::string defaultProxyKeyPath() {
  std::string home = homeDir();
  if (home.empty()) return "zanu-ai/mitm/proxy.key";
  return pathJoin({home, "zanu-ai", "mitm", "proxy.key"});
}

Result<std::string> loadOrCreateProxyKey(const std::string& path) {
  // own-place: the proxy key in the server's state (0700)
  if (auto existing = readFile(path); existing && existing->size() == 32) return *existing;
  std::string key = randomBytes(32);
  // own-place: the proxy key in the server's state (0700)
  if (auto st = mkdirAll(pathDir(path), 0700); !st) return fail("mitm: proxy key: " + st.error().message);
  // own-place: the proxy key in the server's state (0700)
  if (auto st = writeFileAtomic(path, key, 0600); !st) return fail("mitm: proxy key: " + st.error().message);
  return key;
}

// --- the server ---

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Config cfg;
  ServerOptions opts;
  std::shared_ptr<CA> ca;
  std::shared_ptr<Dialer> dialer;
  std::unique_ptr<TLSTerminator> terminator;
  std::shared_ptr<AuditHook> hook;
  std::shared_ptr<BreakerHook> breaker;
  std::string proxyKey;
  std::stop_source stop;
  std::unique_ptr<TcpListener> socksListener, httpListener;
  std::mutex seenMu;
  std::unordered_set<std::string> seenUpstreams;
  std::atomic<size_t> active{0};
  std::atomic<int64_t> lastCapLog{0};

  void acceptLoop(TcpListener* l, bool socks);
  void serve(std::unique_ptr<TcpConn> conn, bool socks);
  void serveRequest(SOCKS5Request req, bool socks);
  Status passthrough(SOCKS5Request& req, const std::string& target, bool socks);
};

void Server::Core::acceptLoop(TcpListener* l, bool socks) {
  for (;;) {
    auto c = l->accept();
    if (!c) {
      if (stop.stop_requested()) return;
      logf("[mitm] accept: {}", c.error().message);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (active.load() >= opts.maxConnections) {
      int64_t now = unixSeconds(nowTime());
      int64_t last = lastCapLog.load();
      if (now - last >= 60 && lastCapLog.compare_exchange_strong(last, now)) {
        logf("[mitm] {} client connections open; closing new ones until some end", opts.maxConnections);
      }
      continue;  // the connection closes as it goes out of scope
    }
    ++active;
    auto shared = std::make_shared<std::unique_ptr<TcpConn>>(std::move(*c));
    spawnTask("mitm-conn", [self = shared_from_this(), shared, socks] {
      self->serve(std::move(*shared), socks);
      --self->active;
    });
  }
}

void Server::Core::serve(std::unique_ptr<TcpConn> conn, bool socks) {
  std::string remote = conn->remoteAddr();
  conn->setDeadline(std::chrono::steady_clock::now() + opts.handshakeTimeout);
  auto req = socks ? handleSOCKS5(std::move(conn)) : handleHTTPConnect(std::move(conn));
  if (!req) {
    if (socks) logf("[mitm] socks5 handshake from {}: {}", remote, req.error().message);
    else logf("[mitm] http connect from {}: {}", remote, req.error().message);
    return;
  }
  req->Conn->setDeadline(std::nullopt);
  serveRequest(std::move(*req), socks);
}

void Server::Core::serveRequest(SOCKS5Request req, bool socks) {
  // The user name counts only with its own secret as password: the proxy is reachable by every
  // local user, and the name decides whose history a request is recorded in.
  std::string verified;
  if (!req.Username.empty() && constantTimeEqual(req.Password, proxySecretFor(proxyKey, req.Username))) verified = req.Username;
  Identity id = InferIdentity(cfg.identity, req.Conn->remoteAddr(), req.Conn->localAddr(), verified, req.Host);
  std::string target = req.HostPort();
  bool intercept = cfg.IsWhitelisted(req.Host);
  std::string mode = intercept ? "intercept" : "passthrough";
  bool fresh = false;
  {
    std::lock_guard lock(seenMu);
    fresh = seenUpstreams.insert(id.identity + '\0' + target + '\0' + mode).second;
  }
  if (fresh) logf("[mitm] seen upstream agent={} host={} mode={}", id.identity, target, mode);
  if (!intercept) {
    if (auto st = passthrough(req, target, socks); !st) logf("[mitm] passthrough {}: {}", target, st.error().message);
    return;
  }
  req.Conn->setDeadline(std::chrono::steady_clock::now() + opts.requestTimeout);
  auto tls = terminator->terminate(std::move(req.Conn), req.Host);
  if (!tls) {
    logf("[mitm] tls terminate {}: {} (pinning={})", req.Host, tls.error().describe(), IsPinningError(tls.error()));
    return;
  }
  PumpHooks hooks{hook.get(), breaker.get(), id.identity, id.clientIP};
  if (auto st = pumpHTTP(stop.get_token(), **tls, req.Host, req.Port, cfg, *dialer, hooks); !st) {
    logf("[mitm] pump {}: {}", target, st.error().message);
  }
  (*tls)->close();
}

Status Server::Core::passthrough(SOCKS5Request& req, const std::string& target, bool socks) {
  auto up = dialer->DialTCP(stop.get_token(), target);
  if (!up) return fail(fmt::format("mitm passthrough: dial {}: {}", target, up.error().message));
  std::shared_ptr<NetConn> upstream(std::move(*up));
  std::shared_ptr<NetConn> client(std::move(req.Conn));
  auto copy = [](NetConn& from, NetConn& to) -> Status {
    char buf[32 * 1024];
    for (;;) {
      auto r = from.read(buf, sizeof buf);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return {};
      if (auto st = to.writeAll(std::string_view(buf, *r)); !st) return st;
    }
  };
  auto other = std::make_shared<std::promise<Status>>();
  auto otherDone = other->get_future();
  spawnTask("mitm-relay", [client, upstream, other, copy] {
    Status st = copy(*client, *upstream);
    // The client's end of stream reaches the upstream whatever the listener; only a SOCKS5
    // client's own side stays fully open until both directions have ended.
    upstream->closeWrite();
    other->set_value(st);
  });
  Status back = copy(*upstream, *client);
  if (!socks) client->closeWrite();
  Status forth = otherDone.get();
  upstream->close();
  req.Conn = nullptr;
  if (!forth) return forth;
  return back;
}

Server::~Server() { Stop(); }

std::string Server::RootCertPEM() const {
  if (!core_ || !core_->ca) return "";
  return pemEncode("CERTIFICATE", core_->ca->rootDER());
}

Status Server::Start() {
  auto& c = *core_;
  std::string wl = "[" + joinStrings(c.cfg.hosts.whitelist, " ") + "]";
  auto listenOn = [&c, &wl](const std::string& addr, std::string_view kind) -> Result<std::unique_ptr<TcpListener>> {
    auto l = TcpListener::listen(addr);
    if (!l) return fail(fmt::format("mitm: listen {}: {}", addr, l.error().message));
    logf("[mitm] listening on {} ({}), node={}, final_hop={}, whitelist={}", addr, kind, c.cfg.node.id, c.cfg.node.finalHop, wl);
    return l;
  };
  if (!c.cfg.socks5Listen.empty()) {
    auto l = listenOn(c.cfg.socks5Listen, "socks5");
    if (!l) return std::unexpected(l.error());
    c.socksListener = std::move(*l);
  }
  if (!c.cfg.httpConnectListen.empty()) {
    auto l = listenOn(c.cfg.httpConnectListen, "http connect");
    if (!l) {
      c.socksListener.reset();
      return std::unexpected(l.error());
    }
    c.httpListener = std::move(*l);
  }
  for (auto [l, socks] : {std::pair{c.socksListener.get(), true}, std::pair{c.httpListener.get(), false}}) {
    if (!l) continue;
    spawnTask(socks ? "mitm-accept-socks5" : "mitm-accept-http", [self = core_, l, socks] { self->acceptLoop(l, socks); });
  }
  return {};
}

void Server::Stop() {
  if (!core_) return;
  core_->stop.request_stop();
  if (core_->socksListener) core_->socksListener->shut();
  if (core_->httpListener) core_->httpListener->shut();
}

const Config& Server::config() const { return core_->cfg; }
int Server::socks5Port() const { return core_->socksListener ? core_->socksListener->port() : 0; }
int Server::httpPort() const { return core_->httpListener ? core_->httpListener->port() : 0; }
std::string Server::proxySecret(const std::string& user) const { return proxySecretFor(core_->proxyKey, user); }
std::shared_ptr<CA> Server::ca() const { return core_->ca; }
std::shared_ptr<Dialer> Server::dialer() const { return core_->dialer; }

Result<std::shared_ptr<Server>> NewServer(const Config* cfg, std::shared_ptr<AuditHook> hook, std::shared_ptr<BreakerHook> breaker,
                                          EgressFunc egress, ServerOptions opts) {
  if (!cfg) return fail("mitm: nil config");
  if (!cfg->enabled) return std::shared_ptr<Server>();
  auto core = std::make_shared<Server::Core>();
  core->cfg = *cfg;
  core->opts = opts;
  auto ca = LoadOrCreateCA(cfg->ca);
  if (!ca) return std::unexpected(ca.error());
  core->ca = *ca;
  auto dialer = NewDialer(cfg->upstream, std::move(egress));
  if (!dialer) return std::unexpected(dialer.error());
  core->dialer = *dialer;
  auto key = loadOrCreateProxyKey(opts.proxyKeyPath.empty() ? defaultProxyKeyPath() : opts.proxyKeyPath);
  if (!key) return std::unexpected(key.error());
  core->proxyKey = *key;
  core->terminator = std::make_unique<TLSTerminator>(core->ca);
  core->hook = std::move(hook);
  core->breaker = std::move(breaker);
  auto server = std::shared_ptr<Server>(new Server());
  server->core_ = std::move(core);
  return server;
}

}  // namespace zanu::mitm
