// The shared to-do list: its file, identifiers, ordering and routes.
#include "agent/todo.h"

#include <gtest/gtest.h>

#include "agent/agent_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

class TodoRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    master_ = home_.home() + "/M";
    ASSERT_TRUE(mkdirAll(master_).has_value());
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-1001:main.0', 1, 'zanu', ?)",
                          {master_})
                    .has_value());
    token_ = getFirstToken();
    registerAgentRoutes(router_);
    server_ = std::make_unique<test::TestServer>(router_.asHandler());
  }
  test::TestResponse call(const std::string& as, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& token = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + (token.empty() ? token_ : token)});
    if (!as.empty()) req.headers.push_back({"X-Agent-Show-Id", as});
    return test::httpRequest(server_->url(target), req);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  Json detail(const std::string& text) { return Json{{"detail", text}}; }
  void writeTodos(const std::string& yaml) {
    ASSERT_TRUE(mkdirAll(master_ + "/.zanu").has_value());
    ASSERT_TRUE(writeFileAtomic(master_ + "/.zanu/todos.yaml", yaml).has_value());
  }
  std::string fileText() { return readFile(master_ + "/.zanu/todos.yaml").value_or(""); }

  test::TempHome home_;
  std::string master_, token_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(TodoRoutes, EmptyListAddAndScopes) {
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/list")), Json::parse(R"({"todos":[]})"));
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/counts")), Json::parse(R"({"all":0,"todo":0,"test":0,"done":0,"dropped":0})"));
  EXPECT_EQ(json(call("", "GET", "/api/todo/list")), detail("X-Agent-Show-Id header required"));
  auto added = call("w-1001", "POST", "/api/todo/add", R"({"title":" A "})");
  ASSERT_EQ(added.status, 200) << added.body;
  Json t = json(added)["todo"];
  EXPECT_EQ(t["id"], "1");
  EXPECT_EQ(t["title"], "A");
  EXPECT_EQ(t["status"], "todo");
  EXPECT_EQ(t["pane_id"], "w-1001");
  EXPECT_TRUE(t["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_NE(fileText().find("\"1\""), std::string::npos) << fileText();

  EXPECT_EQ(json(call("w-1001", "POST", "/api/todo/add", R"({"title":"for 2","pane_id":"w-1002:main.0"})"))["todo"]["pane_id"], "w-1002");
  ASSERT_EQ(call("w-1001", "POST", "/api/todo/add", R"({"title":"for 3","pane_id":"w-1003"})").status, 200);
  EXPECT_EQ(json(call("w-1002", "POST", "/api/todo/add", R"({"title":"x","pane_id":"w-1003"})")),
            detail("only master pane can create todos for other workers"));
  EXPECT_EQ(call("w-1002", "POST", "/api/todo/add", R"({"title":"mine","pane_id":"w-1002"})").status, 200);
  // A worker sees only its own, whatever it asks for.
  Json own = json(call("w-1002", "GET", "/api/todo/list?all_agents=true&pane_id=w-1003"));
  ASSERT_EQ(own["todos"].size(), 2u);
  for (const auto& item : own["todos"]) EXPECT_EQ(item["pane_id"], "w-1002");
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/list?pane_id=w-1002"))["todos"].size(), 2u);
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/list?pane_id=w-1002&all_agents=TRUE"))["todos"].size(), 4u);
  EXPECT_EQ(json(call("w-1002", "PATCH", "/api/todo/3", R"({"status":"done"})")), detail("todo belongs to another worker"));
  EXPECT_EQ(json(call("w-1002", "PATCH", "/api/todo/2", R"({"assignee":"w-1003"})")), detail("only master pane can reassign todos"));
  EXPECT_EQ(json(call("w-1002", "DELETE", "/api/todo/3")), detail("todo belongs to another worker"));
}

TEST_F(TodoRoutes, ATokenBoundToAPaneActsAsThatPaneOnly) {
  auto paneToken = issuePaneAgentToken("w-1002:main.0");
  ASSERT_TRUE(paneToken.has_value());
  auto spoof = call("w-1001", "GET", "/api/todo/list", "", *paneToken);
  EXPECT_EQ(spoof.status, 403);
  EXPECT_EQ(json(spoof), detail("X-Agent-Show-Id does not match token"));
  EXPECT_EQ(call("w-1002", "GET", "/api/todo/list", "", *paneToken).status, 200);
}

TEST_F(TodoRoutes, ReferencesStatusesAndRefusals) {
  writeTodos("todos:\n  - id: \"10\"\n    title: a\n    status: todo\n  - id: \"11\"\n    title: b\n    status: todo\n");
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/1", R"({"status":"done"})")), detail("ambiguous id \"1\" matches 2 todos"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/2", R"({"status":"done"})")), detail("todo not found: 2"));
  auto done = call("w-1001", "PATCH", "/api/todo/10", R"({"status":" Done "})");
  EXPECT_EQ(json(done)["todo"]["status"], "done");
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/10", R"({"status":"doing"})")), detail("invalid status: doing"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/10", R"({"status":null})")), detail("no fields to update"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/10", R"({"title":"  "})")), detail("title cannot be empty"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/10", R"({"assignee":" "})")), detail("assignee cannot be empty"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/10", "[")), detail("invalid json"));
  EXPECT_EQ(json(call("w-1001", "PATCH", "/api/todo/a/b", "{}")), detail("invalid todo id"));
  EXPECT_EQ(call("w-1001", "GET", "/api/todo/10").status, 405);
  EXPECT_EQ(json(call("w-1001", "POST", "/api/todo/add", R"({"title":5})")), detail("invalid json"));
  EXPECT_EQ(json(call("w-1001", "POST", "/api/todo/add", R"({"title":"  "})")), detail("title required"));
  EXPECT_EQ(json(call("w-1001", "DELETE", "/api/todo/10")), Json::parse(R"({"id":"10","ok":true})"));
  // The highest id deleted is given again.
  EXPECT_EQ(json(call("w-1001", "POST", "/api/todo/add", R"({"title":"n"})"))["todo"]["id"], "12");
}

TEST_F(TodoRoutes, LoadRepairsIdsStatusesAndTimes) {
  writeTodos(
      "todos:\n"
      "  - {id: \"3\", title: t3, status: done, updated_at: 2025-01-01T10:00:00Z}\n"
      "  - {id: \"7\", title: \"at 2025-01-02 03:04:05\", status: doing, updated_at: 2025-01-01 09:00:00Z}\n"
      "  - {id: abc, title: tabc, status: todo, created_at: 2025-01-01T10:00:00Z, updated_at: 2025-01-01T11:00:00Z}\n"
      "  - {id: \"\", title: tempty, status: blocked, created_at: 2025-01-02 03:04:05+08:00}\n");
  Json list = json(call("w-1001", "GET", "/api/todo/list"));
  std::vector<std::string> order;
  for (const auto& t : list["todos"]) order.push_back(t["id"]);
  // Invalid ids are numbered from 8 by creation time (abc 10:00Z before the +08:00 one at 19:04Z);
  // then todo 11:00, todo 09:00, done, blocked.
  EXPECT_EQ(order, (std::vector<std::string>{"8", "7", "3", "9"}));
  EXPECT_EQ(list["todos"][1]["status"], "todo");
  EXPECT_EQ(list["todos"][1]["title"], "at 2025-01-02 03:04:05");  // titles are not rewritten
  EXPECT_EQ(list["todos"][3]["created_at"], "2025-01-02T03:04:05+08:00");
  std::string text = fileText();
  EXPECT_EQ(text.find("doing"), std::string::npos) << text;
  EXPECT_NE(text.find("\"8\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"9\""), std::string::npos) << text;
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/counts")), Json::parse(R"({"all":4,"todo":2,"test":0,"done":1,"dropped":0})"));
}

TEST_F(TodoRoutes, NoMasterWorkspace) {
  ASSERT_TRUE(db()->run("UPDATE agent_config SET workspace = '' WHERE pane_id = 'w-1001:main.0'").has_value());
  EXPECT_EQ(json(call("w-1001", "GET", "/api/todo/list")), detail("master workspace (w-1001) not configured"));
}

TEST(TodoIDs, NextAndResolve) {
  std::vector<Todo> todos = {{.ID = "1"}, {.ID = "10"}, {.ID = "11"}, {.ID = "007"}};
  EXPECT_EQ(nextTodoID(todos), "12");
  EXPECT_EQ(nextTodoID({}), "1");
  EXPECT_EQ(*resolveTodoID(todos, " 1 "), 0u);
  EXPECT_EQ(resolveTodoID(todos, "").error().message, "id required");
  EXPECT_EQ(*resolveTodoID(todos, "00"), 3u);
}

}  // namespace
}  // namespace zanu
