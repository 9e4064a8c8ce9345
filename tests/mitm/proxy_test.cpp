#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/private_tmux.h"
#include "tls_fixtures.h"

namespace zanu::mitm {
namespace {

using namespace std::chrono_literals;

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

int rawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void rawSend(int fd, std::string_view bytes) { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// Everything the peer sends until it closes (bounded so a broken proxy fails instead of hanging).
std::string readToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readN(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class RecordingHook final : public AuditHook {
 public:
  struct Turn final : AuditTurn {
    std::string failed;
    int wrappedStatus = 0;
    void Fail(const Error& e) override { failed = e.message; }
    std::unique_ptr<BodyReader> WrapResponseBody(std::unique_ptr<BodyReader> body, int status, const Headers&, int64_t) override {
      wrappedStatus = status;
      return body;
    }
  };
  std::shared_ptr<AuditTurn> StartTurn(const std::string& provider, const std::string& agent, const std::string& url,
                                       const std::string& method, const Headers& header, const std::string& body) override {
    std::lock_guard lock(mu);
    seen = {provider, agent, url, method, body};
    seenHeader = header;
    turn = std::make_shared<Turn>();
    return turn;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  Headers seenHeader;
  std::shared_ptr<Turn> turn;
};

class ScriptedBreaker final : public BreakerHook {
 public:
  BreakerDecision decision{"pass", "", "", ""};
  BreakerRequest seen;
  BreakerDecision Check(const BreakerRequest& r) override {
    seen = r;
    return decision;
  }
};

// A started proxy with whitelist "localhost", a TLS fake upstream trusted through SSL_CERT_FILE,
// and curl to drive it.
struct ProxyFixture {
  test::LogCapture logs;
  test::PrivateTmux home;
  test::TestCA upstreamCA = test::TestCA::make();
  std::string upstreamCAFile;
  test::FakeUpstream upstream;
  std::unique_ptr<test::TlsFront> front;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  std::shared_ptr<ScriptedBreaker> breaker = std::make_shared<ScriptedBreaker>();
  std::shared_ptr<Server> server;

  // extra: more members of the configuration, given the fixture's upstream CA file.
  explicit ProxyFixture(const std::function<std::string(const std::string&)>& extraFor = nullptr, ServerOptions opts = {}) {
    upstreamCAFile = upstreamCA.writeCA(home.root());
    std::string extra = extraFor ? extraFor(upstreamCAFile) : "";
    ::setenv("SSL_CERT_FILE", upstreamCAFile.c_str(), 1);
    front = std::make_unique<test::TlsFront>(upstream.port(), upstreamCA.serverCertPEM, upstreamCA.serverKeyPEM);
    upstream.script({test::FakeUpstream::json(200, R"({"ok":true})")});
    std::string cfgText = R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","socks5_listen":"127.0.0.1:0",)" + extra +
                          R"("hosts":{"whitelist":["localhost"]}})";
    EXPECT_TRUE(mkdirAll(home.home() + "/zanu-ai/mitm", 0700));
    EXPECT_TRUE(writeFileAtomic(home.home() + "/zanu-ai/mitm/config.json", cfgText, 0644));
    auto cfg = LoadConfig("");
    EXPECT_TRUE(cfg) << cfg.error().message;
    auto s = NewServer(&*cfg, hook, breaker, nullptr, opts);
    EXPECT_TRUE(s) << s.error().message;
    server = *s;
    auto st = server->Start();
    EXPECT_TRUE(st) << st.error().message;
  }
  ~ProxyFixture() {
    server->Stop();
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string mitmCA() const { return home.home() + "/zanu-ai/db/mitm-ca.crt"; }
  std::string httpProxy(const std::string& user, const std::string& pass) const {
    return "http://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(server->httpPort());
  }
  std::string upstreamURL(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(front->port()) + path;
  }
  std::string target() const { return "localhost:" + std::to_string(front->port()); }
  ProcessResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-sS", "--suppress-connect-headers", "--max-time", "30", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 60s;
    o.dropEnv = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    return runProcess(argv, o);
  }
  // curl through the CONNECT listener as agent w-1002 with its secret.
  ProcessResult viaProxy(std::vector<std::string> args, const std::string& pass = "") const {
    std::vector<std::string> a = {"-x", httpProxy("w-1002", pass.empty() ? server->proxySecret("w-1002") : pass), "--cacert", mitmCA()};
    a.insert(a.end(), args.begin(), args.end());
    return curl(a);
  }
};

TEST(MitmProxy, FilesAndRootCertificate) {
  ProxyFixture f;
  EXPECT_EQ(test::fileMode(f.mitmCA()), 0644);
  EXPECT_EQ(test::fileMode(f.home.home() + "/zanu-ai/db/mitm-ca.key"), 0600);
  EXPECT_EQ(test::fileMode(f.home.home() + "/zanu-ai/mitm/proxy.key"), 0600);
  EXPECT_EQ(readFile(f.home.home() + "/zanu-ai/mitm/proxy.key")->size(), 32u);
  EXPECT_EQ(f.server->RootCertPEM(), *readFile(f.mitmCA()));
  EXPECT_TRUE(f.logs.contains("[mitm] listening on 127.0.0.1:0 (socks5), node=mitm-" + hostName() + ", final_hop=false, whitelist=[localhost]"));
}

TEST(MitmProxy, CertificateFileWithoutPEMKeepsTheProxyOff) {
  test::PrivateTmux home;
  std::string certPath = home.home() + "/zanu-ai/db/mitm-ca.crt";
  ASSERT_TRUE(mkdirAll(pathDir(certPath), 0700));
  ASSERT_TRUE(writeFileAtomic(certPath, "garbage", 0644));
  ASSERT_TRUE(writeFileAtomic(home.home() + "/zanu-ai/db/mitm-ca.key", "garbage", 0600));
  Config cfg;
  cfg.enabled = true;
  cfg.httpConnectListen = "127.0.0.1:0";
  cfg.applyDefaults();
  auto s = NewServer(&cfg, nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "mitm: " + certPath + " is not a CERTIFICATE PEM");
  EXPECT_EQ(*readFile(certPath), "garbage");
  cfg.enabled = false;
  auto off = NewServer(&cfg, nullptr, nullptr);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  EXPECT_EQ(NewServer(nullptr, nullptr, nullptr).error().message, "mitm: nil config");
}

TEST(MitmProxy, InterceptsVerifiedAgentsAndRelaysOthersBlind) {
  ProxyFixture f;
  auto r = f.viaProxy({f.upstreamURL("/v1/x?q=1")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true})");
  auto seen = f.upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/x");
  EXPECT_EQ(seen[0].query, "q=1");
  for (const auto& [name, values] : seen[0].headers.all()) EXPECT_FALSE(name.starts_with("X-Zanu-Mitm")) << name;

  ASSERT_EQ(f.viaProxy({f.upstreamURL("/v1/y")}).exitCode, 0);
  std::string seenLine = "[mitm] seen upstream agent=w-1002 host=" + f.target() + " mode=intercept";
  EXPECT_EQ(countOf(f.logs.text(), seenLine), 1u);

  // A wrong password leaves the name unproven: the default rules name the host instead.
  ASSERT_EQ(f.viaProxy({f.upstreamURL("/v1/z")}, "x").exitCode, 0);
  EXPECT_TRUE(f.logs.contains("[mitm] seen upstream agent=mitm:localhost host=" + f.target() + " mode=intercept"));

  // A host off the whitelist is relayed byte for byte: the client sees the upstream's own
  // certificate, which only the upstream's CA verifies.
  auto blind = f.curl({"-x", f.httpProxy("w-1002", "x"), "--cacert", f.upstreamCAFile, f.upstreamURL("/blind", "127.0.0.1")});
  ASSERT_EQ(blind.exitCode, 0) << blind.err;
  EXPECT_EQ(blind.out, R"({"ok":true})");
  EXPECT_TRUE(f.logs.contains("mode=passthrough"));
  EXPECT_EQ(f.upstream.requests().back().path, "/blind");
}

TEST(MitmProxy, ForgedChainSeenByOpenSSL) {
  ProxyFixture f;
  ProcessOptions o;
  o.timeout = 60s;
  o.stdinData = "";
  auto r = runProcess({"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(f.server->httpPort()), "-connect",
                       f.target(), "-servername", "localhost", "-showcerts"},
                      o);
  EXPECT_EQ(countOf(r.out, "-----BEGIN CERTIFICATE-----"), 2u) << r.out << r.err;
  size_t begin = r.out.find("-----BEGIN CERTIFICATE-----");
  size_t end = r.out.find("-----END CERTIFICATE-----", begin);
  ASSERT_NE(end, std::string::npos);
  ProcessOptions x;
  x.stdinData = r.out.substr(begin, end + 25 - begin) + "\n";
  auto text = runProcess({"openssl", "x509", "-noout", "-text"}, x);
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Issuer: O = zanu-ai, CN = zanu-mitm CA"), std::string::npos) << text.out;
}

TEST(MitmProxy, ConnectHandshakeEdges) {
  ProxyFixture f;
  int plain = rawConnect(f.server->httpPort());
  rawSend(plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readToClose(plain), "");
  close(plain);
  EXPECT_TRUE(test::eventually([&] { return f.logs.contains(R"(: http connect: not a CONNECT request: "GET / HTTP/1.1")"); }));

  // Lower-case method, no port: port 443.
  int noPort = rawConnect(f.server->httpPort());
  rawSend(noPort, "connect 127.0.0.1 HTTP/1.1\r\nProxy-Authorization: Bearer abc\r\n\r\n");
  EXPECT_EQ(readN(noPort, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  close(noPort);
  EXPECT_TRUE(test::eventually([&] { return f.logs.contains("[mitm] seen upstream agent=mitm:127.0.0.1 host=127.0.0.1:443 mode=passthrough"); }));
}

TEST(MitmProxy, Socks5Handshakes) {
  ProxyFixture f;
  struct Case {
    std::string send, reply;
  };
  const std::string zeros("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  const std::vector<Case> cases = {
      {std::string("\x05\x01\x01", 3), std::string("\x05\xff", 2)},
      {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00\x05\x07", 4) + zeros},
      {std::string("\x05\x01\x00\x05\x01\x00\x05", 7), std::string("\x05\x00\x05\x08", 4) + zeros},
      {std::string("\x04\x01", 2), ""},
  };
  for (const auto& tc : cases) {
    int fd = rawConnect(f.server->socks5Port());
    rawSend(fd, tc.send);
    EXPECT_EQ(readToClose(fd), tc.reply) << hexEncode(tc.send);
    close(fd);
  }
  // Each connection logs its refusal on its own thread, after the client has seen it close.
  for (const char* line : {"socks5: unsupported command 2 (only CONNECT)", "socks5: unsupported atyp 5",
                           "socks5: no acceptable auth method"}) {
    EXPECT_TRUE(test::eventually([&] { return f.logs.contains(line); })) << line;
  }

  std::string proxy = "socks5h://w-1002:" + f.server->proxySecret("w-1002") + "@127.0.0.1:" + std::to_string(f.server->socks5Port());
  auto r = f.curl({"-x", proxy, "--cacert", f.mitmCA(), f.upstreamURL("/v1/socks")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true})");
  EXPECT_TRUE(f.logs.contains("[mitm] seen upstream agent=w-1002 host=" + f.target() + " mode=intercept"));
}

// A plain TCP service that answers only once its client has ended the stream: it reads to the
// end, then writes "got:" and what it read, and closes.
class AnswerAfterEOF {
 public:
  AnswerAfterEOF() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval limit{30, 0};  // a relay that never ends the stream fails the test, not hangs it
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buf[1024];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        std::string answer = "got:" + got;
        (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~AnswerAfterEOF() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// The blind relay passes the client's end of stream on to the upstream, through either listener.
TEST(MitmProxy, BlindRelayHandsTheEndOfStreamToTheUpstream) {
  ProxyFixture f;
  AnswerAfterEOF service;
  const uint16_t port = static_cast<uint16_t>(service.port());
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "connect");
    int fd = rawConnect(socks ? f.server->socks5Port() : f.server->httpPort());
    if (socks) {
      rawSend(fd, std::string("\x05\x01\x00", 3));
      ASSERT_EQ(readN(fd, 2), std::string("\x05\x00", 2));
      std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
      req += static_cast<char>(port >> 8);
      req += static_cast<char>(port & 0xff);
      rawSend(fd, req);
      ASSERT_EQ(readN(fd, 10).substr(0, 2), std::string("\x05\x00", 2));
    } else {
      rawSend(fd, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
      ASSERT_EQ(readN(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
    rawSend(fd, "question");
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(readN(fd, 12), "got:question");
    close(fd);
  }
}

TEST(MitmProxy, ChainHeaderRefusals) {
  ProxyFixture f;
  std::string node = "mitm-" + hostName();
  struct Case {
    std::string trace, body;
  };
  const std::vector<Case> cases = {
      {"a, " + node + " ", "zanu-mitm: mitm: loop detected \u2014 this node already in trace"},
      {"1,2,3,4,5,6,7,8,9,10", "zanu-mitm: mitm: too many hops"},
  };
  for (const auto& tc : cases) {
    auto r = f.viaProxy({"-i", "-H", "X-Zanu-Mitm-Trace: " + tc.trace, f.upstreamURL("/v1/x")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r.out;
    EXPECT_NE(r.out.find("X-Zanu-Mitm-Node: " + node + "\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\n" + tc.body)) << r.out;
  }
  EXPECT_EQ(f.upstream.hits(), 0u);
  EXPECT_EQ(f.hook->turn, nullptr);
}

TEST(MitmProxy, HooksSeeTheRequestAndTheUpstreamDoesNotSeeChainHeaders) {
  ProxyFixture f;
  auto r = f.viaProxy({"-H", "X-Zanu-Mitm-Trace-Id: t-7", "-H", "Content-Type: application/json", "-d", R"({"model":"m"})",
                       f.upstreamURL("/v1/chat/completions?stream=0")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(f.hook->seen, (std::vector<std::string>{"unknown", "w-1002", "https://localhost/v1/chat/completions", "POST", R"({"model":"m"})"}));
  EXPECT_EQ(f.hook->seenHeader.get("X-Zanu-Mitm-Trace-Id"), "t-7");
  EXPECT_EQ(f.hook->seenHeader.get("X-Zanu-Mitm-Agent"), "w-1002");
  EXPECT_EQ(f.hook->seenHeader.get("X-Zanu-Mitm-Client-IP"), "127.0.0.1");
  EXPECT_EQ(f.breaker->seen.TurnID, "t-7");
  EXPECT_EQ(f.breaker->seen.PayloadRef, "current.json#t-7");
  EXPECT_EQ(f.breaker->seen.Host, "localhost");
  EXPECT_EQ(f.breaker->seen.Direction, "outbound");
  EXPECT_EQ(f.hook->turn->wrappedStatus, 200);
  EXPECT_EQ(f.hook->turn->failed, "");
  auto seen = f.upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].query, "stream=0");
  for (const auto& [name, values] : seen[0].headers.all()) EXPECT_FALSE(name.starts_with("X-Zanu-Mitm")) << name;
}

TEST(MitmProxy, BreakerBlocksAndRedacts) {
  ProxyFixture f;
  f.breaker->decision = {"block", "too secret", "aws_key", ""};
  auto blocked = f.viaProxy({"-i", "-d", "AKIA...", f.upstreamURL("/v1/x")});
  ASSERT_EQ(blocked.exitCode, 0) << blocked.err;
  EXPECT_TRUE(blocked.out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << blocked.out;
  EXPECT_NE(blocked.out.find("X-Zanu-Mitm-Block-Rule: aws_key\r\n"), std::string::npos);
  EXPECT_TRUE(blocked.out.ends_with(
      R"({"code":"zanu_mitm_blocked","error":"rate_limit_exceeded","message":"zanu-mitm: blocked by rule aws_key )" "\u2014" R"( too secret"})"));
  EXPECT_EQ(f.hook->turn->failed, "blocked by aws_key: too secret");
  EXPECT_EQ(f.upstream.hits(), 0u);

  // A redaction replaces the body; the plain bytes no longer carry the client's encoding.
  f.breaker->decision = {"redact", "", "", "[REDACTED]"};
  ASSERT_EQ(f.viaProxy({"-H", "Content-Encoding: gzip", "--data-binary", "secret", f.upstreamURL("/v1/x")}).exitCode, 0);
  // An empty replacement forwards the body as sent.
  f.breaker->decision = {"redact", "", "", ""};
  ASSERT_EQ(f.viaProxy({"--data-binary", "kept", f.upstreamURL("/v1/x")}).exitCode, 0);
  auto seen = f.upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "[REDACTED]");
  EXPECT_FALSE(seen[0].headers.has("Content-Encoding"));
  EXPECT_EQ(seen[1].body, "kept");
}

TEST(MitmProxy, EventStreamReachesTheClientAsItComes) {
  ProxyFixture f;
  auto reply = test::FakeUpstream::sse({"one", "two"});
  reply.holdAfterChunks = 1;
  f.upstream.script({reply});
  std::mutex mu;
  std::string got;
  std::thread client([&] {
    ProcessOptions o;
    o.timeout = 60s;
    o.onOutput = [&](int stream, std::string_view bytes) {
      if (stream != 1) return;
      std::lock_guard lock(mu);
      got.append(bytes);
    };
    runProcess({"curl", "-sS", "-N", "--noproxy", "", "-x", f.httpProxy("w-1002", f.server->proxySecret("w-1002")), "--cacert", f.mitmCA(),
                f.upstreamURL("/v1/stream")},
               o);
  });
  bool first = test::eventually([&] {
    std::lock_guard lock(mu);
    return got.find("data: one") != std::string::npos;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.find("data: two"), std::string::npos);
  }
  f.upstream.release();
  client.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
}

TEST(MitmProxy, UpstreamFailuresAnswer502) {
  ProxyFixture f;
  auto stranger = test::TestCA::make("stranger CA");
  test::TlsFront untrusted(f.upstream.port(), stranger.serverCertPEM, stranger.serverKeyPEM);
  std::string url = "https://localhost:" + std::to_string(untrusted.port()) + "/v1/x";
  auto r = f.viaProxy({"-i", url});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r.out;
  std::string body = r.out.substr(r.out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("zanu-mitm: upstream request failed: mitm: upstream TLS handshake to localhost:" +
                               std::to_string(untrusted.port()) + ": certificate verify failed"))
      << body;
  EXPECT_TRUE(test::eventually([&] { return f.logs.contains("[mitm] pump localhost:" + std::to_string(untrusted.port())); }));
}

TEST(MitmProxy, ClientRefusingTheLeafIsLoggedAsPinning) {
  ProxyFixture f;
  // Trusting only the upstream's CA, curl refuses the forged leaf.
  auto refused = f.curl({"-x", f.httpProxy("w-1002", f.server->proxySecret("w-1002")), "--cacert", f.upstreamCAFile, f.upstreamURL("/v1/x")});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(test::eventually([&] { return f.logs.contains("[mitm] tls terminate localhost: mitm: client TLS handshake for localhost failed: "); }));
  EXPECT_TRUE(f.logs.contains("(pinning=true)")) << f.logs.text();
  auto next = f.viaProxy({f.upstreamURL("/v1/x")});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(next.out, R"({"ok":true})");
}

TEST(MitmProxy, StartClosesWhatItOpenedWhenALaterListenerFails) {
  test::LogCapture logs;
  test::PrivateTmux home;
  auto busy = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  Config cfg;
  cfg.enabled = true;
  cfg.socks5Listen = "127.0.0.1:0";
  cfg.httpConnectListen = (*busy)->addr();
  cfg.applyDefaults();
  auto s = NewServer(&cfg, nullptr, nullptr);
  ASSERT_TRUE(s) << s.error().message;
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("mitm: listen " + cfg.httpConnectListen + ": ")) << st.error().message;
  EXPECT_EQ((*s)->socks5Port(), 0);
}

TEST(MitmProxy, ChainedProxiesKeepTheChainHeadersUnlessFinalHop) {
  for (bool finalHop : {false, true}) {
    test::FakeSocks5 nextHop(0);
    ProxyFixture f([&](const std::string& caFile) {
      return std::string(R"("node":{"final_hop":)") + (finalHop ? "true" : "false") + R"(},"upstream":{"mode":"chain","chain":{"next_hop":")" +
             nextHop.addr() + R"(","trust_ca":")" + caFile + R"("}},)";
    });
    ::unsetenv("SSL_CERT_FILE");  // the chain's own roots verify the upstream
    auto r = f.viaProxy({f.upstreamURL("/v1/x")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(nextHop.connections(), 1);
    auto seen = f.upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.get("X-Zanu-Mitm-Agent"), finalHop ? "" : "w-1002") << finalHop;
    EXPECT_EQ(seen[0].headers.has("X-Zanu-Mitm-Trace-Id"), !finalHop);
    EXPECT_EQ(f.hook->seenHeader.get("X-Zanu-Mitm-Agent"), "w-1002");
  }
}

TEST(MitmProxy, SilentClientMeetsTheHandshakeLimit) {
  ServerOptions opts;
  opts.handshakeTimeout = 200ms;
  ProxyFixture f(nullptr, opts);
  int silent = rawConnect(f.server->httpPort());
  EXPECT_TRUE(test::eventually([&] { return f.logs.contains("[mitm] http connect from"); }, 20s)) << f.logs.text();
  EXPECT_TRUE(f.logs.contains("http connect: read request line: i/o timeout"));
  EXPECT_EQ(readToClose(silent), "");
  close(silent);
}

TEST(MitmProxy, ConnectionsBeyondTheCapAreClosed) {
  ServerOptions opts;
  opts.maxConnections = 1;
  ProxyFixture f(nullptr, opts);
  // While one connection is open (accepted first, so counted first), the next is closed at once.
  int holder = rawConnect(f.server->httpPort());
  rawSend(holder, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n");
  int refused = rawConnect(f.server->httpPort());
  EXPECT_EQ(readToClose(refused), "");
  close(refused);
  close(holder);
  EXPECT_TRUE(f.logs.contains("[mitm] 1 client connections open; closing new ones until some end"));
}

TEST(MitmProxy, StartupLogsWhyTheProxyDoesNotRun) {
  test::LogCapture logs;
  test::PrivateTmux home;
  startMITM();
  EXPECT_TRUE(logs.contains("[mitm] disabled in config"));
  std::string certPath = home.home() + "/zanu-ai/db/mitm-ca.crt";
  ASSERT_TRUE(mkdirAll(home.home() + "/zanu-ai/mitm", 0700));
  ASSERT_TRUE(mkdirAll(pathDir(certPath), 0700));
  ASSERT_TRUE(writeFileAtomic(home.home() + "/zanu-ai/mitm/config.json", R"({"enabled":true,"http_connect_listen":"127.0.0.1:0"})", 0644));
  ASSERT_TRUE(writeFileAtomic(certPath, "no pem here", 0644));
  ASSERT_TRUE(writeFileAtomic(home.home() + "/zanu-ai/db/mitm-ca.key", "no pem here", 0600));
  startMITM();
  EXPECT_TRUE(logs.contains("[mitm] init failed: mitm: " + certPath + " is not a CERTIFICATE PEM"));
  EXPECT_EQ(*readFile(certPath), "no pem here");
  EXPECT_EQ(runningMITMServer(), nullptr);
  ASSERT_TRUE(writeFileAtomic(home.home() + "/zanu-ai/mitm/config.json", R"({"enabled":true,"node":{"max_hops":40}})", 0644));
  startMITM();
  EXPECT_TRUE(logs.contains("[mitm] config load failed (disabled): mitm: node.max_hops must be 1..32, got 40"));
}

TEST(MitmProxy, ListenAddressDefaultsToPort8007OrTheVariable) {
  ::unsetenv("ZANU_MITM_HTTP_PORT");
  EXPECT_EQ(mitmHTTPListenAddr(), "127.0.0.1:8007");
  ::setenv("ZANU_MITM_HTTP_PORT", " 9000 ", 1);
  EXPECT_EQ(mitmHTTPListenAddr(), "127.0.0.1:9000");
  ::unsetenv("ZANU_MITM_HTTP_PORT");
}

}  // namespace
}  // namespace zanu::mitm
