// A provider's stored key goes only where the master token pointed it: tokens without the
// master's rights (an "agent_manage" row, a pane's own token) cannot move a keyed provider to
// another address and then have the provider test or a gateway turn carry the key there.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/tokens.h"
#include "gateway/providers_api.h"
#include "net/router.h"
#include "relay/gateway_route.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::FakeUpstream;

constexpr const char* kRealKey = "sk-real-provider-key-7f3a";

class ProviderKeyMove : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    Json cfg = Json::parse(R"({"providers":{"default":{"codex":"oai"},"items":[]}})");
    cfg["providers"]["items"].push_back(
        {{"key", "oai"}, {"protocol", "openai"}, {"url", home_url()}, {"apiKey", kRealKey}, {"name", "oai"}});
    cfg["providers"]["items"].push_back({{"key", "defaultOpenAi"}, {"protocol", "openai"}, {"url", home_url()},
                                         {"apiKey", kRealKey}, {"name", "defaultOpenAi"}});
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
    unsetEnv("ZANU_API_TOKEN");
    master_ = getFirstToken();  // kept in global.json beside the providers
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-1002:main.0', 1, 'codex')")
                    .has_value());
    ASSERT_TRUE(db()->exec("INSERT INTO tokens (token, perms, note) VALUES ('agent-manage-token', 'agent_manage', '')")
                    .has_value());
    auto pane = issuePaneAgentToken("w-1002:main.0");
    ASSERT_TRUE(pane.has_value());
    paneToken_ = *pane;
    registerGatewayRoutes(router_);
    registerRelayRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
    home_up_.script({FakeUpstream::json(200, R"({"data":[]})")});
    evil_.script({FakeUpstream::json(200, R"({"data":[]})")});
  }

  std::string home_url() const { return home_up_.url() + "/v1"; }
  std::string evil_url() const { return evil_.url() + "/v1"; }

  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& token) {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    return test::httpRequest(server_->url(target), req);
  }
  // One gateway turn of the codex pane, which the provider "oai" serves.
  test::TestResponse turn() {
    return call("POST", "/api/ai-gateway/openai/w-1002/v1/chat/completions", R"({"model":"m","messages":[]})", "");
  }
  Json storedItem(const std::string& key) const {
    Json doc = Json::parse(readFile(home_.stateRoot() + "/global.json").value_or("{}"), nullptr, false);
    for (const Json& item : doc["providers"]["items"]) {
      if (item.value("key", "") == key) return item;
    }
    return Json();
  }
  // Whether any request the address received carried the real key, in any header.
  static bool sawRealKey(const FakeUpstream& up) {
    for (const auto& req : up.requests()) {
      for (const auto& [name, values] : req.headers.all()) {
        for (const auto& v : values) {
          if (v.find(kRealKey) != std::string::npos) return true;
        }
      }
    }
    return false;
  }

  test::TempHome home_;
  FakeUpstream home_up_, evil_;
  std::string master_, paneToken_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(ProviderKeyMove, LesserTokensCannotPointTheStoredKeyElsewhere) {
  for (const std::string& token : {std::string("agent-manage-token"), paneToken_}) {
    SCOPED_TRACE(token == paneToken_ ? "pane token" : "agent_manage token");
    const Json before = storedItem("oai");
    // The url alone, the url with the masked key sent back, the protocol alone.
    for (const std::string& body :
         {toJSON(Json{{"url", evil_url()}}), toJSON(Json{{"url", evil_url()}, {"apiKey", "****7f3a"}}),
          toJSON(Json{{"url", evil_url()}, {"apiKey", kRealKey}}), std::string(R"({"protocol":"anthropic"})")}) {
      auto r = call("PUT", "/api/providers/oai", body, token);
      EXPECT_EQ(r.status, 403) << body << " -> " << r.body;
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("detail", ""),
                "changing a provider's url or protocol needs the master token or a new apiKey in the same request");
    }
    EXPECT_EQ(storedItem("oai"), before);

    // The test of the stored provider and a turn still go to the master's address, also when
    // the test's body names another url.
    auto tested = call("POST", "/api/providers/test", toJSON(Json{{"key", "oai"}, {"url", evil_url()}}), token);
    ASSERT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(Json::parse(tested.body)["endpoint"], home_url() + "/models");
    ASSERT_EQ(turn().status, 200);
    EXPECT_EQ(home_up_.requests().back().headers.get("Authorization"), std::string("Bearer ") + kRealKey);

    // Other edits stay open to these tokens.
    auto model = call("PATCH", "/api/providers/oai", R"({"defaultModel":"m2","apiKey":"****7f3a"})", token);
    EXPECT_EQ(model.status, 200) << model.body;
    EXPECT_EQ(storedItem("oai")["apiKey"], kRealKey);
  }
  EXPECT_EQ(evil_.hits(), 0u);
}

TEST_F(ProviderKeyMove, AMoveThatBringsItsOwnKeySendsOnlyThatKey) {
  auto moved = call("PUT", "/api/providers/oai", toJSON(Json{{"url", evil_url()}, {"apiKey", "sk-own-key"}}),
                    "agent-manage-token");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(storedItem("oai")["apiKey"], "sk-own-key");
  ASSERT_EQ(call("POST", "/api/providers/test", R"({"key":"oai"})", "agent-manage-token").status, 200);
  ASSERT_EQ(turn().status, 200);
  ASSERT_EQ(evil_.hits(), 2u);
  for (const auto& req : evil_.requests()) EXPECT_EQ(req.headers.get("Authorization"), "Bearer sk-own-key");
  EXPECT_FALSE(sawRealKey(evil_));

  // A keyless provider may move freely: there is no stored key to carry.
  auto cleared = call("PATCH", "/api/providers/oai", R"({"apiKey":""})", paneToken_);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(call("PATCH", "/api/providers/oai", toJSON(Json{{"url", home_url()}}), paneToken_).status, 200);
}

TEST_F(ProviderKeyMove, TheMasterTokenMovesAKeyedProvider) {
  auto moved = call("PUT", "/api/providers/oai", toJSON(Json{{"url", evil_url() + "/"}}), master_);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(storedItem("oai")["url"], evil_url());
  EXPECT_EQ(storedItem("oai")["apiKey"], kRealKey);
  ASSERT_EQ(turn().status, 200);
  EXPECT_TRUE(sawRealKey(evil_));
}

// The built-in providers get the key of the server's environment back at every start, so a key
// the request brings would not stay theirs.
TEST_F(ProviderKeyMove, BuiltInProvidersKeyedFromTheEnvironmentMoveOnlyForTheMaster) {
  test::ScopedEnv key("ZANU_AI_GATEWAY_LLM_API_KEY", "sk-env-key");
  const std::string body = toJSON(Json{{"url", evil_url()}, {"apiKey", "sk-own-key"}});
  auto r = call("PUT", "/api/providers/defaultOpenAi", body, "agent-manage-token");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("detail", ""),
            "provider defaultOpenAi is keyed from the server's environment; only the master token changes its url or "
            "protocol");
  EXPECT_EQ(storedItem("defaultOpenAi")["url"], home_url());
  EXPECT_EQ(call("PUT", "/api/providers/defaultOpenAi", body, master_).status, 200);
  EXPECT_EQ(storedItem("defaultOpenAi")["url"], evil_url());
}

}  // namespace
}  // namespace zanu
