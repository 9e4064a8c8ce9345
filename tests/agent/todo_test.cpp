// The shared to-do list: its file, identifiers, ordering and routes.
#include "agent/todo.h"

#include <gtest/gtest.h>

#include "agent/agent_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class TodoRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    master_ = home_.home() + "/M";
    ASSERT_TRUE(mkdirAll(master_).has_value());
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-1001:main.0', 1, 'zanu', ?)",
                          {master_})
                    .has_value());
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
  }
  test::TestResponse call(const std::string& as, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& token = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + (token.empty() ? getFirstToken() : token)});
    if (!as.empty()) req.headers.push_back({"X-Agent-Show-Id", as});
    return test::httpRequest(url_() + target, req);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  std::string url_() {
    // The route server's base: its call() adds the master token; we need our own headers.
    return base_;
  }
  void writeTodos(const std::string& yaml) {
    ASSERT_TRUE(mkdirAll(master_ + "/.zanu").has_value());
    ASSERT_TRUE(writeFileAtomic(master_ + "/.zanu/todos.yaml", yaml).has_value());
  }

  test::TempHome home_;
  std::string master_;
  std::unique_ptr<test::RouteServer> server_;
  std::string base_;
};

}  // namespace
}  // namespace zanu
