// Collaboration steps and workflows over real `agent_queue` and `workflows` rows.
#include "queue/collab_routes.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/db.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class CollabRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerCollabRoutes);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(CollabRoutes, StepCreateReadAndPatch) {
  auto r = server_->call("POST", "/api/collab/steps", R"({"target_pane_id":"w-1002","message":"m","priority":"5"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json step = json(r)["step"];
  EXPECT_EQ(json(r)["success"], true);
  EXPECT_EQ(step["pane_id"], "w-1002");
  EXPECT_EQ(step["type"], "message");
  EXPECT_EQ(step["step_kind"], "message");
  EXPECT_EQ(step["status"], "pending");
  EXPECT_EQ(step["priority"], 5);
  EXPECT_FALSE(step.contains("workflow_id"));
  int64_t id = step["id"];
  auto stored = db()->queryRow("SELECT pane_id, target_pane_id FROM agent_queue WHERE id = ?", {id});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->text(0), "w-1002:main.0");
  EXPECT_EQ((*stored)->text(1), "w-1002");

  Json cmd = json(server_->call("POST", "/api/collab/steps", R"({"pane_id":"w-1003","message":"x","type":"command","priority":5.7,"workflow_id":0})"))["step"];
  EXPECT_EQ(cmd["step_kind"], "command");
  EXPECT_EQ(cmd["priority"], 5);
  EXPECT_FALSE(cmd.contains("workflow_id"));
  EXPECT_EQ(json(server_->call("POST", "/api/collab/steps", R"({"target_pane_id":"w-1002"})")),
            (Json{{"detail", "target_pane_id and message required"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/collab/steps/abc")), (Json{{"detail", "invalid id"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/collab/steps/999999")), (Json{{"detail", "step not found"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/collab/steps/" + std::to_string(id)))["message"], "m");
  EXPECT_EQ(json(server_->call("PATCH", "/api/collab/steps/" + std::to_string(id), R"({"status":"done"})")),
            (Json{{"id", id}, {"success", true}}));
  // A key that names no column (an attempt to smuggle SQL in a key) changes nothing.
  EXPECT_EQ(json(server_->call("PATCH", "/api/collab/steps/" + std::to_string(id), R"({"message='x', status":"y"})")),
            (Json{{"detail", "no fields to update"}}));
  Json after = json(server_->call("GET", "/api/collab/steps/" + std::to_string(id)));
  EXPECT_EQ(after["status"], "done");
  EXPECT_EQ(after["message"], "m");
  EXPECT_EQ(json(server_->call("GET", "/api/collab/steps?pane=w-1002"))["steps"].size(), 1u);
  EXPECT_EQ(server_->call("DELETE", "/api/collab/steps").status, 405);
}

TEST_F(CollabRoutes, WorkflowsNumberTheirSteps) {
  auto r = server_->call("POST", "/api/collab/workflows",
                         R"({"title":"W","steps":[{"pane_id":"w-1002","message":"a"},{"pane_id":"w-1002"},{"pane_id":"w-1003","message":"c"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = json(r);
  ASSERT_EQ(body["steps"].size(), 2u);
  EXPECT_EQ(body["steps"][0]["step_index"], 1);
  EXPECT_EQ(body["steps"][1]["step_index"], 3);
  EXPECT_EQ(body["steps"][0]["title"], "W");
  int64_t wf = body["workflow_id"];
  Json got = json(server_->call("GET", "/api/collab/workflows/" + std::to_string(wf)));
  EXPECT_EQ(got["workflow"]["completed_at"], "");
  EXPECT_EQ(got["workflow"]["title"], "W");
  EXPECT_EQ(got["workflow"]["status"], "pending");
  // Local time with its offset.
  std::string created = got["workflow"]["created_at"];
  EXPECT_TRUE(created.size() == 20 || created.size() == 25) << created;
  EXPECT_EQ(got["steps"].size(), 2u);
  EXPECT_EQ(json(server_->call("POST", "/api/collab/workflows", R"({"steps":[]})")), (Json{{"detail", "title required"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/collab/workflows/")), (Json{{"detail", "workflow id required"}}));
  EXPECT_EQ(json(server_->call("GET", "/api/collab/workflows/424242")), (Json{{"detail", "workflow not found"}}));
}

}  // namespace
}  // namespace zanu
