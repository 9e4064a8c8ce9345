#include "app/poll_data.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "agent/pane_bindings.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/permissions.h"
#include "core/bind_route.h"
#include "hub/poll_source.h"
#include "platform/tmux.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class PollDataTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }

  Json poll(const std::string& target) {
    auto r = test::httpGet(server_.url(target));
    EXPECT_EQ(r.status, 200) << target;
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(Json());
  }
  static std::vector<std::string> names(const Json& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(getString(a, "name"));
    return out;
  }

  test::TempHome home_;
  test::TestServer server_{handlePoll};
};

TEST_F(PollDataTest, PaneWithoutAgents) {
  Json j = poll("/api/poll?pane_id=w-1001:main.0");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "pane_id", "server_time", "statuses",
                                            "success", "system_resources"}));
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["pane_id"], "w-1001");
  EXPECT_EQ(toJSON(j["agents"]), "[]");
  EXPECT_EQ(toJSON(j["statuses"]), "{}");
  EXPECT_TRUE(RE2::FullMatch(getString(j, "server_time"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << j["server_time"];
  auto nproc = runProcess({"nproc"});
  EXPECT_EQ(j["system_resources"]["cpu_cores"], std::stoll(trimSpace(nproc.out)));
}

TEST_F(PollDataTest, AgentsOfOneMasterOrEveryBinding) {
  ASSERT_TRUE(bindAgentCore("w-1001", "w-1002", false, ""));
  ASSERT_TRUE(bindAgentCore("w-1001:main.0", "w-100", false, ""));
  ASSERT_TRUE(bindAgentCore("w-3001", "w-3002", false, ""));
  // Only w-1002 has a live session; "w-100" must not match it by prefix.
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "cat"}));

  Json one = poll("/api/poll?pane_id=w-1001");
  EXPECT_EQ(one["pane_id"], "w-1001");
  EXPECT_EQ(names(one["agents"]), (std::vector<std::string>{"w-1002", "w-100"}));
  EXPECT_EQ(one["agents"][0]["online"], true);
  EXPECT_EQ(one["agents"][1]["online"], false);
  EXPECT_EQ(toJSON(one["statuses"]), "{}");  // no agent has reply metrics yet

  Json all = poll("/api/poll");
  EXPECT_EQ(all["pane_id"], "");
  EXPECT_EQ(names(all["agents"]), (std::vector<std::string>{"w-1002", "w-100", "w-3002"}));
}

TEST_F(PollDataTest, OtherMethodsAreRefused) {
  auto r = test::httpPost(server_.url("/api/poll"), "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"detail\":\"method not allowed\"}\n");
}

TEST_F(PollDataTest, BoundWithTheTokenCheckAndHandedToTheHub) {
  Router router;
  registerPollRoutes(router);
  bool bound = false;
  for (const auto& r : boundRoutes()) {
    if (r.pattern == "/api/poll") bound = r.cls == RouteClass::AuthOnly;
  }
  EXPECT_TRUE(bound);
  RoutePermission need = routePermission("/api/poll");
  for (const char* p : {"termd_read", "termd_write", "prompt"}) {
    EXPECT_TRUE(permsAllow({p}, need, "GET")) << p;
  }
  EXPECT_FALSE(permsAllow({"pane_manage"}, need, "GET"));

  installPollDataBuilder();
  Json viaHub = pollDataFor("w-1001:main.0");
  EXPECT_EQ(viaHub["pane_id"], "w-1001");
  EXPECT_EQ(viaHub["success"], true);
}

}  // namespace
}  // namespace zanu
