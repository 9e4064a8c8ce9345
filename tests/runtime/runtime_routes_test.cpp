// The runtime interface through its real wrappers: instances, session events, tasks and
// artifacts over a real SQLite file and the shared workspace folder.
#include "runtime/runtime_routes.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "hub/runtime_events.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class RuntimeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetRuntimeEventsForTests();
    server_ = std::make_unique<test::RouteServer>(registerRuntimeRoutes);
  }
  void TearDown() override { resetRuntimeEventsForTests(); }

  Json call(const std::string& method, const std::string& target, const std::string& body, int wantStatus) {
    auto resp = server_->call(method, target, body);
    EXPECT_EQ(resp.status, wantStatus) << method << " " << target << " " << body << ": " << resp.body;
    return parseJSON(resp.body).value_or(Json("<not json: " + resp.body + ">"));
  }
  static Json detail(const std::string& text) { return Json{{"detail", text}}; }
  int64_t createTask(const Json& body) { return call("POST", "/api/runtime/tasks", toJSON(body), 200)["task"]["id"].get<int64_t>(); }
  std::optional<SqlRow> row(int64_t id) {
    return db()->queryRow(
                   "SELECT pane_id, target_pane_id, step_kind, workflow_id, target_machine_id, status, "
                   "result_payload, workspace_id, work_item_id, handoff_id, artifact_id FROM agent_queue WHERE id=?",
                   {id})
        .value();
  }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(RuntimeRoutes, CreateTask) {
  Json reply = call("POST", "/api/runtime/tasks",
                    R"({"target_session_id":"w-5002","payload":{"message":"do x"}})", 200);
  EXPECT_EQ(reply["success"], true);
  const Json& t = reply["task"];
  EXPECT_EQ(t["kind"], "task");
  EXPECT_EQ(t["step_kind"], "task");
  EXPECT_EQ(t["type"], "message");
  EXPECT_EQ(t["status"], "pending");
  EXPECT_EQ(t["pane_id"], "w-5002");
  EXPECT_EQ(t["session_id"], "w-5002");
  EXPECT_EQ(t["target_session_id"], "w-5002");
  EXPECT_EQ(t["message"], "do x");
  EXPECT_EQ(t["artifact_count"], 0);
  EXPECT_EQ(t["task_id"], t["id"]);
  ASSERT_TRUE(t.contains("target_instance_id"));
  EXPECT_TRUE(t["target_instance_id"].is_null());
  EXPECT_FALSE(t.contains("workflow_id"));
  auto stored = row(t["id"].get<int64_t>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->text(0), "w-5002:main.0");
  EXPECT_EQ(stored->text(1), "w-5002");
  EXPECT_TRUE(stored->isNull(3));
  EXPECT_TRUE(stored->isNull(4));

  // Number-like ids: a decimal text or a number is stored; 0 and other texts are NULL.
  struct Case {
    Json workflow;
    std::optional<int64_t> stored;
  };
  const std::vector<Case> cases = {{"7", 7}, {7, 7}, {7.9, 7}, {"x", std::nullopt}, {0, std::nullopt}, {"0", std::nullopt}};
  for (const auto& c : cases) {
    Json body{{"target_session_id", "w-5003"}, {"payload", {{"message", "m"}}}, {"workflow_id", c.workflow},
              {"target_instance_id", c.workflow}, {"kind", "review"}, {"title", "T"}};
    Json task = call("POST", "/api/runtime/tasks", toJSON(body), 200)["task"];
    EXPECT_EQ(task["kind"], "review");
    EXPECT_EQ(task["title"], "T");
    if (c.stored) {
      EXPECT_EQ(task["workflow_id"], *c.stored) << toJSON(c.workflow);
      EXPECT_EQ(task["target_instance_id"], *c.stored) << toJSON(c.workflow);
    } else {
      EXPECT_FALSE(task.contains("workflow_id")) << toJSON(c.workflow);
      EXPECT_TRUE(task["target_instance_id"].is_null()) << toJSON(c.workflow);
    }
  }

  const std::string need = "target_session_id and payload.message required";
  for (const char* body : {R"({"target_session_id":"w-1"})", R"({"payload":{"message":"m"}})",
                           R"({"target_session_id":"w-1","payload":{"message":""}})", "{}"}) {
    EXPECT_EQ(call("POST", "/api/runtime/tasks", body, 400), detail(need)) << body;
  }
  EXPECT_EQ(call("POST", "/api/runtime/tasks", "", 400), detail("EOF"));
  EXPECT_EQ(call("POST", "/api/runtime/tasks", R"({"target_session_id":5})", 400),
            detail("json: cannot unmarshal number into field runtimeTaskRequest.target_session_id of type string"));
  EXPECT_EQ(call("PUT", "/api/runtime/tasks", "", 405), detail("method not allowed"));

  // The listing filters by pane in any form, and shows task views.
  Json listed = call("GET", "/api/runtime/tasks?pane=w-5002:main.0", "", 200);
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["session_id"], "w-5002");
  EXPECT_EQ(call("GET", "/api/runtime/tasks?pane=w-404", "", 200), (Json{{"tasks", Json::array()}}));
}

TEST_F(RuntimeRoutes, CreatedTaskIsMirroredIntoTheSharedWorkspace) {
  createTask(Json{{"target_session_id", "w-5002"}, {"payload", {{"message", "ship it"}}}, {"work_item_id", "wi-1"},
                  {"handoff_id", "ho-1"}, {"created_by", "w-9"}});
  const std::string dir = statePaths().sharedWorkspaceDir;
  auto item = parseJSON(readFile(dir + "/work-items/wi-1.json").value_or(""));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)["goal"], "ship it");
  EXPECT_EQ((*item)["status"], "in_progress");
  EXPECT_EQ((*item)["owner"], "w-9");
  auto handoff = parseJSON(readFile(dir + "/handoffs/ho-1.json").value_or(""));
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ((*handoff)["workItemId"], "wi-1");
}

TEST_F(RuntimeRoutes, Artifacts) {
  int64_t id = createTask(Json{{"target_session_id", "w-5002"}, {"payload", {{"message", "m"}}}, {"workspace_id", "ws-0"}});
  const std::string n = std::to_string(id);
  // No result yet: no artifact.
  EXPECT_EQ(call("GET", "/api/runtime/artifacts?task_id=" + n, "", 200), (Json{{"artifacts", Json::array()}}));

  Json posted = call("POST", "/api/runtime/artifacts", toJSON(Json{{"task_id", id}}), 200);
  EXPECT_EQ(posted["success"], true);
  const Json& a = posted["artifact"];
  EXPECT_EQ(a["artifact_id"], "task-" + n + "-summary");
  EXPECT_EQ(a["kind"], "summary");
  EXPECT_EQ(a["payload"], Json::object());
  EXPECT_EQ(a["summary"], "");
  EXPECT_EQ(a["task_id"], id);
  auto stored = row(id);
  EXPECT_EQ(stored->text(5), "completed");
  EXPECT_EQ(stored->text(6), "{}");
  // The completion time is the artifact's time.
  Json task = call("GET", "/api/runtime/tasks/" + n, "", 200)["task"];
  EXPECT_EQ(a["created_at"], task["completed_at"]);
  EXPECT_EQ(task["artifact_count"], 1);

  Json again = call("POST", "/api/runtime/artifacts",
                    toJSON(Json{{"task_id", id}, {"kind", "report"}, {"summary", "done"}, {"artifact_id", "ar-9"},
                                {"payload", {{"files", 2}}}, {"workspace_id", "ws-new"}, {"work_item_id", "wi-2"}}),
                    200)["artifact"];
  EXPECT_EQ(again["kind"], "report");
  EXPECT_EQ(again["summary"], "done");
  EXPECT_EQ(again["artifact_id"], "ar-9");
  // The kind is not kept; an id set once stays, an empty one is filled.
  Json listed = call("GET", "/api/runtime/artifacts?task_id=" + n, "", 200)["artifacts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "summary");
  EXPECT_EQ(listed[0]["workspace_id"], "ws-0");
  EXPECT_EQ(listed[0]["work_item_id"], "wi-2");
  EXPECT_EQ(listed[0]["payload"]["files"], 2);
  // Mirrored as a Markdown file.
  std::string md = readFile(statePaths().sharedWorkspaceDir + "/artifacts/ar-9.md").value_or("");
  EXPECT_NE(md.find("# ar-9"), std::string::npos) << md;

  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {"GET", "/api/runtime/artifacts?task_id=abc", "", 400, "invalid task_id"},
      {"GET", "/api/runtime/artifacts", "", 400, "task_id required"},
      {"GET", "/api/runtime/artifacts?task_id=", "", 400, "task_id required"},
      {"GET", "/api/runtime/artifacts?task_id=99999", "", 404, "task not found"},
      {"POST", "/api/runtime/artifacts", R"({"task_id":99999,"artifact_id":"ghost"})", 404, "task not found"},
      {"POST", "/api/runtime/artifacts", R"({"summary":"x"})", 400, "task_id required"},
      {"POST", "/api/runtime/artifacts", R"({"task_id":"abc"})", 400, "invalid task_id"},
      {"DELETE", "/api/runtime/artifacts", "", 405, "method not allowed"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call(c.method, c.target, c.body, c.status), detail(c.detail)) << c.method << " " << c.target << " " << c.body;
  }
  // A post for a missing task mirrors nothing.
  EXPECT_FALSE(fileExists(statePaths().sharedWorkspaceDir + "/artifacts/ghost.md"));
}

TEST_F(RuntimeRoutes, TaskByID) {
  int64_t id = createTask(Json{{"target_session_id", "w-5002"}, {"payload", {{"message", "m"}}}});
  const std::string n = std::to_string(id);
  for (const char* method : {"GET", "PATCH", "DELETE", "POST"}) {
    EXPECT_EQ(call(method, "/api/runtime/tasks/abc", "", 400), detail("invalid id")) << method;
  }
  EXPECT_EQ(call("DELETE", "/api/runtime/tasks/" + n, "", 405), detail("method not allowed"));
  EXPECT_EQ(call("PATCH", "/api/runtime/tasks/" + n, R"({"status":"sent"})", 200), (Json{{"id", id}, {"success", true}}));
  EXPECT_EQ(call("GET", "/api/runtime/tasks/" + n + "/", "", 200)["task"]["status"], "sent");
  EXPECT_EQ(call("PATCH", "/api/runtime/tasks/99999", R"({"status":"sent"})", 404), detail("task not found"));
  EXPECT_EQ(call("GET", "/api/runtime/tasks/99999", "", 404), detail("task not found"));
  EXPECT_EQ(db()->queryRow("SELECT COUNT(*) FROM agent_queue").value()->integer(0), 1);
}

TEST_F(RuntimeRoutes, SessionEvents) {
  Json posted = call("POST", "/api/runtime/sessions/w-5002/events", R"({"type":"worker_idle","payload":{"n":1}})", 200);
  EXPECT_EQ(posted["success"], true);
  const Json& e = posted["event"];
  EXPECT_EQ(e["type"], "task_completed");
  EXPECT_EQ(e["session_id"], "w-5002");
  const std::string eventID = e["event_id"].get<std::string>();
  EXPECT_TRUE(eventID.starts_with("rt_evt_")) << eventID;

  // With and without "/events", one log.
  Json all = call("GET", "/api/runtime/sessions/w-5002", "", 200)["events"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["event_id"], eventID);
  EXPECT_EQ(call("GET", "/api/runtime/sessions/w-5002:main.0/events/", "", 200)["events"], all);
  EXPECT_EQ(call("GET", "/api/runtime/sessions/w-5002/events?since=" + eventID, "", 200), (Json{{"events", nullptr}}));

  // A null payload is none at all.
  Json bare = call("POST", "/api/runtime/sessions/w-5002", R"({"type":"note","payload":null})", 200)["event"];
  EXPECT_FALSE(bare.contains("payload"));

  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(call(method, "/api/runtime/sessions/", "", 400), detail("session id required")) << method;
  }
  EXPECT_EQ(call("POST", "/api/runtime/sessions/w-5002", "{}", 400), detail("type required"));
  EXPECT_EQ(call("DELETE", "/api/runtime/sessions/w-5002", "", 405), detail("method not allowed"));
}

TEST_F(RuntimeRoutes, FirstReadOfASessionStartsWithItsResults) {
  int64_t id = createTask(Json{{"target_session_id", "w-6000"}, {"payload", {{"message", "m"}}}});
  call("POST", "/api/runtime/artifacts", toJSON(Json{{"task_id", id}, {"summary", "built"}}), 200);
  Json events = call("GET", "/api/runtime/sessions/w-6000/events", "", 200)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "artifact_emitted");
  EXPECT_EQ(events[0]["payload"]["summary"], "built");
  // Bootstrapped once: the second read lists the same event.
  EXPECT_EQ(call("GET", "/api/runtime/sessions/w-6000/events", "", 200)["events"], events);
}

TEST_F(RuntimeRoutes, Instances) {
  Json reg = call("POST", "/api/runtime/instances/register",
                  R"({"instance_key":"k1","endpoint":"http://h:2","runtime_kind":"vm","token":"s","reported_region":"eu",)"
                  R"("capabilities":{"runtime_kind":"container","gpu":true}})",
                  200);
  EXPECT_EQ(reg["success"], true);
  const Json& inst = reg["instance"];
  EXPECT_EQ(inst["runtime_kind"], "vm");
  EXPECT_EQ(inst["capabilities"]["gpu"], true);
  EXPECT_EQ(inst["instance_key"], "k1");
  EXPECT_EQ(inst["instance_label"], "k1");
  EXPECT_EQ(inst["url"], "http://h:2");
  EXPECT_EQ(inst["status"], "offline");
  EXPECT_FALSE(inst.contains("token"));
  EXPECT_EQ(db()->queryRow("SELECT token FROM machines WHERE machine_key='k1'").value()->text(0), "s");

  // The endpoint stands in for a missing key.
  Json byURL = call("POST", "/api/runtime/instances/register", R"({"endpoint":"https://e:9"})", 200)["instance"];
  EXPECT_EQ(byURL["machine_key"], "https://e:9");
  EXPECT_EQ(byURL["runtime_kind"], "container");

  auto listed = server_->call("GET", "/api/runtime/instances");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(parseJSON(listed.body).value()["instances"].size(), 2u);
  EXPECT_EQ(listed.body.find("\"token\""), std::string::npos);

  EXPECT_EQ(call("POST", "/api/runtime/instances/register", "{}", 400), detail("instance_key and url required"));
  EXPECT_EQ(call("POST", "/api/runtime/instances/register", R"({"instance_id":"  "})", 400),
            detail("instance_key and url required"));
  EXPECT_EQ(call("POST", "/api/runtime/instances/register", R"({"instance_key":"k2","endpoint":"file:///x"})", 400),
            detail("url must be http or https"));
  EXPECT_EQ(call("GET", "/api/runtime/instances/register", "", 405), detail("method not allowed"));
  EXPECT_EQ(call("POST", "/api/runtime/instances", "", 405), detail("method not allowed"));
  EXPECT_EQ(db()->queryRow("SELECT COUNT(*) FROM machines").value()->integer(0), 2);
}

}  // namespace
}  // namespace zanu
