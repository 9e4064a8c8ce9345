#include "queue/queue_routes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/db.h"
#include "support/temp_home.h"
#include "support/route_server.h"

namespace zanu {
namespace {

class QueueRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_.emplace(registerQueueRoutes);
  }

  test::TestResponse call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return server_->call(method, target, body);
  }

  static Json replyOf(const test::TestResponse& resp) {
    return parseJSON(resp.body).value_or(Json("not json: " + resp.body));
  }

  // The stored row: pane_id, target_pane_id, workflow_id, status, type, step_kind, priority.
  static std::optional<SqlRow> row(int64_t id) {
    auto r = db()->queryRow(
        "SELECT pane_id, target_pane_id, workflow_id, status, type, step_kind, priority, "
        "parent_id, target_machine_id, message FROM agent_queue WHERE id=?",
        {id});
    return r ? *r : std::nullopt;
  }

  test::TempHome home_;
  std::optional<test::RouteServer> server_;
};

TEST_F(QueueRoutesTest, PushStoresTheTrimmedDestinationInBothForms) {
  struct Case {
    std::string body;
    std::string replyPane, pane, target;
    std::optional<int64_t> workflow;
  };
  const std::vector<Case> cases = {
      {R"({"pane_id":" ","target_pane_id":"w-1003","message":"m","workflow_id":"7"})", "w-1003",
       "w-1003:main.0", "w-1003", 7},
      // "pane_id" wins; the other destination is stored nowhere.
      {R"({"pane_id":"w-1002","target_pane_id":"w-1003","message":"m"})", "w-1002",
       "w-1002:main.0", "w-1002", std::nullopt},
      {R"({"pane_id":" w-1004 ","message":"m","workflow_id":7})", "w-1004", "w-1004:main.0",
       "w-1004", 7},
      {R"({"pane_id":"w-1005:main.0","message":"m","workflow_id":0})", "w-1005",
       "w-1005:main.0", "w-1005", std::nullopt},
      {R"({"pane_id":"w-1005","message":"m","workflow_id":"x"})", "w-1005", "w-1005:main.0",
       "w-1005", std::nullopt},
      // A field of the wrong type is skipped.
      {R"({"pane_id":7,"target_pane_id":"w-1006","message":"m"})", "w-1006", "w-1006:main.0",
       "w-1006", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resp = call("POST", "/api/queue", c.body);
    ASSERT_EQ(resp.status, 200) << c.body << " " << resp.body;
    Json reply = replyOf(resp);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["pane_id"], c.replyPane) << c.body;
    ASSERT_TRUE(reply["id"].is_number_integer()) << resp.body;
    auto r = row(reply["id"].get<int64_t>());
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->text(0), c.pane) << c.body;
    EXPECT_EQ(r->text(1), c.target) << c.body;
    EXPECT_EQ(r->isNull(2), !c.workflow) << c.body;
    if (c.workflow) {
      EXPECT_EQ(r->integer(2), *c.workflow) << c.body;
    }
    EXPECT_EQ(r->text(3), "pending");
    EXPECT_EQ(r->text(4), "message");
    EXPECT_EQ(r->text(5), "message");  // the step kind follows the type
  }
  EXPECT_EQ(call("POST", "/api/queue", R"({"pane_id":"w-1002","message":"m"})").body,
            R"({"success":true,"id":7,"pane_id":"w-1002"})" "\n");
}

TEST_F(QueueRoutesTest, PushKeepsTheOptionalColumns) {
  auto resp = call("POST", "/api/queue/push",
                   R"({"pane_id":"w-1002","message":" ","type":"command","priority":5,)"
                   R"("parent_id":3.9,"target_machine_id":"2"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto r = row(replyOf(resp)["id"].get<int64_t>());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(9), " ");  // white space is a message
  EXPECT_EQ(r->text(4), "command");
  EXPECT_EQ(r->text(5), "command");
  EXPECT_EQ(r->integer(6), 5);
  EXPECT_EQ(r->integer(7), 3);
  EXPECT_EQ(r->integer(8), 2);
}

TEST_F(QueueRoutesTest, PushRefusals) {
  for (const std::string body :
       {R"({"pane_id":"w-1002","message":""})", R"({"pane_id":"  ","message":"m"})",
        R"({"message":"m"})", "not json", ""}) {
    auto resp = call("POST", "/api/workers/queue", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(resp.body, R"({"detail":"pane_id and message required"})" "\n") << body;
  }
  auto n = db()->queryRow("SELECT COUNT(*) FROM agent_queue");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->integer(0), 0);

  // A store that refuses the insert: 500 with its own text.
  ASSERT_TRUE(db()->run("CREATE TRIGGER no_push BEFORE INSERT ON agent_queue "
                        "BEGIN SELECT RAISE(ABORT, 'queue is closed'); END"));
  auto resp = call("POST", "/api/queue", R"({"pane_id":"w-1002","message":"m"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("queue is closed"), std::string::npos) << resp.body;
}

TEST_F(QueueRoutesTest, ItemRoutes) {
  ASSERT_EQ(call("POST", "/api/queue", R"({"pane_id":"w-1003","message":"m"})").status, 200);
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/queue/abc", "", 400, R"({"detail":"invalid id"})"},
      {"DELETE", "/api/queue/1/", "", 400, R"({"detail":"invalid id"})"},
      {"PATCH", "/api/workers/queue/", "{}", 400, R"({"detail":"invalid id"})"},
      {"GET", "/api/queue/1", "", 405, R"({"detail":"method not allowed"})"},
      {"PUT", "/api/queue", "", 405, R"({"detail":"method not allowed"})"},
      {"DELETE", "/api/workers/queue", "", 405, R"({"detail":"method not allowed"})"},
      {"PATCH", "/api/queue/1", R"({"id":9})", 400, R"({"detail":"no fields to update"})"},
      {"PATCH", "/api/queue/1", R"({"x":1,"nope":"y"})", 400,
       R"({"detail":"no fields to update"})"},
      {"PATCH", "/api/queue/1", "not json", 400, R"({"detail":"no fields to update"})"},
      {"PATCH", "/api/queue/1", R"({"id":9,"status":"queued"})", 200,
       R"({"id":1,"success":true})"},
      {"PATCH", "/api/queue/77", R"({"status":"queued"})", 200, R"({"id":77,"success":true})"},
      {"DELETE", "/api/queue/999", "", 200, R"({"id":999,"success":true})"},
  };
  for (const auto& c : cases) {
    auto resp = call(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(resp.body, c.reply + "\n") << c.method << " " << c.target << " " << c.body;
  }
  auto r = row(1);
  ASSERT_TRUE(r);  // still row 1: "id" is never set
  EXPECT_EQ(r->text(3), "queued");
  EXPECT_FALSE(row(9));
}

TEST_F(QueueRoutesTest, UpdateBindsTheValuesAsTheyCame) {
  ASSERT_EQ(call("POST", "/api/queue", R"({"pane_id":"w-1003","message":"m"})").status, 200);
  auto resp = call("PATCH", "/api/workers/queue/1",
                   R"({"title":"it's \"x\"; DROP TABLE agent_queue","priority":4,)"
                   R"("result_payload":{"ok":true},"completed_at":null,"unknown":1})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto r = db()->queryRow(
      "SELECT title, priority, typeof(priority), result_payload, completed_at FROM agent_queue "
      "WHERE id=1");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->text(0), "it's \"x\"; DROP TABLE agent_queue");
  EXPECT_EQ((*r)->integer(1), 4);
  EXPECT_EQ((*r)->text(2), "integer");
  EXPECT_EQ((*r)->text(3), R"({"ok":true})");
  EXPECT_TRUE((*r)->isNull(4));

  // A store failure in the update is reported; one in the delete is not.
  ASSERT_TRUE(db()->run("CREATE TRIGGER no_change BEFORE UPDATE ON agent_queue "
                        "BEGIN SELECT RAISE(ABORT, 'rows are frozen'); END"));
  ASSERT_TRUE(db()->run("CREATE TRIGGER no_delete BEFORE DELETE ON agent_queue "
                        "BEGIN SELECT RAISE(ABORT, 'rows are kept'); END"));
  resp = call("PATCH", "/api/queue/1", R"({"status":"sent"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("rows are frozen"), std::string::npos) << resp.body;
  resp = call("DELETE", "/api/queue/1");
  EXPECT_EQ(resp.body, R"({"id":1,"success":true})" "\n");
  EXPECT_TRUE(row(1));
}

TEST_F(QueueRoutesTest, ListFiltersByPaneStatusAndWorkflow) {
  for (const std::string body : {R"({"pane_id":"w-1003","message":"a","workflow_id":4})",
                                 R"({"pane_id":"w-1003","message":"b"})",
                                 R"({"pane_id":"w-1002","message":"c"})"}) {
    ASSERT_EQ(call("POST", "/api/queue", body).status, 200);
  }
  ASSERT_EQ(call("PATCH", "/api/queue/2", R"({"status":"sent"})").status, 200);
  struct Case {
    std::string target;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"/api/queue/list?pane=w-1003", {"b", "a"}},  // no workflow first
      {"/api/queue/list?pane=w-1003:main.0&status=pending", {"a"}},
      {"/api/queue?workflow_id=4", {"a"}},
      {"/api/workers/queue?pane=w-1002", {"c"}},
      {"/api/queue/list?pane=w-1009", {}},
  };
  for (const auto& c : cases) {
    auto resp = call("GET", c.target);
    ASSERT_EQ(resp.status, 200) << c.target;
    Json reply = replyOf(resp);
    ASSERT_TRUE(reply["queue"].is_array()) << resp.body;
    std::vector<std::string> got;
    for (const auto& item : reply["queue"]) {
      got.push_back(item["message"].get<std::string>());
      EXPECT_EQ(item["pane_id"], item["target_pane_id"]) << resp.body;  // the short form
    }
    EXPECT_EQ(got, c.messages) << c.target;
  }
}

}  // namespace
}  // namespace zanu
