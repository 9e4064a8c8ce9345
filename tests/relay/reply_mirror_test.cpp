#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>

#include "base/env.h"
#include "base/files.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "net/router.h"
#include "gateway/reply_hooks.h"
#include "relay/gateway_route.h"
#include "relay/reply_mirror.h"
#include "relay/retry_transport.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/file_mode.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::FakeReply;
using test::FakeTurn;
using test::FakeUpstream;

TEST(ReplyMirror, SwitchSegmentsAndCredentialHeaders) {
  struct Switch {
    const char* value;
    bool on;
  };
  for (const Switch& s : std::vector<Switch>{{" YES ", true}, {"1", true}, {"On", true}, {"true", true}, {"2", false},
                                             {"enabled", false}, {"", false}}) {
    setEnv("ZANU_GATEWAY_REPLY_MIRROR", s.value);
    EXPECT_EQ(aiGatewayReplyMirrorEnabled(), s.on) << s.value;
  }
  unsetEnv("ZANU_GATEWAY_REPLY_MIRROR");
  EXPECT_FALSE(aiGatewayReplyMirrorEnabled());

  EXPECT_EQ(aiGatewayMirrorSafeFileSegment(std::string(80, 'a'), "noturn"), std::string(64, 'a'));
  EXPECT_EQ(aiGatewayMirrorSafeFileSegment(" a/b c.d-é ", "x"), "a_b_c.d-_");
  EXPECT_EQ(aiGatewayMirrorSafeFileSegment("  ", "noreq"), "noreq");
  for (const char* name : {"Authorization", "x-api-key", "Api-Key", "X-Goog-Api-Key", "Proxy-Authorization", "Cookie",
                           "Set-Cookie", "X-Session-Token", "X-Client-Secret", "Anthropic-Auth"}) {
    EXPECT_TRUE(aiGatewayMirrorCredentialHeader(name)) << name;
  }
  for (const char* name : {"Content-Type", "Accept", "User-Agent", "Anthropic-Version"}) {
    EXPECT_FALSE(aiGatewayMirrorCredentialHeader(name)) << name;
  }
}

class MirroredRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    writeProviders(upstream_.url());
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-1002:main.0', 1, 'codex')")
                    .has_value());
    registerRelayRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
    setAIGatewayRetrySleep([](const std::function<bool()>& cancelled, std::chrono::milliseconds d) {
      return aiGatewaySleep(cancelled, d / 100);
    });
  }
  void TearDown() override {
    setAIGatewayRetrySleep({});
    unsetEnv("ZANU_GATEWAY_REPLY_MIRROR");
  }
  void writeProviders(const std::string& url) {
    Json cfg = Json::parse(R"({"providers":{"default":{"codex":"oai"},"items":[]}})");
    cfg["providers"]["items"].push_back(
        {{"key", "oai"}, {"protocol", "openai"}, {"url", url + "/v1"}, {"apiKey", "sk-provider-secret-9876"}});
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  }
  test::TestResponse relay(const std::string& body) {
    return test::httpPost(server_->url("/api/ai-gateway/openai/w-1002/v1/chat/completions"), body,
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-agent-own-key-1234"}});
  }
  std::vector<std::string> mirrorFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(aiGatewayReplyMirrorDir("w-1002"), ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  test::TempHome home_;
  FakeUpstream upstream_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(MirroredRelay, OneFilePerRequestMaskedAndDecompressed) {
  setEnv("ZANU_GATEWAY_REPLY_MIRROR", " YES ");
  test::LogCapture logs;
  FakeTurn turn;
  turn.text = {"mirrored answer"};
  FakeReply reply = FakeUpstream::turnReply(turn);
  reply.encoding = "gzip";
  upstream_.script({reply});
  auto res = relay(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(test::eventually([&] { return mirrorFiles().size() == 1; }, std::chrono::seconds(10)));
  std::string path = mirrorFiles().front();
  std::string name = std::filesystem::path(path).filename().string();
  EXPECT_TRUE(name.ends_with("Z.json")) << name;
  EXPECT_EQ(test::fileMode(path), 0600);
  EXPECT_EQ(test::fileMode(aiGatewayReplyMirrorDir("w-1002")), 0700);
  std::string text = readFile(path).value_or("");
  EXPECT_EQ(text.find("sk-provider-secret"), std::string::npos);
  EXPECT_EQ(text.find("sk-agent-own-key"), std::string::npos);
  Json rec = parseJSON(text).value_or(Json());
  EXPECT_EQ(rec["status"], "completed");
  EXPECT_EQ(rec["agent_id"], "w-1002");
  EXPECT_NE(rec["response_body"].get<std::string>().find("mirrored answer"), std::string::npos);
  EXPECT_EQ(rec["parsed_answer"], "mirrored answer");
  // The finished reply's span carries the request; the live store, which stands for reply.json,
  // keeps no request body after the turn.
  EXPECT_EQ(rec["reply_snapshot"]["http_requests"][0]["request_body"]["messages"][0]["content"], "hi");
  auto live = aiGatewayGetLiveReplySnapshot("w-1002");
  ASSERT_TRUE(live.has_value());
  ASSERT_FALSE(live->http_requests.empty());
  EXPECT_TRUE(live->http_requests.front().request_body.is_null());
  for (const auto* headers : {&rec["request_headers"], &rec["response_headers"]}) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (!aiGatewayMirrorCredentialHeader(it.key())) continue;
      for (const auto& v : it.value()) {
        EXPECT_TRUE(v.get<std::string>().starts_with("****") && v.get<std::string>().size() <= 8) << it.key() << v;
      }
    }
  }
  EXPECT_TRUE(test::eventually([&] { return logs.contains("[reply-mirror] wrote agent=w-1002"); },
                               std::chrono::seconds(10)));
}

TEST_F(MirroredRelay, RefusedUpstreamAndSwitchedOff) {
  setEnv("ZANU_GATEWAY_REPLY_MIRROR", "2");
  FakeTurn turn;
  turn.text = {"x"};
  upstream_.script({FakeUpstream::turnReply(turn)});
  ASSERT_EQ(relay(R"({"model":"m"})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(aiGatewayReplyMirrorDir("w-1002")));

  setEnv("ZANU_GATEWAY_REPLY_MIRROR", "on");
  test::RefusedPort dead;
  writeProviders(dead.url());
  ASSERT_EQ(relay(R"({"model":"m"})").status, 502);
  ASSERT_TRUE(test::eventually([&] { return mirrorFiles().size() == 1; }, std::chrono::seconds(10)));
  Json rec = parseJSON(readFile(mirrorFiles().front()).value_or("")).value_or(Json());
  EXPECT_EQ(rec["status_code"], 502);
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["response_body"], "");
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

// Counts the requests whose end reached a pane's hooks.
class CountingHook : public aiGatewayReplyHook {
 public:
  explicit CountingHook(std::atomic<int>& n) : n_(n) {}
  void finalize(const aiGatewayReplySnapshot&) override { ++n_; }
  void handleEvents(const std::vector<aiGatewayReplyEvent>&) override {}
  void onItems(const std::vector<Json>&) override {}

 private:
  std::atomic<int>& n_;
};

TEST_F(MirroredRelay, AuxiliaryRequestsReachNoReplyHooks) {
  std::atomic<int> finished{0};
  std::atomic<int> asked{0};
  setReplyHooksFactory([&](std::string_view, bool) {
    ++asked;
    return aiGatewayReplyHooks{std::make_shared<CountingHook>(finished)};
  });
  FakeTurn turn;
  turn.text = {"ok"};
  upstream_.script({FakeUpstream::turnReply(turn), FakeUpstream::turnReply(turn)});
  auto title = test::httpPost(server_->url("/api/ai-gateway/openai/w-1002/v1/chat/completions"),
                              R"({"model":"m","messages":[{"role":"user","content":"name it"}]})",
                              {{"Content-Type", "application/json"}, {"X-Zanu-Aux", "title"}});
  ASSERT_EQ(title.status, 200);
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(finished.load(), 0);
  ASSERT_EQ(relay(R"({"model":"m","messages":[{"role":"user","content":"work"}]})").status, 200);
  EXPECT_TRUE(test::eventually([&] { return finished.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(asked.load(), 1);
  setReplyHooksFactory({});
}

}  // namespace
}  // namespace zanu
