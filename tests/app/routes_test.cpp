#include "app/routes.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <gtest/gtest.h>

#include "core/bind_route.h"
#include "core/db.h"
#include "core/permissions.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    size_t before = boundRoutes().size();
    registerRoutes(router_);
    auto all = boundRoutes();
    routes_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())));
  }

  test::TempHome home_;
  Router router_;
  std::vector<BoundRoute> routes_;
  std::unique_ptr<test::TestServer> server_;
};

// The whole table: every pattern with its wrapper class and permission entry, in binding order.
TEST_F(AppRoutes, TheTableOfThisBuild) {
  using RC = RouteClass;
  struct Want {
    std::string pattern;
    RouteClass cls;
    std::vector<std::string> read, write;
  };
  const std::vector<std::string> none;  // "api_full" only, or no token at all
  const std::vector<std::string> readOrPrompt = {"termd_read", "termd_write", "prompt"};
  const std::vector<std::string> read = {"termd_read", "termd_write"};
  const std::vector<std::string> write = {"termd_write"};
  const std::vector<std::string> pane = {"pane_manage"};
  const std::vector<std::string> paneOrApp = {"pane_manage", "app_manage"};
  const std::vector<Want> want = {
      {"/health", RC::W, none, none},
      {"/api/health", RC::W, none, none},
      {"/api/ping", RC::W, none, none},
      {"/api/auth/verify", RC::W, none, none},
      {"/api/auth/verify-token", RC::W, none, none},
      {"/api/auth/tokens", RC::WA, none, none},
      {"/api/auth/tokens/", RC::WA, none, none},
      {"/api/tmux/send", RC::AuthOnly, {"prompt"}, {"prompt"}},
      {"/api/tmux/send-keys", RC::AuthOnly, {"termd_write"}, {"termd_write"}},
      {"/api/tmux/client-trace", RC::AuthOnly, readOrPrompt, readOrPrompt},
      {"/api/tmux/tree", RC::AuthOnly, read, read},
      {"/api/tmux/status", RC::AuthOnly, read, read},
      {"/api/tmux/mouse", RC::AuthOnly, read, write},
      {"/api/tmux/mouse/on", RC::AuthOnly, write, write},
      {"/api/tmux/mouse/off", RC::AuthOnly, write, write},
      {"/api/tmux/mouse/status", RC::AuthOnly, read, read},
      {"/api/tmux/list", RC::AuthOnly, read, read},
      {"/api/panes/create", RC::AuthOnly, {"pane_manage"}, {"pane_manage"}},
      {"/api/tmux/create", RC::AuthOnly, {"pane_manage"}, {"pane_manage"}},
      {"/api/panes", RC::AuthOnly, read, pane},
      {"/api/tmux/panes", RC::AuthOnly, read, pane},
      {"/api/panes/", RC::AuthOnly, read, pane},
      {"/api/tmux/panes/", RC::AuthOnly, read, pane},
      {"/api/panes/restart-all", RC::AuthOnly, pane, pane},
      {"/api/tmux/restart_all", RC::AuthOnly, pane, pane},
      {"/api/tmux/capture", RC::AuthOnly, read, read},
      {"/api/tmux/capture_pane", RC::AuthOnly, read, read},
      {"/api/tmux/windows", RC::AuthOnly, read, read},
      {"/api/tmux/termd/status", RC::AuthOnly, read, read},
      {"/api/tmux/termd/status/", RC::AuthOnly, read, read},
      {"/api/tmux/clear", RC::AuthOnly, pane, pane},
      {"/api/tmux/fork", RC::AuthOnly, pane, pane},
      {"/api/poll", RC::AuthOnly, readOrPrompt, readOrPrompt},
      {"/api/chat/ws", RC::None, readOrPrompt, readOrPrompt},
      {"/api/chat/push", RC::WA, none, none},
      {"/api/chat/ping-client", RC::WA, none, none},
      {"/api/chat/exec-js", RC::WA, none, none},
      {"/api/chat/code-open", RC::WA, none, none},
      {"/api/chat/clients", RC::WA, {"termd_read", "termd_write"}, none},
      {"/api/chat/debug", RC::WA, none, none},
      {"/api/chat/webhook", RC::WA, none, none},
      {"/api/system/resources", RC::WA, readOrPrompt, none},
      {"/termd/", RC::None, read, read},
      {"/termd-shell/", RC::None, read, read},
      {"/api/groups", RC::WA, paneOrApp, paneOrApp},
      {"/api/groups/", RC::WA, paneOrApp, paneOrApp},
      {"/api/queue", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/workers/queue", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/queue/push", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/queue/list", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/queue/", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/workers/queue/", RC::WA, {"prompt"}, {"prompt"}},
      {"/api/ai-gateway/", RC::None, none, none},
      {"/api/agents/install-status", RC::AuthOnly, {"agent_manage"}, {"agent_manage"}},
      {"/api/agents/install", RC::AuthOnly, {"agent_manage"}, {"agent_manage"}},
      {"/api/audit/events", RC::WA, none, none},
      {"/api/audit/events/", RC::WA, none, none},
      {"/api/audit/triage", RC::WA, none, none},
      {"/api/audit/snapshot", RC::WA, none, none},
      {"/api/audit/stats", RC::WA, none, none},
      {"/api/audit/agents", RC::WA, none, none},
      {"/api/audit/ingest", RC::WA, none, none},
      {"/api/audit/allowlist/content", RC::WA, none, none},
      {"/api/audit/policy", RC::WA, none, none},
      {"/api/audit/policy/agents/", RC::WA, none, none},
      {"/api/audit/policy/effective/", RC::WA, none, none},
      {"/api/audit/ack", RC::W, none, none},
  };
  std::map<std::string, RouteClass> byPattern;
  for (const auto& r : routes_) byPattern[r.pattern] = r.cls;
  for (const Want& wnt : want) {
    auto it = byPattern.find(wnt.pattern);
    ASSERT_NE(it, byPattern.end()) << wnt.pattern;
    EXPECT_EQ(it->second, wnt.cls) << wnt.pattern;
    RoutePermission p = routePermission(wnt.pattern);
    EXPECT_EQ(p.read, wnt.read) << wnt.pattern;
    EXPECT_EQ(p.write, wnt.write) << wnt.pattern;
  }
}

// Built routes and stand-ins together make the whole table: each class holds its number of
// routes, no pattern twice, "/" bound last so it takes what nothing else matches.
TEST_F(AppRoutes, WholeTableByClass) {
  std::map<RouteClass, int> perClass;
  std::set<std::string> seen;
  for (const auto& r : routes_) {
    EXPECT_TRUE(seen.insert(r.pattern).second) << "bound twice: " << r.pattern;
    ++perClass[r.cls];
  }
  EXPECT_EQ(routes_.size(), 209u);
  EXPECT_EQ(perClass[RouteClass::WA], 130);
  EXPECT_EQ(perClass[RouteClass::AuthOnly], 55);
  EXPECT_EQ(perClass[RouteClass::W], 6);
  EXPECT_EQ(perClass[RouteClass::NotifyStream], 1);
  EXPECT_EQ(perClass[RouteClass::APIOnlyUnsupported], 2);
  EXPECT_EQ(perClass[RouteClass::None], 15);
  ASSERT_FALSE(routes_.empty());
  EXPECT_EQ(routes_.back().pattern, "/");
  // Routes that later start-ups bind themselves stay unbound here.
  for (const char* p : {"/api/audit/decisions", "/api/audit/decisions/run", "/api/mitm/ca",
                        "/ca.pem", "/api/mitm/ca-status", "/api/mitm/consent"}) {
    EXPECT_FALSE(seen.contains(p)) << p;
  }
}

// Every route but the open ones (`w` and "/") has its own entry in the permission table: no
// route needs "api_full" only because it was forgotten there.
TEST_F(AppRoutes, EveryRouteHasAPermissionEntry) {
  std::set<std::string> listed;
  for (const auto& p : permissionTablePatterns()) listed.insert(p);
  ASSERT_FALSE(routes_.empty());
  for (const auto& r : routes_) {
    if (r.cls == RouteClass::W || r.pattern == "/") continue;
    EXPECT_TRUE(listed.contains(r.pattern)) << r.pattern;
  }
}

// Routes still answered by stand-ins already admit a token row by their entry, including the
// ones whose handlers check the token themselves.
TEST_F(AppRoutes, StandInsAdmitTokenRowsByTheirEntry) {
  struct Case {
    std::string perms, method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"agent_manage", "GET", "/api/todo/list", 501},
      {"agent_manage", "GET", "/api/audit/events", 403},
      {"termd_read", "GET", "/api/fs/read", 501},
      {"termd_read", "POST", "/api/fs/write", 403},
      {"termd_write", "POST", "/api/fs/write", 501},
      {"prompt", "POST", "/api/zanu/cancel", 501},
      {"app_manage", "POST", "/api/proxy/lifecycle", 501},
      {"app_manage", "GET", "/mitm/x", 403},
      {"api_full", "GET", "/mitm/x", 501},
      {"agent_manage", "GET", "/openclaw/x", 501},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = std::string(63, 'a') + std::to_string(n++ % 10);
    ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {token, c.perms}).has_value());
    test::TestRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers.push_back({"Authorization", "Bearer " + token});
    auto resp = test::httpRequest(server_->url(c.target), req);
    EXPECT_EQ(resp.status, c.status) << c.perms << " " << c.method << " " << c.target << ": " << resp.body;
  }
}

// Every token-guarded route answers 401 without a token.
TEST_F(AppRoutes, EveryGuardedRouteRefusesWithoutToken) {
  ASSERT_FALSE(routes_.empty());
  for (const auto& r : routes_) {
    bool guarded = r.cls == RouteClass::WA || r.cls == RouteClass::AuthOnly ||
                   r.cls == RouteClass::APIOnlyUnsupported || r.cls == RouteClass::NotifyStream;
    if (!guarded) continue;
    std::string path = r.pattern.ends_with("/") ? r.pattern + "x" : r.pattern;
    for (const char* method : {"GET", "POST"}) {
      test::TestRequest req;
      req.method = method;
      req.target = path;
      auto resp = test::httpRequest(server_->url(path), req);
      EXPECT_EQ(resp.status, 401) << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace zanu
