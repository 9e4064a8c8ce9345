#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "gateway/history_files.h"
#include "mitm/adapters.h"
#include "mitm/mihomo_endpoints.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/file_mode.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/route_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "tls_fixtures.h"

namespace zanu {
namespace {

void writeConfig(const test::TempHome& home, const std::string& text) {
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/mitm", 0700));
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/mitm/config.json", text, 0644));
}

TEST(MitmRoutes, CertificateStatusAndConsent) {
  test::TempHome home;
  home.initDatabase();
  test::ScopedEnv caDir("ZANU_LOCAL_CA_DIR", home.root() + "/local-ca");
  {
    test::RouteServer off(registerMitmRoutes);
    EXPECT_EQ(off.call("GET", "/ca.pem").status, 404);
  }
  writeConfig(home, R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","hosts":{"whitelist":["localhost"]}})");
  startMITM();
  ASSERT_NE(runningMITMServer(), nullptr);
  EXPECT_EQ(mitmCACertPath(), home.stateRoot() + "/db/mitm-ca.crt");
  EXPECT_EQ(mitmConnectListenAddr(), "127.0.0.1:" + std::to_string(runningMITMServer()->httpPort()));
  test::RouteServer server(registerMitmRoutes);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string cert = *readFile(home.stateRoot() + "/db/mitm-ca.crt");
  for (const char* path : {"/ca.pem", "/api/mitm/ca"}) {
    auto r = test::httpRequest(base + path, test::TestRequest{});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, cert) << path;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/x-pem-file");
    EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"zanu-mitm-ca.crt\"");
  }
  auto status = [&] { return test::httpRequest(base + "/api/mitm/ca-status", test::TestRequest{}).body; };
  EXPECT_EQ(status(), R"({"command":"zanu-code mitm install-ca","consent":false,"enabled":true,"generated":true,"installed":false,"platform":"linux","trusted":false})"
                      "\n");

  test::TestRequest noToken;
  noToken.method = "POST";
  noToken.body = R"({"enable":true})";
  EXPECT_EQ(test::httpRequest(base + "/api/mitm/consent", noToken).status, 401);
  auto get = server.call("GET", "/api/mitm/consent");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"detail\":\"POST only\"}\n");
  auto bad = server.call("POST", "/api/mitm/consent", "x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"detail\":\"invalid body\"}\n");

  auto on = server.call("POST", "/api/mitm/consent", R"({"enable":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"consent\":true,\"ok\":true,\"trusted\":true}\n");
  std::string consentPath = home.stateRoot() + "/mitm/ca-trust-consent.json";
  auto consent = readFile(consentPath);
  ASSERT_TRUE(consent);
  EXPECT_TRUE(consent->starts_with("{\n  \"consent\": true,\n  \"granted_at\": \"")) << *consent;
  EXPECT_TRUE(consent->ends_with("\",\n  \"source\": \"desktop\"\n}\n")) << *consent;
  EXPECT_EQ(test::fileMode(consentPath), 0644);
  EXPECT_EQ(status(), R"({"command":"zanu-code mitm install-ca","consent":true,"enabled":true,"generated":true,"installed":true,"platform":"linux","trusted":true})"
                      "\n");

  auto offReply = server.call("POST", "/api/mitm/consent", R"({"enable":false})");
  EXPECT_EQ(offReply.body, "{\"consent\":false,\"ok\":true,\"trusted\":false}\n");
  EXPECT_FALSE(fileExists(consentPath));
  resetMITMForTest();
}

// A listening socket on a loopback port: the port is taken while it lives.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~TakenPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

// The status route tells a proxy switched off from one that is enabled but failed to start
// (with the reason), and from one that runs.
TEST(MitmRoutes, StatusTellsOffFromFailedStart) {
  test::TempHome home;
  home.initDatabase();
  test::ScopedEnv caDir("ZANU_LOCAL_CA_DIR", home.root() + "/local-ca");
  TakenPort taken;
  ASSERT_GT(taken.port, 0);
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.port);
  struct Case {
    std::string config;  // "" for no file
    bool enabled, running;
    std::string errorHas;  // "" for no error
  };
  const std::vector<Case> cases = {
      {"", false, false, ""},
      {R"({"enabled":false})", false, false, ""},
      {"{not json", false, false, "config load failed"},
      {R"({"enabled":true,"http_connect_listen":")" + takenAddr + R"("})", true, false, "start failed"},
      {R"({"enabled":true,"http_connect_listen":"127.0.0.1:0"})", true, true, ""},
  };
  for (const Case& c : cases) {
    resetMITMForTest();
    std::remove((home.stateRoot() + "/mitm/config.json").c_str());
    if (!c.config.empty()) writeConfig(home, c.config);
    startMITM();
    test::RouteServer server(registerMitmRoutes);
    auto r = server.call("GET", "/api/mitm/status");
    ASSERT_EQ(r.status, 200) << r.body;
    Json v = parseJSON(r.body).value_or(Json());
    EXPECT_EQ(v["enabled"], c.enabled) << c.config << " " << r.body;
    EXPECT_EQ(v["running"], c.running) << c.config << " " << r.body;
    const std::string error = v["error"];
    if (c.errorHas.empty()) {
      EXPECT_EQ(error, "") << c.config;
    } else {
      EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.config << " " << r.body;
    }
    if (c.errorHas == "start failed") {
      // The reason names the address that could not be taken.
      EXPECT_NE(error.find(std::to_string(taken.port)), std::string::npos) << r.body;
    }
    const std::string listen = v["listen"];
    EXPECT_EQ(listen, c.running ? mitmConnectListenAddr() : "") << r.body;
    // The CA routes exist exactly while the proxy runs.
    EXPECT_EQ(server.call("GET", "/api/mitm/ca-status").status, c.running ? 200 : 404) << c.config;
  }
  resetMITMForTest();
}

TEST(MitmRoutes, MixedPortAddress) {
  struct Case {
    const char* host;
    const char* port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "127.0.0.1:9001"},
      {" 10.0.0.2 ", nullptr, "10.0.0.2:9001"},
      {nullptr, " 7890", "127.0.0.1:7890"},
      {"::1", "7890", "::1:7890"},
  };
  test::ScopedEnv host("ZANU_MIHOMO_HOST", std::nullopt), port("ZANU_MIHOMO_PORT", std::nullopt);
  for (const auto& tc : cases) {
    tc.host ? setEnv("ZANU_MIHOMO_HOST", tc.host) : unsetEnv("ZANU_MIHOMO_HOST");
    tc.port ? setEnv("ZANU_MIHOMO_PORT", tc.port) : unsetEnv("ZANU_MIHOMO_PORT");
    EXPECT_EQ(mihomoMixedAddr(), tc.want);
    auto egress = mitmEgressResolver();
    EXPECT_TRUE(egress.on);
    EXPECT_EQ(egress.addr, tc.want);
    EXPECT_EQ(egress.auth, "");
  }
}

// A reply body handed out in fixed pieces.
class PiecesBody final : public mitm::BodyReader {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (next_ >= pieces_.size()) return size_t(0);
    const std::string& p = pieces_[next_];
    size_t k = std::min(n, p.size() - off_);
    std::memcpy(buf, p.data() + off_, k);
    off_ += k;
    if (off_ == p.size()) {
      ++next_;
      off_ = 0;
    }
    return k;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, off_ = 0;
};

std::string gzipOf(const std::string& text) {
  ProcessOptions o;
  o.stdinData = text;
  return runProcess({"gzip", "-c"}, o).out;
}

struct EnvelopeLog {
  std::mutex mu;
  std::vector<audit::Envelope> list;
  EnvelopeLog() {
    mitm::setEnvelopeSinkForTest([this](const audit::Envelope& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    });
  }
  ~EnvelopeLog() { mitm::setEnvelopeSinkForTest(nullptr); }
};

TEST(MitmAdapters, InferenceTest) {
  const std::string chat = R"({"model":"m","messages":[]})";
  struct Case {
    std::string url, body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/chat/completions", chat, true},
      {"https://api.openai.com/v1/responses", R"({"model":"m","input":"hi"})", true},
      {"https://api.openai.com/v1/completions", R"({"model":"m","prompt":"hi"})", true},
      {"https://api.openai.com/v1/models", chat, false},
      {"https://api.openai.com/v1/models/gpt", chat, false},
      {"https://api.anthropic.com/v1/messages/count_tokens", chat, false},
      {"https://api.anthropic.com/api/event_logging/batch", chat, false},
      {"https://api.openai.com/v1/chat/completions", "", false},
      {"https://api.openai.com/v1/chat/completions", R"({"model":"m"})", false},
      {"https://api.openai.com/v1/chat/completions", "[1]", false},
      {"https://api.openai.com/v1/chat/completions", "not json", false},
      {"", chat, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(mitm::mitmIsAIInferenceRequest(tc.url, tc.body), tc.want) << tc.url << " " << tc.body;
}

TEST(MitmAdapters, RecordedTurnSubmitsBothDirections) {
  test::TempHome home;
  home.initDatabase();
  EnvelopeLog envs;
  mitm::mitmAuditAdapter adapter;
  Headers h;
  h.set("Content-Type", "application/json");
  h.set("Content-Encoding", "gzip");
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  auto turn = adapter.StartTurn("openai", "w-1002", "https://api.openai.com/v1/chat/completions", "POST", h, gzipOf(body));
  const std::string reply = R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant","content":"hello"}}]})";
  Headers rh;
  rh.set("Content-Type", "application/json");
  auto raw = std::make_unique<PiecesBody>(std::vector<std::string>{reply.substr(0, 10), reply.substr(10)});
  auto* rawPtr = raw.get();
  auto relayed = turn->WrapResponseBody(std::move(raw), 200, rh, static_cast<int64_t>(reply.size()));
  std::string got;
  char buf[7];
  for (;;) {
    auto r = relayed->read(buf, sizeof buf);
    ASSERT_TRUE(r);
    if (*r == 0) break;
    got.append(buf, *r);
  }
  relayed->close();
  EXPECT_EQ(got, reply);
  EXPECT_TRUE(rawPtr->closed);
  {
    std::lock_guard lock(envs.mu);
    ASSERT_EQ(envs.list.size(), 2u);
    EXPECT_EQ(envs.list[0].Direction, "outbound");
    EXPECT_EQ(envs.list[0].Payload, body);
    EXPECT_EQ(envs.list[0].PayloadRef, "current.json");
    EXPECT_EQ(envs.list[0].AgentID, "w-1002");
    EXPECT_EQ(envs.list[0].Provider, "openai");
    EXPECT_FALSE(envs.list[0].TurnID.empty());
    EXPECT_EQ(envs.list[1].Direction, "inbound");
    EXPECT_EQ(envs.list[1].Payload, reply);
    EXPECT_EQ(envs.list[1].PayloadRef, "reply.json");
    EXPECT_EQ(envs.list[1].TurnID, envs.list[0].TurnID);
  }
  std::string dir = aiGatewayHistoryDir("w-1002");
  EXPECT_TRUE(fileExists(dir + "/current.json")) << dir;
  EXPECT_TRUE(fileExists(dir + "/reply.json")) << dir;

  // A model list and an empty body record and submit nothing.
  auto models = adapter.StartTurn("openai", "w-1003", "https://api.openai.com/v1/models", "GET", Headers{}, "");
  auto passed = models->WrapResponseBody(std::make_unique<PiecesBody>(std::vector<std::string>{"[]"}), 200, Headers{}, 2);
  char one[4];
  while (passed->read(one, sizeof one).value_or(0) > 0) {
  }
  passed->close();
  EXPECT_FALSE(fileExists(aiGatewayHistoryDir("w-1003") + "/current.json"));
  std::lock_guard lock(envs.mu);
  EXPECT_EQ(envs.list.size(), 2u);
}

TEST(MitmAdapters, BlockedTurnFailsWithTheRule) {
  test::TempHome home;
  home.initDatabase();
  EnvelopeLog envs;
  mitm::mitmAuditAdapter adapter;
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"AKIA..."}]})";
  auto turn = adapter.StartTurn("anthropic", "w-1004", "https://api.anthropic.com/v1/messages", "POST", Headers{}, body);
  turn->Fail(Error("blocked by aws_key: secret"));
  std::lock_guard lock(envs.mu);
  ASSERT_EQ(envs.list.size(), 2u);
  EXPECT_EQ(envs.list[0].Payload, body);
  EXPECT_EQ(envs.list[1].Direction, "inbound");
  EXPECT_EQ(envs.list[1].Payload, "blocked by aws_key: secret");
  auto reply = readFile(aiGatewayHistoryDir("w-1004") + "/reply.json");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"status\": \"failed\""), std::string::npos) << *reply;
}

TEST(MitmAdapters, BreakerVerdicts) {
  audit::setDefaultPipelineForTest(nullptr);
  mitm::mitmBreakerAdapter breaker;
  auto off = breaker.Check(mitm::BreakerRequest{"w-1", "t", "openai", "", "h", "outbound", "current.json#t", "body"});
  EXPECT_EQ(off.Action, "pass");
  EXPECT_EQ(off.Reason, "preventive_disabled");

  audit::Finding f;
  f.rule_id = "aws_key";
  struct Case {
    audit::PreventiveDecision in;
    mitm::BreakerDecision want;
  };
  const std::vector<Case> cases = {
      {{"block", {f}, "block", "", "", ""}, {"block", "block", "aws_key", ""}},
      {{"block", {}, "block", "", "", ""}, {"block", "block", "", ""}},
      {{"redact", {f}, "redact", "", "plain [REDACTED]", ""}, {"redact", "redact", "aws_key", "plain [REDACTED]"}},
      {{"none", {f}, "no_inline_match", "", "x", ""}, {"pass", "no_inline_match", "", ""}},
  };
  for (const auto& tc : cases) {
    auto d = mitm::breakerDecisionFrom(tc.in);
    EXPECT_EQ(d.Action, tc.want.Action);
    EXPECT_EQ(d.Reason, tc.want.Reason);
    EXPECT_EQ(d.RuleID, tc.want.RuleID);
    EXPECT_EQ(d.ModifiedPayload, tc.want.ModifiedPayload);
  }
}

TEST(MitmStartup, InterceptedTurnsAreRecordedAndLeaveThroughTheMixedPort) {
  test::LogCapture logs;
  test::TempHome home;
  home.initDatabase();
  auto upstreamCA = test::TestCA::make();
  test::ScopedEnv certFile("SSL_CERT_FILE", upstreamCA.writeCA(home.root()));
  test::FakeUpstream upstream;
  const std::string reply = R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}]})";
  upstream.script({test::FakeUpstream::json(200, reply)});
  test::TlsFront front(upstream.port(), upstreamCA.serverCertPEM, upstreamCA.serverKeyPEM);
  auto socks = std::make_unique<test::FakeSocks5>(0);
  test::ScopedEnv mihomoPort("ZANU_MIHOMO_PORT", std::to_string(socks->port()));
  writeConfig(home, R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","hosts":{"whitelist":["localhost"]}})");
  startMITM();
  auto server = runningMITMServer();
  ASSERT_NE(server, nullptr);
  auto curl = [&](const std::string& agent, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "-x",
                                     "http://" + agent + ":" + server->proxySecret(agent) + "@127.0.0.1:" + std::to_string(server->httpPort()),
                                     "--cacert", home.stateRoot() + "/db/mitm-ca.crt"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    o.dropEnv = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    return runProcess(argv, o);
  };
  std::string base = "https://localhost:" + std::to_string(front.port());
  auto r = curl("w-1002", {"-H", "Content-Type: application/json", "-d", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                           base + "/v1/chat/completions"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, reply);
  EXPECT_EQ(socks->connections(), 1);
  std::string dir = aiGatewayHistoryDir("w-1002");
  EXPECT_TRUE(test::eventually([&] { return readFile(dir + "/reply.json").value_or("").find("hello") != std::string::npos; }))
      << readFile(dir + "/reply.json").value_or("(none)");
  EXPECT_NE(readFile(dir + "/current.json").value_or("").find("hi"), std::string::npos);

  // A model list is relayed but not recorded.
  ASSERT_EQ(curl("w-1003", {base + "/v1/models"}).exitCode, 0);
  EXPECT_FALSE(fileExists(aiGatewayHistoryDir("w-1003") + "/current.json"));

  // Nothing at the mixed port: the request goes directly.
  socks.reset();
  test::RefusedPort refused;
  setEnv("ZANU_MIHOMO_PORT", std::to_string(refused.port()));
  auto direct = curl("w-1002", {base + "/v1/other"});
  ASSERT_EQ(direct.exitCode, 0) << direct.err;
  EXPECT_TRUE(logs.contains("[mitm] global egress on but mihomo unreachable (mitm: mihomo unreachable: dial socks5 proxy 127.0.0.1:" +
                            std::to_string(refused.port())));
  EXPECT_TRUE(logs.contains("failing open to direct for localhost:" + std::to_string(front.port())));
  resetMITMForTest();
}

TEST(MitmRoutes, ControllerThatAnswers503IsNotAlive) {
  test::FakeUpstream controller;
  controller.script({test::FakeUpstream::json(503, "{}")});
  test::ScopedEnv controllerURL("ZANU_MIHOMO_CONTROLLER", controller.url() + "/");
  EXPECT_EQ(mihomoController(), controller.url());
  EXPECT_FALSE(mihomoControllerAlive(std::chrono::milliseconds(0)));
  EXPECT_EQ(controller.hits(), 1u);
}

}  // namespace
}  // namespace zanu
