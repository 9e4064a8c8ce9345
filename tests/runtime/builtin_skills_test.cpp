// The built-in workflow skills: the fixed table and the rows a run queues.
#include "runtime/builtin_skills.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "runtime/runtime_routes.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class SkillRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerRuntimeRoutes);
  }
  Json call(const std::string& method, const std::string& target, const std::string& body, int wantStatus) {
    auto resp = server_->call(method, target, body);
    EXPECT_EQ(resp.status, wantStatus) << method << " " << target << " " << body << ": " << resp.body;
    return parseJSON(resp.body).value_or(Json("<not json: " + resp.body + ">"));
  }
  Json run(const Json& body, int status = 200) { return call("POST", "/api/skills/run", toJSON(body), status); }
  std::vector<SqlRow> queue() {
    return db()->query(
                   "SELECT pane_id, target_pane_id, step_kind, title, target_machine_id, message, type, status, "
                   "workflow_id, step_index, created_by FROM agent_queue ORDER BY id")
        .value();
  }
  int64_t count(const std::string& table) { return db()->queryRow("SELECT COUNT(*) FROM " + table).value()->integer(0); }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(SkillRoutes, TheTable) {
  Json skills = call("GET", "/api/skills", "", 200)["skills"];
  ASSERT_EQ(skills.size(), 6u);
  std::vector<std::string> ids;
  for (const Json& s : skills) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"review", "qa", "ship", "investigate", "office-hours", "document-release"}));
  // Keys in record order; the optional two only where they hold something.
  EXPECT_EQ(toJSON(skills[0]),
            R"({"id":"review","label":"代码审查","description":"创建 review step","icon":"🔍","mode":"create_step",)"
            R"("default_target":"bound_worker","template":"Use the /review skill from gstack to do a pre-landing )"
            R"(code review on the current branch","step_kind":"review"})");
  const Json& ship = skills[2];
  EXPECT_FALSE(ship.contains("step_kind"));
  ASSERT_EQ(ship["workflow_steps"].size(), 3u);
  EXPECT_EQ(toJSON(ship["workflow_steps"][2]),
            R"({"title":"Ship","step_kind":"ship","type":"message","template":"Use the /ship skill from gstack to )"
            R"(run tests, review, and create a PR"})");
  EXPECT_FALSE(skills[4].contains("step_kind"));
  for (size_t i : {0, 1, 3, 4, 5}) EXPECT_FALSE(skills[i].contains("workflow_steps")) << i;
  EXPECT_EQ(skills[3]["default_target"], "current_pane");
  EXPECT_EQ(call("POST", "/api/skills", "", 405), (Json{{"detail", "method not allowed"}}));
  // Every call gets its own copy.
  auto copy = builtinSkills();
  copy[0].label = "changed";
  EXPECT_EQ(builtinSkills()[0].label, "代码审查");
}

TEST_F(SkillRoutes, RunAStep) {
  Json reply = run(Json{{"skill_id", "review"}, {"target_pane_id", "w-5002"}, {"created_by", "me"}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["mode"], "create_step");
  EXPECT_EQ(reply["step"]["pane_id"], "w-5002");
  EXPECT_EQ(reply["step"]["step_kind"], "review");
  EXPECT_EQ(reply["request"],
            (Json{{"created_by", "me"}, {"message", "Use the /review skill from gstack to do a pre-landing code review on the current branch"},
                  {"pane_id", "w-5002"}, {"step_kind", "review"}, {"target_machine_id", 0}, {"target_pane_id", "w-5002"},
                  {"title", "代码审查"}, {"type", "message"}}));
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "w-5002:main.0");
  EXPECT_EQ(rows[0].text(1), "w-5002");
  EXPECT_EQ(rows[0].text(2), "review");
  EXPECT_EQ(rows[0].text(3), "代码审查");
  EXPECT_TRUE(rows[0].isNull(4));
  EXPECT_EQ(rows[0].text(6), "message");
  EXPECT_EQ(rows[0].text(7), "pending");
  EXPECT_EQ(rows[0].text(10), "me");

  // A direct prompt for the current pane, with a machine and a title of its own.
  Json direct = run(Json{{"skill_id", "office-hours"}, {"target_pane_id", "  "}, {"current_pane_id", "w-5003"},
                         {"target_machine_id", 3}, {"title", "Chat"}});
  EXPECT_EQ(direct["mode"], "direct_prompt");
  EXPECT_FALSE(direct.contains("request"));
  rows = queue();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text(0), "w-5003:main.0");
  EXPECT_EQ(rows[1].text(2), "message");
  EXPECT_EQ(rows[1].text(3), "Chat");
  EXPECT_EQ(rows[1].integer(4), 3);
  EXPECT_EQ(direct["step"]["target_machine_id"], 3);
}

TEST_F(SkillRoutes, RunAWorkflow) {
  Json reply = run(Json{{"skill_id", "ship"}, {"target_pane_id", "w-5002"}, {"title", "Release"}, {"target_machine_id", 3}});
  EXPECT_EQ(reply["mode"], "create_workflow");
  ASSERT_EQ(reply["steps"].size(), 3u);
  const int64_t wf = reply["workflow_id"];
  auto workflow = db()->queryRow("SELECT title, description, status, created_at FROM workflows WHERE id=?", {wf}).value();
  ASSERT_TRUE(workflow.has_value());
  EXPECT_EQ(workflow->text(0), "Release");
  EXPECT_EQ(workflow->text(1), "创建 review → qa → ship workflow");
  EXPECT_EQ(workflow->text(2), "pending");
  EXPECT_EQ(workflow->text(3).size(), 19u);  // the store's own "YYYY-MM-DD HH:MM:SS"
  auto rows = queue();
  ASSERT_EQ(rows.size(), 3u);
  const char* titles[] = {"Review", "QA", "Ship"};
  const char* kinds[] = {"review", "qa", "ship"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].text(3), titles[i]);
    EXPECT_EQ(rows[i].text(2), kinds[i]);
    EXPECT_EQ(rows[i].integer(8), wf);
    EXPECT_EQ(rows[i].integer(9), i + 1);
    EXPECT_EQ(rows[i].integer(4), 3);
    EXPECT_EQ(rows[i].text(6), "message");
    EXPECT_EQ(rows[i].text(7), "pending");
    EXPECT_EQ(reply["steps"][i]["title"], titles[i]);
  }
}

TEST_F(SkillRoutes, AFailingStepLeavesNoWorkflow) {
  // A store that refuses the third step's row.
  ASSERT_TRUE(db()->run("CREATE TRIGGER refuse_ship BEFORE INSERT ON agent_queue WHEN NEW.step_kind = 'ship' "
                        "BEGIN SELECT RAISE(ABORT, 'ship steps refused'); END")
                  .has_value());
  Json reply = run(Json{{"skill_id", "ship"}, {"target_pane_id", "w-5002"}}, 500);
  ASSERT_TRUE(reply.contains("detail"));
  EXPECT_NE(reply["detail"].get<std::string>().find("ship steps refused"), std::string::npos) << reply;
  EXPECT_EQ(count("workflows"), 0);
  EXPECT_EQ(count("agent_queue"), 0);
}

TEST_F(SkillRoutes, RunRefusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"skill_id":"review","target_pane_id":"","current_pane_id":" "})", 400, "target_pane_id required"},
      {"POST", R"({"skill_id":"nope","target_pane_id":"w-1"})", 404, "skill not found"},
      {"POST", R"({"skill_id":"Review","target_pane_id":"w-1"})", 404, "skill not found"},
      {"POST", R"({"skill_id":"qa","target_pane_id":"w-1","target_machine_id":"3"})", 400,
       "json: cannot unmarshal string into field skillRunRequest.target_machine_id of type int64"},
      {"POST", "{", 400, ""},
      {"GET", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    Json reply = call(c.method, "/api/skills/run", c.body, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(reply, (Json{{"detail", c.detail}})) << c.body;
    }
  }
  EXPECT_EQ(count("agent_queue"), 0);
  EXPECT_EQ(count("workflows"), 0);
}

}  // namespace
}  // namespace zanu
