// The relay's edges: bodies that break while examined, escaped paths, lengths, the end marker
// of event streams, refusals of the request body, agents that leave, replies past the record
// limit, and the reusable proxy without a recording.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "history/current_reply.h"
#include "net/router.h"
#include "relay/compressed_bodies.h"
#include "relay/gateway_route.h"
#include "relay/retry_transport.h"
#include "relay/turn_recorder.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace relay_edges {

using test::FakeReply;
using test::FakeUpstream;

// An upstream on a raw socket: it reads the request, sends `prelude` (maybe nothing, maybe
// headers and a first chunk) and then holds the connection until the relay closes it.
class HoldingUpstream {
 public:
  explicit HoldingUpstream(std::string prelude) : prelude_(std::move(prelude)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("holding upstream: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool requested() const { return requested_; }
  bool closedByRelay() const { return closed_; }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    requested_ = true;
    if (!prelude_.empty()) (void)::send(c, prelude_.data(), prelude_.size(), MSG_NOSIGNAL);
    // Held: whatever the relay sends is read until it closes its side.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    closed_ = true;
    ::close(c);
  }
  std::string prelude_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> requested_{false}, closed_{false};
};

class RelayEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    pointAt(upstream_.url());
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES (?, 1, ?), (?, 2, ?)",
                           {"w-1001:main.0", "claude", "w-1002:main.0", "codex"})
                    .has_value());
    registerRelayRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    opts.bodyReadTimeoutSeconds = 1;
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
    setAIGatewayRetrySleep([this](const std::function<bool()>& cancelled, std::chrono::milliseconds d) {
      {
        std::lock_guard lk(waitsMu_);
        waits_.push_back(d);
      }
      return aiGatewaySleep(cancelled, d / 100);
    });
  }
  void TearDown() override {
    setAIGatewayRetrySleep({});
    setAIGatewayRecordLimit(kDefaultAIGatewayRecordLimit);
  }

  void pointAt(const std::string& url) {
    Json cfg = Json::parse(R"({"providers":{"default":{"claude":"anth","codex":"oai"},"items":[]}})");
    cfg["providers"]["items"].push_back({{"key", "anth"}, {"protocol", "anthropic"}, {"url", url}, {"apiKey", "k"}});
    cfg["providers"]["items"].push_back({{"key", "oai"}, {"protocol", "openai"}, {"url", url + "/v1"}, {"apiKey", "k"}});
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  }
  test::TestResponse chat(const std::string& body, const std::string& target = "/api/ai-gateway/openai/w-1002/v1/chat/completions") {
    return test::httpPost(server_->url(target), body, {{"Content-Type", "application/json"}});
  }
  std::vector<std::chrono::milliseconds> takeWaits() {
    std::lock_guard lk(waitsMu_);
    return std::exchange(waits_, {});
  }
  Json replyFile(const std::string& agent) {
    return parseJSON(readFile(aiGatewayHistoryDir(agent) + "/reply.json").value_or("")).value_or(Json());
  }
  std::vector<Json> usageLines(const std::string& agent) {
    std::vector<Json> out;
    for (const auto& line : splitString(readFile(aiGatewayHistoryDir(agent) + "/usage.jsonl").value_or(""), "\n")) {
      if (!line.empty()) out.push_back(parseJSON(line).value_or(Json()));
    }
    return out;
  }

  test::TempHome home_;
  FakeUpstream upstream_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::mutex waitsMu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(RelayEdges, ComplaintInALongBodyIsLoggedAndAWaitPastTheCapIsNotTaken) {
  using namespace std::chrono_literals;
  const std::string complaint = "Thinking Mode Must Be Passed Back";
  // Bodies of 16 KiB and more: the decision falls when the examined window is full.
  FakeReply retried = FakeUpstream::complaintAt(kGatewayFlakeScanBytes - complaint.size());
  FakeReply farWait = retried;
  farWait.headers.push_back({"Retry-After", "120"});
  std::string farWaitBody;
  for (const auto& c : farWait.chunks) farWaitBody += c;
  struct Case {
    std::string name;
    std::vector<FakeReply> script;
    size_t hits;
    int status;
    bool logged;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"retried and logged", {retried, FakeUpstream::json(200, "fine")}, 2, 200, true, {350ms}},
      {"Retry-After beyond the cap: to the agent at once", {farWait}, 1, 400, false, {}},
  };
  for (const auto& c : cases) {
    FakeUpstream up;
    up.script(c.script);
    pointAt(up.url());
    takeWaits();
    test::LogCapture logs;
    auto res = chat("{}");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(up.hits(), c.hits) << c.name;
    EXPECT_EQ(takeWaits(), c.waits) << c.name;
    EXPECT_EQ(logs.contains("[ai-gateway] upstream flake detected provider=openai agent=w-1002 status=400 — will retry"),
              c.logged)
        << c.name << logs.text();
    if (c.status == 400) { EXPECT_TRUE(res.body == farWaitBody) << c.name; }
  }
}

TEST_F(RelayEdges, ABodyThatBreaksWhileExaminedOrDrainedIsNoTransportError) {
  using namespace std::chrono_literals;
  // A client error cut after its first piece: the agent gets that piece, nothing is retried.
  FakeReply cut = FakeUpstream::complaintAt(20000);
  cut.chunks[0] = "first-piece-of-the-error" + cut.chunks[0].substr(24);
  cut.resetAfterChunks = 1;
  FakeUpstream up;
  up.script({cut, FakeUpstream::json(200, "never")});
  pointAt(up.url());
  auto res = chat("{}");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.rawBody.find("first-piece-of-the-error"), std::string::npos);
  EXPECT_FALSE(res.error.empty());  // cut as the upstream's was
  EXPECT_EQ(up.hits(), 1u);
  EXPECT_TRUE(takeWaits().empty());

  // A retryable reply whose drain breaks keeps its own Retry-After wait.
  FakeReply busy = FakeUpstream::json(503, "", {{"Retry-After", "3"}});
  busy.chunks = {"busy ", "busy ", "busy"};
  busy.resetAfterChunks = 1;
  FakeUpstream again;
  again.script({busy, FakeUpstream::json(200, "ok")});
  pointAt(again.url());
  res = chat("{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(takeWaits(), (std::vector<std::chrono::milliseconds>{3s}));
}

TEST_F(RelayEdges, PathsLengthsAndTheEndOfAStream) {
  // Escapes in the agent's path reach the provider as they were sent.
  upstream_.script({FakeUpstream::json(200, R"({"ok":true})")});
  auto res = chat("{}", "/api/ai-gateway/openai/w-1002/v1/files/a%3Fb%23c%20d%2Fe/content");
  ASSERT_EQ(res.status, 200) << res.body;
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rawPath, "/v1/files/a%3Fb%23c%20d%2Fe/content");
  EXPECT_TRUE(seen[0].query.empty());

  // A whole identity reply keeps its length.
  EXPECT_FALSE(res.chunked);
  EXPECT_EQ(res.headers.get("Content-Length"), "11");

  // After "[DONE]" nothing more is read or relayed, and the turn ends there.
  FakeReply stream = FakeUpstream::sse({R"({"choices":[{"delta":{"content":"said"}}]})", "[DONE]"});
  stream.chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"after-the-end\"}}]}\n\n");
  stream.holdAfterChunks = static_cast<int>(stream.chunks.size()) - 1;  // never released
  upstream_.script({stream});
  res = chat(R"({"model":"m","stream":true})");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.error.empty()) << res.error;
  EXPECT_NE(res.body.find("data: [DONE]"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("after-the-end"), std::string::npos) << res.body;
  EXPECT_TRUE(res.body.ends_with("data: [DONE]\n\n")) << res.body;
  EXPECT_TRUE(test::eventually([&] {
    auto usage = usageLines("w-1002");
    return !usage.empty() && usage.back().value("status", "") == "completed";
  }));
  upstream_.release();
}

TEST_F(RelayEdges, RequestBodyRefusalsAnswerJSON) {
  // A chunked body that cannot be read, and one that never finishes.
  for (const std::string& body : {std::string("zz\r\nnot a chunk\r\n"), std::string("10\r\nonly-part")}) {
    test::TestConnection conn(server_->port());
    ASSERT_TRUE(conn.sendRaw("POST /api/ai-gateway/openai/w-1002/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    auto res = conn.readResponse();
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, R"({"detail":"ai_gateway_proxy_read_body_failed"})");
  }
  test::TestConnection conn(server_->port());
  ASSERT_TRUE(conn.sendRaw("POST /api/ai-gateway/openai/w-1002/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(kAIGatewayBodyLimit + 1) + "\r\n\r\n{"));
  auto res = conn.readResponse();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(parseJSON(res.body).value_or(Json()).value("detail", ""), "request body too large") << res.body;
  EXPECT_EQ(upstream_.hits(), 0u);
}

// The agent closing its call is a cancel: the upstream transfer stops, and the call is recorded
// as cancelled (never as a failure of the provider) in the usage log, in reply.json as read back
// from disk and in the current-reply view.
TEST_F(RelayEdges, AnAgentThatLeavesCancelsItsUpstream) {
  struct Case {
    std::string name, prelude;
    int statusCode;  // recorded: no upstream status before any reply, else the upstream's
  };
  const std::vector<Case> cases = {
      {"headers that never come", "", kAgentClosedStatus},
      {"an endless stream",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1d\r\ndata: {\"choices\":[{\"a\":1}]}\n\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    HoldingUpstream held(c.prelude);
    pointAt(held.url());
    test::LogCapture logs;
    const size_t usageBefore = usageLines("w-1002").size();
    {
      test::TestConnection conn(server_->port());
      ASSERT_TRUE(conn.sendRaw("POST /api/ai-gateway/openai/w-1002/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"stream\":true}"));
      ASSERT_TRUE(test::eventually([&] { return held.requested(); })) << c.name;
      if (!c.prelude.empty()) conn.readUntil("data:");
      conn.close();
    }
    // The transfer is aborted: the upstream sees its connection closed.
    EXPECT_TRUE(test::eventually([&] { return held.closedByRelay(); })) << c.name;
    // This case's own usage line (the previous case's is already there).
    ASSERT_TRUE(test::eventually([&] { return usageLines("w-1002").size() > usageBefore; })) << c.name;
    const Json usage = usageLines("w-1002").back();
    EXPECT_EQ(usage.value("status", ""), "cancelled") << c.name << " " << toJSON(usage);
    EXPECT_EQ(usage.value("status_code", 0), c.statusCode) << c.name << " " << toJSON(usage);
    EXPECT_TRUE(test::eventually([&] { return logs.contains("client closed"); })) << c.name << logs.text();
    EXPECT_FALSE(logs.contains("retrying provider")) << c.name;
    // What a reload reads once the turn is recorded (the usage line is appended before the reply
    // file is written): the file, and the current-reply view.
    Json onDisk;
    EXPECT_TRUE(test::eventually([&] {
      onDisk = parseJSON(readFile(aiGatewayHistoryDir("w-1002") + "/reply.json").value_or("")).value_or(Json());
      return onDisk.value("status", "") == "cancelled";
    })) << c.name << " " << toJSON(onDisk);
    auto view = agentInspectorCurrentReply("w-1002", "");
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ((*view)["status"], "cancelled") << c.name;
    EXPECT_EQ((*view)["complete"], true) << c.name;
  }
}

TEST_F(RelayEdges, RepliesPastTheRecordLimitReachTheAgentWholeAndAreRecordedCut) {
  setAIGatewayRecordLimit(64u << 10);
  // A compressed whole reply that inflates past the limit, and a long event stream.
  std::string big = R"({"choices":[{"message":{"content":")" + std::string(1u << 20, 'z') + R"("}}]})";
  FakeReply bomb = FakeUpstream::json(200, big, {{"Content-Type", "application/json"}});
  bomb.encoding = "gzip";
  std::vector<std::string> events;
  for (int i = 0; i < 4000; ++i) events.push_back(R"({"choices":[{"delta":{"content":"piece-)" + std::to_string(i) + R"( "}}]})");
  events.push_back("[DONE]");
  FakeReply stream = FakeUpstream::sse(events);
  struct Case {
    std::string name;
    FakeReply reply;
    std::string body;
    std::string mustReach;
  };
  const std::vector<Case> cases = {
      {"gzip whole reply", bomb, R"({"model":"m"})", std::string(1000, 'z') + R"("}}]})"},
      {"event stream", stream, R"({"model":"m","stream":true})", "piece-3999 "},
  };
  for (const auto& c : cases) {
    upstream_.script({c.reply});
    test::LogCapture logs;
    auto res = chat(c.body);
    ASSERT_EQ(res.status, 200) << c.name;
    EXPECT_NE(res.body.find(c.mustReach), std::string::npos) << c.name;  // the agent got every byte
    EXPECT_TRUE(test::eventually([&] {
      return logs.contains("[ai-gateway] reply over the record limit, recording cut at 65536 bytes");
    })) << c.name << logs.text().substr(0, 2000);
    ASSERT_TRUE(test::eventually([&] {
      auto usage = usageLines("w-1002");
      return !usage.empty() && usage.back().value("status", "") == "cut";
    })) << c.name;
    auto live = aiGatewayGetLiveReplySnapshot("w-1002");
    ASSERT_TRUE(live && !live->http_requests.empty()) << c.name;
    EXPECT_EQ(live->http_requests[0].status, "cut") << c.name;
    EXPECT_EQ(replyFile("w-1002").value("status", ""), "completed") << c.name;
    // Bounded by the limit: an unparsable cut object is kept as its text, a stream as its answer.
    EXPECT_LT(readFile(aiGatewayHistoryDir("w-1002") + "/reply.json").value_or("").size(), size_t{128u << 10}) << c.name;
  }
}

// What the agent receives is byte for byte what the upstream sent, whether or not the reply
// passes the record limit.
TEST_F(RelayEdges, TheAgentGetsTheUpstreamsBytesWithOrWithoutTheLimit) {
  std::vector<std::string> events;
  for (int i = 0; i < 3000; ++i) {
    events.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"piece-" + std::to_string(i) + " \\u00e9\"}}]}\n\n");
  }
  events.push_back(": keep-alive\r\n\r\n");
  events.push_back("data: [DONE]\n\n");
  FakeReply stream;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.chunks = events;
  std::string streamed;
  for (const auto& e : events) streamed += e;
  const std::string content(300000, 'w');
  const std::string whole = R"({"choices":[{"message":{"content":")" + content + R"("}}],"usage":{"prompt_tokens":3}})";
  FakeReply object = FakeUpstream::json(200, whole, {{"Content-Type", "application/json"}});
  struct Case {
    std::string name;
    FakeReply reply;
    std::string body, sent;
  };
  const std::vector<Case> cases = {
      {"event stream", stream, R"({"model":"m","stream":true})", streamed},
      {"whole reply", object, R"({"model":"m"})", whole},
  };
  for (size_t limit : {size_t{16u << 10}, kDefaultAIGatewayRecordLimit}) {
    setAIGatewayRecordLimit(limit);
    for (const auto& c : cases) {
      upstream_.script({c.reply});
      const size_t linesBefore = usageLines("w-1002").size();
      auto res = chat(c.body);
      ASSERT_EQ(res.status, 200) << c.name;
      EXPECT_TRUE(res.body == c.sent) << c.name << " limit " << limit << ": got " << res.body.size() << " bytes of "
                                      << c.sent.size();
      // The record is whole JSON either way; a long answer within the limit is all there.
      ASSERT_TRUE(test::eventually([&] { return usageLines("w-1002").size() > linesBefore; }));
      Json reply = replyFile("w-1002");
      ASSERT_TRUE(reply.is_object() && !reply["items"].empty()) << c.name << " limit " << limit;
      if (c.name == "whole reply" && limit == kDefaultAIGatewayRecordLimit) {
        EXPECT_EQ(getString(reply["items"].back(), "text"), content);
      }
    }
  }
}

TEST_F(RelayEdges, ReverseProxyWithoutARecording) {
  auto base = parseUpstreamURL(upstream_.url() + "/v1?ignored=1");
  ASSERT_TRUE(base.has_value());
  Handler proxy = newAIGatewayReverseProxy(*base, "/chat/completions", "openai", "w-1002", nullptr);
  test::TestServer front([&](ResponseWriter& w, Request& r) { proxy(w, r); });
  upstream_.script({FakeUpstream::json(200, R"({"answer":1})")});
  auto res = test::httpPost(front.url("/anything"), R"({"model":"m"})", {{"Authorization", "Bearer placeholder"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"answer":1})");
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_TRUE(seen[0].query.empty());
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer k");
  // Nothing recorded for the agent.
  EXPECT_FALSE(fileExists(aiGatewayHistoryDir("w-1002") + "/reply.json"));
  EXPECT_TRUE(usageLines("w-1002").empty());

  test::RefusedPort dead;
  auto deadBase = parseUpstreamURL(dead.url());
  Handler failing = newAIGatewayReverseProxy(*deadBase, "/x", "openai", "w-1002", nullptr);
  test::TestServer front2([&](ResponseWriter& w, Request& r) { failing(w, r); });
  res = test::httpPost(front2.url("/x"), "{}", {});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(parseJSON(res.body).value_or(Json()).value("detail", ""), "ai_gateway_proxy_upstream_error");
}

}  // namespace relay_edges
}  // namespace zanu
