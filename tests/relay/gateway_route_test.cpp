#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/db.h"
#include "base/files.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/global_config.h"
#include "net/response_recorder.h"
#include "net/router.h"
#include "relay/gateway_route.h"
#include "relay/retry_transport.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::FakeReply;
using test::FakeTurn;
using test::FakeUpstream;

TEST(GatewayPath, Grammar) {
  struct Case {
    std::string path, provider, agent, rest;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"/api/ai-gateway/responses/w-1001", "openai", "w-1001", "/", true},
      {"/api/ai-gateway//Anthropic/w-1001/v1/messages", "anthropic", "w-1001", "/v1/messages", true},
      {"/api/ai-gateway/google/w-7///v1beta//x/", "gemini", "w-7", "/v1beta//x/", true},
      {"/api/ai-gateway/openai/w-1/  ", "openai", "w-1", "/", true},
      {"/api/ai-gateway/azure/w-1001/x", "", "", "", false},
      {"/api/ai-gateway/openai/", "", "", "", false},
      {"/api/ai-gateway/openai", "", "", "", false},
      {"/api/other/openai/w-1", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto p = parseAIGatewayPath(c.path);
    EXPECT_EQ(p.valid, c.valid) << c.path;
    if (!c.valid) continue;
    EXPECT_EQ(p.provider, c.provider) << c.path;
    EXPECT_EQ(p.agentID, c.agent) << c.path;
    EXPECT_EQ(p.restPath, c.rest) << c.path;
  }
}

TEST(GatewayRetry, DelaysFromRetryAfterAndDefaults) {
  using namespace std::chrono_literals;
  const auto cap = 60000ms;
  EXPECT_EQ(aiGatewayRetryDelay(nullptr, 1, cap), 350ms);
  EXPECT_EQ(aiGatewayRetryDelay(nullptr, 2, cap), 1100ms);
  EXPECT_EQ(aiGatewayRetryDelay(nullptr, 4, cap), 2000ms);
  Headers h;
  h.set("Retry-After", " 3 ");
  EXPECT_EQ(aiGatewayRetryDelay(&h, 1, cap), 3000ms);
  h.set("Retry-After", "0");
  EXPECT_EQ(aiGatewayRetryDelay(&h, 3, cap), 0ms);
  h.set("Retry-After", "3600");
  EXPECT_EQ(aiGatewayRetryDelay(&h, 1, cap), std::nullopt);  // beyond the cap: not waited
  h.set("Retry-After", "-4");
  EXPECT_EQ(aiGatewayRetryDelay(&h, 2, cap), 1100ms);
  h.set("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT");  // past date
  EXPECT_EQ(aiGatewayRetryDelay(&h, 1, cap), 350ms);
  std::time_t ahead = std::time(nullptr) + 30;
  char buf[64];
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  h.set("Retry-After", buf);
  auto d = aiGatewayRetryDelay(&h, 1, cap);
  ASSERT_TRUE(d.has_value());
  EXPECT_GT(*d, 20000ms);
  EXPECT_LE(*d, 30000ms);
  EXPECT_EQ(aiGatewayDurationText(350ms), "350ms");
  EXPECT_EQ(aiGatewayDurationText(1100ms), "1.1s");
  EXPECT_EQ(aiGatewayDurationText(2000ms), "2s");
}

TEST(GatewayRetry, ComplaintOnlyInExaminedWindow) {
  EXPECT_TRUE(aiGatewayBodyLooksLikeUpstreamFlake(R"({"error":"Thinking Mode Must Be Passed Back"})"));
  EXPECT_FALSE(aiGatewayBodyLooksLikeUpstreamFlake(std::string(16384, 'x') + "thinking mode must be passed back"));
  EXPECT_FALSE(aiGatewayBodyLooksLikeUpstreamFlake("bad request"));
}

TEST(GatewayPeer, LoopbackIsTheSocketPeer) {
  EXPECT_TRUE(isLoopbackRemote("127.0.0.1:5000"));
  EXPECT_TRUE(isLoopbackRemote("127.8.0.1:5000"));
  EXPECT_TRUE(isLoopbackRemote("[::1]:5000"));
  EXPECT_FALSE(isLoopbackRemote("192.168.1.5:5000"));
  EXPECT_FALSE(isLoopbackRemote("not-an-ip"));

  // A forwarding header never makes an outside peer local.
  Request r;
  r.method = "POST";
  r.path = "/api/ai-gateway/openai/w-1/v1/chat/completions";
  r.remoteAddr = "192.168.1.5:4000";
  r.header.set("X-Forwarded-For", "127.0.0.1");
  r.header.set("X-Real-Ip", "127.0.0.1");
  ResponseRecorder w;
  handleAIGatewayProxy(w, r);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(Json::parse(w.body).value("detail", ""), "ai_gateway_proxy_loopback_only");
}

// A home with the database, a providers config pointing at the fake, and the gateway served.
class GatewayRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    writeProviders(upstream_.url(), "sk-provider-secret", "sk-openai-secret");
    addPane("w-1001", "claude", "");
    addPane("w-1002", "codex", "");
    registerRelayRoutes(router_);
    ServerOptions opts;
    opts.maxBodyBytes = 1u << 20;  // small server default: the route's own limit must apply
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
    // Waits between attempts are recorded as asked and taken a hundred times shorter.
    setAIGatewayRetrySleep([this](const std::function<bool()>& cancelled, std::chrono::milliseconds d) {
      {
        std::lock_guard lk(waitsMu_);
        waits_.push_back(d);
      }
      return aiGatewaySleep(cancelled, d / 100);
    });
  }
  void TearDown() override { setAIGatewayRetrySleep({}); }

  void realWaits() { setAIGatewayRetrySleep({}); }
  std::vector<std::chrono::milliseconds> takeWaits() {
    std::lock_guard lk(waitsMu_);
    return std::exchange(waits_, {});
  }

  void writeProviders(const std::string& url, const std::string& anthKey, const std::string& openaiKey) {
    Json cfg = Json::parse(R"({"providers":{"default":{"claude":"anth","codex":"oai","gemini":"gem"},"items":[]}})");
    cfg["providers"]["items"].push_back({{"key", "anth"}, {"protocol", "anthropic"}, {"url", url}, {"apiKey", anthKey}});
    cfg["providers"]["items"].push_back({{"key", "oai"}, {"protocol", "openai"}, {"url", url + "/v1"}, {"apiKey", openaiKey}});
    cfg["providers"]["items"].push_back({{"key", "gem"}, {"protocol", "gemini"}, {"url", url}, {"apiKey", "gem-secret"}});
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  }

  void addPane(const std::string& agent, const std::string& type, const std::string& model) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, default_model) VALUES (?, 1, ?, ?)",
                           {agent + ":main.0", type, model})
                    .has_value());
  }

  test::TestResponse call(const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return test::httpPost(server_->url(target), body, std::move(headers));
  }

  test::TempHome home_;
  FakeUpstream upstream_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::mutex waitsMu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(GatewayRelay, RefusalsWithTheirBodies) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/api/ai-gateway/openai/w-1002/v1/chat/completions", {{"Origin", "http://evil.example"}}, 403,
       "ai_gateway_proxy_loopback_only"},
      {"/api/ai-gateway/azure/w-1002/x", {}, 404, "ai_gateway_proxy_path_invalid"},
      {"/api/ai-gateway/openai/", {}, 404, "ai_gateway_proxy_path_invalid"},
      {"/api/ai-gateway/openai/w-4040/v1/chat/completions", {}, 503, "ai_gateway_proxy_target_invalid"},
  };
  for (const auto& c : cases) {
    auto res = call(c.target, "{}", c.headers);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(Json::parse(res.body, nullptr, false).value("detail", ""), c.detail) << c.target;
  }
  EXPECT_EQ(upstream_.hits(), 0u);
}

TEST_F(GatewayRelay, PaneOverrideRefusals) {
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = ? WHERE pane_id = ?",
                         {R"({"runtime_ai":{"provider_name":"oai"}})", "w-1001:main.0"})
                  .has_value());
  // An openai provider may serve the anthropic route; a gemini route on it does not fit.
  auto res = call("/api/ai-gateway/gemini/w-1001/v1beta/models/x:generateContent", "{}");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Json::parse(res.body).value("detail", ""), "ai_gateway_provider_mismatch");

  EXPECT_EQ(upstream_.hits(), 0u);

  // An override naming a provider that is gone counts as none: the pane's default serves it.
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = ? WHERE pane_id = ?",
                         {R"({"runtime_ai":{"provider_name":"removed"}})", "w-1001:main.0"})
                  .has_value());
  upstream_.script({FakeUpstream::json(200, "{}")});
  res = call("/api/ai-gateway/anthropic/w-1001/v1/messages", "{}");
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(upstream_.hits(), 1u);
  EXPECT_EQ(upstream_.requests()[0].headers.get("X-Api-Key"), "sk-provider-secret");
}

TEST_F(GatewayRelay, AnthropicRequestGetsProviderKeyAndPaneModel) {
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET default_model = 'claude-pane' WHERE pane_id = 'w-1001:main.0'").has_value());
  upstream_.script({FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"hi"}]})")});
  test::LogCapture logs;
  auto res = call("/api/ai-gateway//Anthropic/w-1001/v1/messages?beta=true", R"({"model":"claude-x","messages":[]})",
                  {{"X-Api-Key", "ykyzez-omhk-izf-te"}, {"X-Zanu-Aux", "title"}, {"X-Stainless-Lang", "js"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"type":"message","content":[{"type":"text","text":"hi"}]})");
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].query, "beta=true");
  EXPECT_EQ(seen[0].headers.get("X-Api-Key"), "sk-provider-secret");
  EXPECT_EQ(seen[0].headers.get("X_AGENT_ID"), "w-1001");
  EXPECT_FALSE(seen[0].headers.has("X-Zanu-Aux"));
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  EXPECT_EQ(Json::parse(seen[0].body).value("model", ""), "claude-pane");
  EXPECT_EQ(logs.text().find("sk-provider-secret"), std::string::npos);
}

TEST_F(GatewayRelay, OpenAIHeadersReplacedAndFingerprintsDropped) {
  upstream_.script({FakeUpstream::json(200, "{}")});
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", R"({"model":"m","messages":[]})",
                  {{"Authorization", "Bearer ykyzez-omhk-izf-te"}, {"X-Stainless-Lang", "js"},
                   {"X-Stainless-Os", "Linux"}, {"X-Custom", "kept"}});
  ASSERT_EQ(res.status, 200);
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer sk-openai-secret");
  EXPECT_FALSE(seen[0].headers.has("X-Stainless-Lang"));
  EXPECT_FALSE(seen[0].headers.has("X-Stainless-Os"));
  EXPECT_EQ(seen[0].headers.get("X-Custom"), "kept");

  // Without a key no Authorization goes upstream at all.
  writeProviders(upstream_.url(), "", "");
  res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", "{}",
             {{"Authorization", "Bearer ykyzez-omhk-izf-te"}});
  ASSERT_EQ(res.status, 200);
  seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].headers.has("Authorization"));
}

TEST_F(GatewayRelay, GeminiBodyByteForByte) {
  addPane("w-1003", "gemini", "pane-model");
  upstream_.script({FakeUpstream::json(200, "{}")});
  const std::string body = "{ \"contents\" :[ ], \"model\":\"x\" }";
  auto res = call("/api/ai-gateway/gemini/w-1003/v1beta/models/x:generateContent", body);
  ASSERT_EQ(res.status, 200);
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.values("X-Goog-Api-Key"), std::vector<std::string>{"gem-secret"});

  // Sent with the agent's own key: replaced by the provider's.
  res = call("/api/ai-gateway/gemini/w-1003/v1beta/models/x:generateContent", body, {{"X-Goog-Api-Key", "agent-own"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.requests().at(1).headers.values("X-Goog-Api-Key"), std::vector<std::string>{"gem-secret"});

  // Without a configured key the agent's own goes on.
  Json cfg = Json::parse(R"({"providers":{"default":{"gemini":"gem"},"items":[]}})");
  cfg["providers"]["items"].push_back({{"key", "gem"}, {"protocol", "gemini"}, {"url", upstream_.url()}});
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  res = call("/api/ai-gateway/gemini/w-1003/v1beta/models/x:generateContent", body, {{"X-Goog-Api-Key", "agent-own"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.requests().at(2).headers.get("X-Goog-Api-Key"), "agent-own");
}

TEST_F(GatewayRelay, StreamPassesThroughChunked) {
  upstream_.script({FakeUpstream::sse({R"({"choices":[{"delta":{"content":"a"}}]})",
                                       R"({"choices":[{"delta":{"content":"b"}}]})", "[DONE]"})});
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", R"({"stream":true})");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.chunked);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream");
  EXPECT_NE(res.body.find(R"("content":"b")"), std::string::npos);
  EXPECT_NE(res.body.find("data: [DONE]"), std::string::npos);
}

// An upstream of the kind that takes a GET without reading a body: it parses each request
// from the bytes on the connection as they come, keeps connections alive and answers 501 to a
// request line it cannot read (and closes). Every request is kept with its connection.
class HeadOnlyUpstream {
 public:
  struct Seen {
    int conn = 0;
    std::string line;  // the request line as received
    Headers headers;
    std::string body;
  };
  HeadOnlyUpstream() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptAll(); });
  }
  ~HeadOnlyUpstream() {
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void acceptAll() {
    for (int n = 1;; ++n) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }
  static bool validLine(std::string_view line) {
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
    for (char c : line.substr(0, sp1)) {
      if (c < 'A' || c > 'Z') return false;
    }
    return line[sp1 + 1] == '/';
  }
  void serve(int fd, int conn) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!test::recvAppend(fd, buf)) return;
      }
      Seen s;
      s.conn = conn;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto lines = splitString(head, "\r\n");
      s.line = lines.empty() ? "" : lines[0];
      for (size_t i = 1; i < lines.size(); ++i) {
        if (auto c = lines[i].find(':'); c != std::string::npos) s.headers.add(lines[i].substr(0, c), trimSpace(lines[i].substr(c + 1)));
      }
      const bool ok = validLine(s.line);
      // Only requests that carry a body by their method have one read.
      if (ok && !s.line.starts_with("GET ") && !s.line.starts_with("HEAD ")) {
        size_t n = static_cast<size_t>(parseInt64(s.headers.get("Content-Length")).value_or(0));
        while (buf.size() < n) {
          if (!test::recvAppend(fd, buf)) return;
        }
        s.body = buf.substr(0, n);
        buf.erase(0, n);
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      const std::string reply = ok ? R"({"object":"list","data":[]})" : R"({"error":"not implemented"})";
      std::string bytes = std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 501 Not Implemented") +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
                          (ok ? "" : "\r\nConnection: close") + "\r\n\r\n" + reply;
      if (!sendAll(fd, bytes) || !ok) return;
    }
  }
  int listen_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<Seen> seen_;
};

TEST_F(GatewayRelay, RequestsWithoutABodyLeaveWithoutOne) {
  HeadOnlyUpstream head;
  writeProviders(head.url(), "sk-provider-secret", "sk-openai-secret");
  // Each GET is followed on the agent's kept-alive connection by a turn: the gateway's own
  // connection to the upstream carries them one after the other.
  test::TestConnection agent(server_->port());
  ASSERT_TRUE(agent.connected());
  for (int i = 0; i < 3; ++i) {
    test::TestRequest get;
    get.target = "/api/ai-gateway/openai/w-1002/v1/models";
    auto listed = agent.request(get);
    ASSERT_EQ(listed.status, 200) << listed.body;
    test::TestRequest post;
    post.method = "POST";
    post.target = "/api/ai-gateway/openai/w-1002/v1/chat/completions";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    auto turned = agent.request(post);
    ASSERT_EQ(turned.status, 200) << turned.body;
  }
  auto seen = head.seen();
  ASSERT_EQ(seen.size(), 6u);
  // In order, every request whole: a GET's made-up body would have been read as the head of
  // the turn after it when the two shared a connection.
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& s = seen[i];
    if (i % 2 == 0) {
      EXPECT_EQ(s.line, "GET /v1/models HTTP/1.1");
      EXPECT_FALSE(s.headers.has("Content-Length")) << s.headers.get("Content-Length");
      EXPECT_FALSE(s.headers.has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(s.line, "POST /v1/chat/completions HTTP/1.1");
      Json body = Json::parse(s.body, nullptr, false);
      EXPECT_EQ(body.value("model", ""), "m") << s.body;
      EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"disabled"})")) << s.body;
    }
  }
}

TEST_F(GatewayRelay, BlankBodiesAreForwardedEmpty) {
  upstream_.script({FakeUpstream::json(200, "{}")});
  struct Case {
    std::string method, body;
  };
  for (const Case& c : {Case{"POST", ""}, Case{"POST", " \n\t"}, Case{"DELETE", ""}, Case{"GET", "  "}}) {
    test::TestRequest req;
    req.method = c.method;
    req.target = "/api/ai-gateway/openai/w-1002/v1/files/x";
    req.body = c.body;
    auto res = test::httpRequest(server_->url(req.target), req);
    ASSERT_EQ(res.status, 200) << c.method << " " << res.body;
    auto seen = upstream_.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, "") << c.method << " [" << c.body << "]";
    const std::string length = seen.headers.get("Content-Length");
    EXPECT_TRUE(length.empty() || length == "0") << c.method << " " << length;
  }
}

TEST_F(GatewayRelay, LargeBodiesBelowTheRouteLimit) {
  upstream_.script({FakeUpstream::json(200, "{}")});
  std::string big = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(3u << 20, 'x') + R"("}]})";
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", big);
  ASSERT_EQ(res.status, 200);
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].body.size(), 3u << 20);
}

TEST_F(GatewayRelay, RetriesAndWhatReachesTheAgent) {
  using namespace std::chrono_literals;
  using Waits = std::vector<std::chrono::milliseconds>;
  const std::string complaint = "Thinking Mode Must Be Passed Back";
  // The complaint ending exactly at the examined window's edge, and starting right after it.
  const FakeReply inWindow = FakeUpstream::complaintAt(kGatewayFlakeScanBytes - complaint.size());
  const FakeReply pastWindow = FakeUpstream::complaintAt(kGatewayFlakeScanBytes);
  std::string pastWindowBody;
  for (const auto& c : pastWindow.chunks) pastWindowBody += c;
  std::vector<FakeReply> slowDowns;
  for (int i = 1; i <= 5; ++i) {
    slowDowns.push_back(FakeUpstream::json(429, R"({"error":"slow down )" + std::to_string(i) + R"("})", {{"Retry-After", "3"}}));
  }
  auto then = [](std::vector<FakeReply> first, FakeReply last) {
    first.push_back(std::move(last));
    return first;
  };
  struct Case {
    std::string name;
    std::vector<FakeReply> script;
    size_t hits;
    int status;
    std::string body;
    Waits waits;
  };
  const std::vector<Case> cases = {
      {"503 four times then 200", then(FakeUpstream::times(4, FakeUpstream::json(503, "busy")), FakeUpstream::json(200, "ok")),
       5, 200, "ok", {350ms, 1100ms, 2000ms, 2000ms}},
      {"502 and 504 are retried too", {FakeUpstream::json(502, "bad gw"), FakeUpstream::json(504, "slow gw"), FakeUpstream::json(200, "ok")},
       3, 200, "ok", {350ms, 1100ms}},
      {"429 with Retry-After every time: the fifth", slowDowns, 5, 429, R"({"error":"slow down 5"})", {3s, 3s, 3s, 3s}},
      {"connection reset then 200", {FakeUpstream::dropped(), FakeUpstream::json(200, "ok")}, 2, 200, "ok", {350ms}},
      {"401 at once", {FakeUpstream::json(401, "bad key")}, 1, 401, "bad key", {}},
      {"complaint in any case retried", {FakeUpstream::json(400, R"({"error":"tHINKING mode must be PASSED back"})"), FakeUpstream::json(200, "fine")},
       2, 200, "fine", {350ms}},
      {"complaint ending at the window's edge retried", {inWindow, FakeUpstream::json(200, "fine")}, 2, 200, "fine", {350ms}},
      {"complaint past the window returned whole", {pastWindow}, 1, 400, pastWindowBody, {}},
      {"complaint on every attempt: the fifth whole", {inWindow}, 5, 400, "", {350ms, 1100ms, 2000ms, 2000ms}},
      {"long Retry-After returned at once", {FakeUpstream::json(429, "later", {{"Retry-After", "3600"}})}, 1, 429, "later", {}},
  };
  for (const auto& c : cases) {
    FakeUpstream up;
    up.script(c.script);
    writeProviders(up.url(), "k", "k");
    takeWaits();
    auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", "{}");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(up.hits(), c.hits) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.name;
    }
    EXPECT_EQ(takeWaits(), c.waits) << c.name;
  }
  // The fifth complaint reaches the agent byte for byte.
  FakeUpstream up;
  up.script({inWindow});
  writeProviders(up.url(), "k", "k");
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", "{}");
  std::string whole;
  for (const auto& c : inWindow.chunks) whole += c;
  EXPECT_EQ(res.body, whole);
}

TEST_F(GatewayRelay, RealScheduleBeforeTheTwoHundred) {
  realWaits();
  auto script = FakeUpstream::times(4, FakeUpstream::json(503, "busy"));
  script.push_back(FakeUpstream::json(200, "ok"));
  upstream_.script(script);
  test::LogCapture logs;
  auto began = std::chrono::steady_clock::now();
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", "{}");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(upstream_.hits(), 5u);
  // 350 ms + 1.1 s + 2 s + 2 s at the least.
  EXPECT_GE(took, std::chrono::milliseconds(5450));
  EXPECT_TRUE(logs.contains("[ai-gateway] retrying provider=openai agent=w-1002 path=/v1/chat/completions after "
                            "upstream status=503 (attempt 5/5, wait=2s)"))
      << logs.text();
}

TEST_F(GatewayRelay, AgentLeavingDuringAWaitStopsTheRetries) {
  realWaits();
  upstream_.script({FakeUpstream::json(503, "busy", {{"Retry-After", "30"}})});
  test::LogCapture logs;
  {
    test::TestConnection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    std::string body = "{}";
    ASSERT_TRUE(conn.sendRaw("POST /api/ai-gateway/openai/w-1002/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body));
    ASSERT_TRUE(test::eventually([&] { return upstream_.hits() == 1; }, std::chrono::seconds(20)));
    conn.close();
  }
  // Seen during the wait, or already while the 503 was drained: either way no new attempt.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("upstream failed") && logs.contains("client closed"); },
                               std::chrono::seconds(20)));
  EXPECT_EQ(upstream_.hits(), 1u);
}

TEST_F(GatewayRelay, RefusedUpstreamGives502AfterEveryAttempt) {
  using namespace std::chrono_literals;
  test::RefusedPort dead;
  writeProviders(dead.url(), "k", "k");
  test::LogCapture logs;
  auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", "{}");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, R"({"detail":"ai_gateway_proxy_upstream_error"})" "\n");
  EXPECT_EQ(takeWaits(), (std::vector<std::chrono::milliseconds>{350ms, 1100ms, 2000ms, 2000ms}));
  EXPECT_TRUE(logs.contains("after transport error:")) << logs.text();
  EXPECT_TRUE(logs.contains("(attempt 2/5, wait=350ms)")) << logs.text();
}

TEST_F(GatewayRelay, CompressedRepliesReachTheAgentDecoded) {
  FakeTurn turn;
  turn.text = {"com", "pressed ", std::string(3000, 'z')};
  const auto plain = FakeUpstream::render(turn, test::FakeDialect::Chat, true);
  std::string expected;
  for (const auto& c : plain) expected += c;
  for (const std::string encoding : {"gzip", "zstd"}) {
    FakeReply reply = FakeUpstream::turnReply(turn);
    reply.encoding = encoding;
    upstream_.script({reply});
    auto res = call("/api/ai-gateway/openai/w-1002/v1/chat/completions", R"({"model":"m","stream":true})",
                    {{"Accept-Encoding", "identity"}});
    ASSERT_EQ(res.status, 200) << encoding;
    EXPECT_EQ(res.rawBody, expected) << encoding;
    EXPECT_FALSE(res.headers.has("Content-Encoding")) << encoding;
    // The relay negotiates for itself: the agent's own Accept-Encoding is not passed on.
    std::string accepted = upstream_.requests().back().headers.get("Accept-Encoding");
    EXPECT_NE(accepted.find(encoding), std::string::npos) << accepted;
    EXPECT_EQ(accepted.find("identity"), std::string::npos) << accepted;
  }
}

TEST_F(GatewayRelay, StreamedChunksLeaveBeforeTheUpstreamSendsMore) {
  FakeTurn turn;
  turn.text = {"first-piece", "second-piece"};
  FakeReply reply = FakeUpstream::turnReply(turn);
  reply.holdAfterChunks = 2;  // the role chunk and "first-piece"; the rest waits
  upstream_.script({reply});
  test::TestConnection conn(server_->port());
  ASSERT_TRUE(conn.sendRaw("POST /api/ai-gateway/openai/w-1002/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"stream\":true}"));
  std::string head = conn.readUntil("first-piece");
  EXPECT_NE(head.find("first-piece"), std::string::npos) << head;
  EXPECT_EQ(head.find("second-piece"), std::string::npos);
  upstream_.release();
  // Up to the body's last chunk, sent once the turn is recorded: the test ends after the turn.
  std::string rest = conn.readUntil("\r\n0\r\n\r\n");
  EXPECT_NE(rest.find("second-piece"), std::string::npos) << rest;
  EXPECT_NE(rest.find("data: [DONE]"), std::string::npos) << rest;
}

TEST_F(GatewayRelay, ReplyCutUpstreamIsCutForTheAgent) {
  FakeTurn turn;
  turn.text = {"kept", "never-sent"};
  struct Case {
    std::string name, target, body;
  };
  const std::vector<Case> cases = {
      {"passed through", "/api/ai-gateway/openai/w-1002/v1/chat/completions", R"({"stream":true})"},
      {"converted to Responses", "/api/ai-gateway/openai/w-1002/v1/responses", R"({"stream":true,"input":"hi"})"},
  };
  for (const auto& c : cases) {
    FakeReply reply = FakeUpstream::turnReply(turn);
    reply.resetAfterChunks = 2;  // the role chunk and "kept"
    FakeUpstream up;
    up.script({reply});
    writeProviders(up.url(), "k", "k");
    test::LogCapture logs;
    auto res = call(c.target, c.body);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_NE(res.rawBody.find("kept"), std::string::npos) << c.name << res.rawBody;
    EXPECT_EQ(res.rawBody.find("never-sent"), std::string::npos) << c.name;
    // No clean end: the chunked body never got its last chunk, and no closing events were made up.
    EXPECT_FALSE(res.error.empty()) << c.name;
    EXPECT_EQ(res.rawBody.find("response.completed"), std::string::npos) << c.name;
    EXPECT_EQ(up.hits(), 1u) << c.name;
    EXPECT_TRUE(test::eventually([&] { return logs.contains("[ai-gateway] reply cut provider=openai agent=w-1002"); }))
        << c.name << logs.text();
  }
}

TEST_F(GatewayRelay, ResponsesRequestBridgedToChatCompletions) {
  upstream_.script({FakeUpstream::sse({R"({"choices":[{"index":0,"delta":{"content":"hello"}}]})",
                                       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"})});
  auto res = call("/api/ai-gateway/openai/w-1002/v1/responses",
                  R"({"model":"m","stream":true,"input":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.get("X-Zanu-Adapt-Responses-To-ChatCompletions"), "1");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_NE(res.body.find("event: response.output_text.delta"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("event: response.completed"), std::string::npos);

  // An error reply of a converted request passes unconverted.
  upstream_.script({FakeUpstream::json(400, R"({"error":{"message":"nope"}})")});
  res = call("/api/ai-gateway/openai/w-1002/v1/responses", R"({"model":"m","stream":true,"input":"hi"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":{"message":"nope"}})");
}

TEST_F(GatewayRelay, MessagesRequestOnOpenAIProviderBridged) {
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = ? WHERE pane_id = ?",
                         {R"({"runtime_ai":{"provider_name":"oai"}})", "w-1001:main.0"})
                  .has_value());
  upstream_.script({FakeUpstream::sse({R"({"choices":[{"index":0,"delta":{"content":"hey"}}]})",
                                       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"})});
  auto res = call("/api/ai-gateway/anthropic/w-1001/v1/messages",
                  R"({"model":"claude-x","stream":true,"max_tokens":10,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.get("X-Zanu-Adapt-Messages-To-ChatCompletions"), "1");
  // A Chat Completions upstream takes its key as a bearer credential, not as an Anthropic key.
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer sk-openai-secret");
  EXPECT_FALSE(seen[0].headers.has("X-Api-Key"));
  EXPECT_NE(res.body.find("event: message_start"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"text\":\"hey\""), std::string::npos);
  EXPECT_NE(res.body.find("event: message_stop"), std::string::npos);
  EXPECT_EQ(res.body.find("[DONE]"), std::string::npos);
}


// An OpenAI-compatible server that answers the bridged streaming request with one plain
// "chat.completion" body: the agent still gets the reply's text and tool call as Messages
// events, and the turn is recorded with that answer.
TEST_F(GatewayRelay, WholeJSONReplyToABridgedStreamReachesTheAgentAndTheRecord) {
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = ? WHERE pane_id = ?",
                         {R"({"runtime_ai":{"provider_name":"oai"}})", "w-1001:main.0"})
                  .has_value());
  test::LogCapture logs;
  upstream_.script({FakeUpstream::json(
      200,
      R"({"id":"c9","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Plain JSON answer","tool_calls":[{"id":"call_7","type":"function","function":{"name":"todo_list","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})",
      {{"Content-Type", "application/json"}})});
  auto res = call("/api/ai-gateway/anthropic/w-1001/v1/messages",
                  R"({"model":"claude-x","stream":true,"max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
                  {{"Accept", "text/event-stream"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_NE(res.body.find(R"("text":"Plain JSON answer")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("name":"todo_list")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("stop_reason":"tool_use")"), std::string::npos) << res.body;
  EXPECT_TRUE(test::eventually([&] {
    return logs.contains("[ai-gateway] complete agent=w-1001 status=working status_code=200 answer_len=17");
  })) << logs.text();
}

// What a turn reads (provider, key, model mapping, the pane's row, the thinking setting) is
// kept while nothing changes; a change made between two turns, by this process or by another
// program, is what the second turn uses.
TEST_F(GatewayRelay, ChangesBetweenTurnsApplyToTheNextTurn) {
  const std::string dbFile = home_.stateRoot() + "/db/data.db";
  const std::string configFile = home_.stateRoot() + "/global.json";
  bool outside = false;
  auto sql = [&](const std::string& stmt) {
    if (outside) {
      auto r = runProcess({"sqlite3", dbFile, stmt}, {.timeout = std::chrono::seconds(20)});
      ASSERT_TRUE(r.ok()) << r.error << r.err;
    } else {
      auto r = db()->exec(stmt);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  };
  // The providers file: "anth" with the given key and mapping, and "anth2" for overrides.
  auto providers = [&](const std::string& key, const Json& mapping) {
    Json cfg = Json::parse(R"({"providers":{"default":{"claude":"anth"},"items":[]}})");
    Json anth = {{"key", "anth"}, {"protocol", "anthropic"}, {"url", upstream_.url()}, {"apiKey", key}};
    if (!mapping.is_null()) anth["modelMapping"] = mapping;
    cfg["providers"]["items"].push_back(anth);
    cfg["providers"]["items"].push_back(
        {{"key", "anth2"}, {"protocol", "anthropic"}, {"url", upstream_.url()}, {"apiKey", "sk-second"}});
    if (outside) {
      // Rewritten in place, as an editor or a script would: same inode, often the same size.
      const std::string staged = home_.home() + "/staged.json";
      ASSERT_TRUE(writeFileAtomic(staged, toJSONIndent(cfg, true), 0600).has_value());
      auto r = runProcess({"cp", staged, configFile}, {.timeout = std::chrono::seconds(20)});
      ASSERT_TRUE(r.ok()) << r.error << r.err;
    } else {
      ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
    }
  };
  auto settings = [&](const std::string& thinking) {
    sql("INSERT INTO global_vars (key_name, value) VALUES ('global_settings', '{\"gateway_thinking\":\"" + thinking +
        "\"}') ON CONFLICT(key_name) DO UPDATE SET value=excluded.value");
  };
  auto turn = [&]() -> test::FakeRecordedRequest {
    size_t before = upstream_.requests().size();
    upstream_.script({FakeUpstream::json(200, "{}")});
    auto res = call("/api/ai-gateway/anthropic/w-1001/v1/messages", R"({"model":"claude-x","messages":[]})");
    EXPECT_EQ(res.status, 200) << res.body;
    auto seen = upstream_.requests();
    if (seen.size() != before + 1) {
      ADD_FAILURE() << "no upstream request";
      return {};
    }
    return seen.back();
  };
  auto model = [](const test::FakeRecordedRequest& r) { return Json::parse(r.body).value("model", ""); };
  auto thinking = [](const test::FakeRecordedRequest& r) {
    Json body = Json::parse(r.body);
    return body.contains("thinking") ? body["thinking"].value("type", "") : std::string("(none)");
  };

  for (bool byAnotherProgram : {false, true}) {
    SCOPED_TRACE(byAnotherProgram ? "another program" : "this process");
    // Back to the start, written by the other kind of writer.
    outside = !byAnotherProgram;
    providers("sk-one", nullptr);
    sql("UPDATE agent_config SET config = '', default_model = '' WHERE pane_id = 'w-1001:main.0'");
    settings("");
    outside = byAnotherProgram;

    auto r = turn();
    EXPECT_EQ(r.headers.get("X-Api-Key"), "sk-one");
    EXPECT_EQ(model(r), "claude-x");
    EXPECT_EQ(thinking(r), "disabled");
    r = turn();  // nothing changed: the same again
    EXPECT_EQ(r.headers.get("X-Api-Key"), "sk-one");

    providers("sk-two", nullptr);  // same length: only the bytes differ
    r = turn();
    EXPECT_EQ(r.headers.get("X-Api-Key"), "sk-two");

    providers("sk-two", Json{{"claude-x", "mapped-x"}});
    EXPECT_EQ(model(turn()), "mapped-x");

    settings("enabled");
    EXPECT_EQ(thinking(turn()), "enabled");

    sql("UPDATE agent_config SET config = '{\"thinking\":\"passthrough\"}' WHERE pane_id = 'w-1001:main.0'");
    EXPECT_EQ(thinking(turn()), "(none)");

    sql("UPDATE agent_config SET default_model = 'pane-model' WHERE pane_id = 'w-1001:main.0'");
    EXPECT_EQ(model(turn()), "pane-model");

    sql("UPDATE agent_config SET config = '{\"runtime_ai\":{\"provider_name\":\"anth2\"}}' WHERE pane_id = "
        "'w-1001:main.0'");
    r = turn();
    EXPECT_EQ(r.headers.get("X-Api-Key"), "sk-second");
    EXPECT_EQ(thinking(r), "enabled");  // the pane's own setting went with its old config
  }
}

}  // namespace
}  // namespace zanu
