// The provider connection test against a local fake upstream.
#include "gateway/provider_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "core/global_config.h"
#include "gateway/providers_api.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/token_route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using test::FakeReply;
using test::FakeUpstream;

class ProviderTestRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::TokenRouteServer>(registerGatewayRoutes, "agent_manage");
  }
  // The reply without its time, which varies.
  Json tryProvider(const std::string& body, int wantStatus = 200) {
    auto r = server_->call("POST", "/api/providers/test", body);
    EXPECT_EQ(r.status, wantStatus) << body << " -> " << r.body;
    Json got = Json::parse(r.body, nullptr, false);
    if (got.is_object() && wantStatus == 200) {
      EXPECT_TRUE(got.contains("duration_ms") && got["duration_ms"].is_number_integer()) << r.body;
      got.erase("duration_ms");
    }
    return got;
  }

  test::TempHome home_;
  FakeUpstream upstream_;
  std::unique_ptr<test::TokenRouteServer> server_;
};

TEST_F(ProviderTestRoute, OpenAIStyleListsModels) {
  upstream_.script({FakeUpstream::json(200, R"({"data":[]})")});
  struct Case {
    std::string url, path;
  };
  const std::vector<Case> cases = {{upstream_.url(), "/v1/models"},
                                   {upstream_.url() + "/", "/v1/models"},
                                   {upstream_.url() + "/api/v1//", "/api/v1/models"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    Json body = {{"url", cases[i].url}, {"protocol", " OpenAI "}, {"apiKey", " k "}};
    Json got = tryProvider(toJSON(body));
    EXPECT_EQ(toJSON(got), toJSON(Json{{"ok", true}, {"status", 200}, {"endpoint", upstream_.url() + cases[i].path},
                                       {"detail", "ok"}}));
    auto seen = upstream_.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().path, cases[i].path);
    EXPECT_EQ(seen.back().headers.get("Authorization"), "Bearer k");
    EXPECT_TRUE(seen.back().body.empty());
  }
}

TEST_F(ProviderTestRoute, AnthropicStyleRefusalIsCutAndExplained) {
  // A two-byte character straddles byte 600 of the answer.
  std::string page = "a";
  while (page.size() < 5000) page += "é";
  upstream_.script({FakeUpstream::json(401, "  " + page + "\n")});
  Json got = tryProvider(R"({"url":")" + upstream_.url() + R"(","protocol":"anthropic","apiKey":"k"})");
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["status"], 401);
  EXPECT_EQ(got["model"], "claude-opus-4-7");
  EXPECT_EQ(got["endpoint"], upstream_.url() + "/v1/messages");
  std::string want = page.substr(0, 599) + "\xEF\xBF\xBD" + "…";
  EXPECT_EQ(got["detail"], want);

  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.get("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(seen[0].headers.get("X-Api-Key"), "k");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"claude-opus-4-7"})");
}

TEST_F(ProviderTestRoute, StoredProviderIsUsedWithItsOwnKey) {
  Json cfg = Json::parse(R"({"providers":{"items":[{"key":"Anth","protocol":"anthropic","apiKey":"stored-secret-key",
      "defaultModel":" m-default "}]}})");
  cfg["providers"]["items"][0]["url"] = upstream_.url() + "/v1/";
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  upstream_.script({FakeUpstream::json(200, "{}")});

  // The body's own url and key are ignored once a stored provider is named.
  auto r = server_->call("POST", "/api/providers/test", R"({"key":" anth ","url":"http://127.0.0.1:1","apiKey":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("stored-secret-key"), std::string::npos);
  Json got = Json::parse(r.body);
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["model"], "m-default");
  // Ending in "/v1" already: tested where the gateway relays Messages calls.
  EXPECT_EQ(got["endpoint"], upstream_.url() + "/v1/messages");
  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.get("X-Api-Key"), "stored-secret-key");
  EXPECT_EQ(Json::parse(seen[0].body)["model"], "m-default");

  // The body's model wins over the provider's.
  ASSERT_EQ(server_->call("POST", "/api/providers/test", R"({"key":"Anth","model":" m2 "})").status, 200);
  EXPECT_EQ(Json::parse(upstream_.requests().back().body)["model"], "m2");

  auto missing = server_->call("POST", "/api/providers/test", R"({"key":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["detail"], "provider not found: nope");
}

// The stored provider is looked up under the writers' lock: a test asked while a change is being
// written waits for it and tests the provider as changed.
TEST_F(ProviderTestRoute, StoredProviderLookupWaitsForAWriteInProgress) {
  Json cfg = Json::parse(R"({"providers":{"items":[{"key":"p","protocol":"openai","url":"http://127.0.0.1:1"}]}})");
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  upstream_.script({FakeUpstream::json(200, "{}")});
  std::atomic<bool> done{false};
  test::TestResponse r;
  std::thread caller;
  {
    std::lock_guard lock(globalJSONMu());
    caller = std::thread([&] {
      r = server_->call("POST", "/api/providers/test", R"({"key":"p"})");
      done = true;
    });
    // No answer while a writer holds the lock.
    EXPECT_FALSE(test::eventually([&] { return done.load(); }, std::chrono::milliseconds(300)));
    cfg["providers"]["items"][0]["url"] = upstream_.url();
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  }
  caller.join();
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Json::parse(r.body);
  EXPECT_EQ(got["ok"], true) << r.body;
  EXPECT_EQ(got["endpoint"], upstream_.url() + "/v1/models");
}

TEST_F(ProviderTestRoute, NoKeySendsNoCredentials) {
  upstream_.script({FakeUpstream::json(200, "{}")});
  for (const char* protocol : {"openai", "anthropic"}) {
    Json body = {{"url", upstream_.url()}, {"protocol", protocol}, {"apiKey", "  "}};
    EXPECT_EQ(tryProvider(toJSON(body))["ok"], true);
    const test::FakeRecordedRequest seen = upstream_.requests().back();  // a copy: requests() returns one
    EXPECT_FALSE(seen.headers.has("Authorization")) << protocol;
    EXPECT_FALSE(seen.headers.has("X-Api-Key")) << protocol;
  }
}

TEST_F(ProviderTestRoute, ProblemsOfTheProviderAnswerOkFalse) {
  test::RefusedPort refused;
  struct Case {
    std::string body;
    std::string want;  // whole reply; "" when only ok=false and the detail prefix are checked
    std::string detailStart;
  };
  const std::vector<Case> cases = {
      {"{}", R"({"ok":false,"duration_ms":0,"detail":"provider url is empty"})", ""},
      {"null", R"({"ok":false,"duration_ms":0,"detail":"provider url is empty"})", ""},
      {R"({"url":5,"protocol":"openai"})", R"({"ok":false,"duration_ms":0,"detail":"provider url is empty"})", ""},
      {R"({"url":"http://x","protocol":"gemini"})",
       R"({"ok":false,"duration_ms":0,"detail":"provider protocol must be openai or anthropic"})", ""},
      {R"({"url":"ftp://x","protocol":"openai"})",
       R"({"ok":false,"duration_ms":0,"endpoint":"ftp://x/v1/models","detail":"unsupported protocol scheme \"ftp\""})",
       ""},
      {R"({"url":"x.example","protocol":"anthropic"})",
       R"({"ok":false,"duration_ms":0,"endpoint":"x.example/v1/messages","detail":"invalid provider url: missing scheme"})",
       ""},
      {R"({"url":"http://:80","protocol":"openai"})", "", "invalid provider url: missing host"},
      {R"({"url":")" + refused.url() + R"(","protocol":"anthropic","model":"m"})", "", "POST "},
  };
  for (const Case& c : cases) {
    auto r = server_->call("POST", "/api/providers/test", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " -> " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want + "\n") << c.body;
      continue;
    }
    Json got = Json::parse(r.body);
    EXPECT_EQ(got["ok"], false) << r.body;
    EXPECT_FALSE(got.contains("status")) << r.body;
    EXPECT_TRUE(got["detail"].get<std::string>().starts_with(c.detailStart)) << r.body;
  }
  // A transport failure still names the endpoint and the model it asked for.
  Json down = Json::parse(server_->call("POST", "/api/providers/test",
                                        R"({"url":")" + refused.url() + R"(","protocol":"anthropic","model":"m"})")
                              .body);
  EXPECT_EQ(down["endpoint"], refused.url() + "/v1/messages");
  EXPECT_EQ(down["model"], "m");

  for (const char* bad : {"[1]", "{oops"}) {
    auto r = server_->call("POST", "/api/providers/test", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Json::parse(r.body)["detail"], "invalid request body");
  }
}

// An upstream that never answers ends at the client's limit (set short here).
TEST_F(ProviderTestRoute, SilentUpstreamRunsIntoTheTimeout) {
  FakeReply held = FakeUpstream::json(200, "{}");
  held.holdAfterChunks = 0;
  upstream_.script({held});
  Json provider = {{"url", upstream_.url()}, {"protocol", "openai"}};
  providerTestResult res = runProviderTest(provider, "", std::chrono::milliseconds(300));
  upstream_.release();
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Status, 0);
  EXPECT_EQ(res.Endpoint, upstream_.url() + "/v1/models");
  EXPECT_NE(res.Detail.find("timed out"), std::string::npos) << res.Detail;
  EXPECT_FALSE(res.toJson().contains("status"));
}

// Only the head of a refusal is read: text after its first 4096 bytes never shows.
TEST_F(ProviderTestRoute, RefusalDetailComesFromTheHeadOnly) {
  FakeReply big;
  big.status = 500;
  big.chunks = {std::string(4096, ' '), "after the head", std::string(1 << 20, 'z')};
  upstream_.script({big, FakeUpstream::json(503, std::string(700, 'x'))});
  providerTestResult blank = runProviderTest(Json{{"url", upstream_.url()}, {"protocol", "openai"}}, "");
  EXPECT_EQ(blank.Status, 500);
  EXPECT_EQ(blank.Detail, "");
  EXPECT_FALSE(blank.toJson().contains("detail"));
  providerTestResult cut = runProviderTest(Json{{"url", upstream_.url()}, {"protocol", "openai"}}, "");
  EXPECT_EQ(cut.Status, 503);
  EXPECT_EQ(cut.Detail, std::string(600, 'x') + "…");
}

}  // namespace
}  // namespace zanu
