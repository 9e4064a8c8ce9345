// The routes that take no token and serve loopback peers only answer only requests that name
// this machine: a page whose host name was rebound to 127.0.0.1 reaches the loopback address
// too, but sends its own name in Host (and a same-origin GET carries no Origin).
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/db.h"
#include "core/global_config.h"
#include "net/router.h"
#include "relay/gateway_route.h"
#include "relay/openclaw_routes.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::FakeUpstream;

TEST(LoopbackRoutes, AnswerOnlyRequestsThatNameThisMachine) {
  test::TempHome home;
  home.initDatabase();
  FakeUpstream upstream;
  upstream.script({FakeUpstream::json(200, R"({"data":[]})")});
  Json cfg = Json::parse(R"({"providers":{"default":{"codex":"oai"},"items":[]}})");
  cfg["providers"]["items"].push_back(
      {{"key", "oai"}, {"protocol", "openai"}, {"url", upstream.url() + "/v1"}, {"apiKey", "sk-provider-key"}});
  // The OpenClaw relay serves from the older settings of global.json.
  cfg["zanuAiUrl"] = upstream.url();
  cfg["zanuAiapikey"] = "zk-legacy-key";
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-993:main.0', 1, 'codex')")
                  .has_value());
  Router router;
  registerRelayRoutes(router);
  registerOpenClawRoutes(router);
  ServerOptions opts;
  opts.beforeBody = router.guardHandler();
  test::TestServer server(router.asHandler(), opts);
  const std::string port = std::to_string(server.port());

  struct Route {
    std::string target, refusal;
  };
  const std::vector<Route> routes = {
      {"/api/ai-gateway/openai/w-993/v1/models", "ai_gateway_proxy_loopback_only"},
      {"/api/openclaw/provider/v1/models", "openclaw_provider_proxy_loopback_only"},
  };
  const std::vector<std::string> foreign = {"evil.example:" + port, "evil.example", "127.0.0.1.evil.example:" + port,
                                            "localhost.evil.example", "10.1.2.3:" + port, ""};
  const std::vector<std::string> local = {"localhost", "localhost:" + port, "127.0.0.1", "127.0.0.1:" + port,
                                          "[::1]:" + port};
  for (const Route& route : routes) {
    const size_t served = upstream.hits();
    for (const std::string& host : foreign) {
      test::TestRequest req;
      req.target = route.target;
      req.headers = {{"Host", host}};
      auto r = test::httpRequest(server.url(route.target), req);
      EXPECT_EQ(r.status, 403) << route.target << " Host " << host << " -> " << r.body;
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("detail", ""), route.refusal) << host;
    }
    EXPECT_EQ(upstream.hits(), served) << route.target;
    for (const std::string& host : local) {
      test::TestRequest req;
      req.target = route.target;
      req.headers = {{"Host", host}};
      const size_t before = upstream.hits();
      auto r = test::httpRequest(server.url(route.target), req);
      EXPECT_EQ(r.status, 200) << route.target << " Host " << host << " -> " << r.body;
      EXPECT_EQ(upstream.hits(), before + 1) << route.target << " Host " << host;
    }
  }
  // The keys went only with the requests that named this machine.
  for (const auto& seen : upstream.requests()) {
    const std::string auth = seen.headers.get("Authorization");
    EXPECT_TRUE(auth == "Bearer sk-provider-key" || auth == "Bearer zk-legacy-key") << auth;
  }
}

}  // namespace
}  // namespace zanu
