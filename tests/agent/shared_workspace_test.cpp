// The shared workspace's records, routes and runtime-task mirroring on real files.
#include "agent/shared_workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

class SharedWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
    dir_ = home_.stateRoot() + "/shared-workspace";
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  Json fileJSON(const std::string& rel) { return parseJSON(readFile(dir_ + "/" + rel).value_or("")).value_or(Json()); }
  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
  std::string dir_;
};

TEST_F(SharedWorkspace, WorkItemDefaultsAndFileForm) {
  EXPECT_EQ(server_->call("GET", "/api/shared-workspace/work-items").status, 500);  // nothing written yet
  auto r = server_->call("POST", "/api/shared-workspace/work-items", R"({"id":"w1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string text = readFile(dir_ + "/work-items/w1.json").value_or("");
  EXPECT_FALSE(text.ends_with("\n"));
  Json rec = parseJSON(text).value_or(Json());
  EXPECT_EQ(text, toJSONIndent(sortedKeys(rec), false));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"collaborators", "goal", "id", "inputIds", "kind", "outputIds", "owner", "status",
                                            "title", "updatedAt", "workspaceId"}));
  EXPECT_EQ(rec["workspaceId"], "workspace-zanu-virtual-employees");
  EXPECT_EQ(rec["title"], "Untitled Work Item");
  EXPECT_EQ(rec["goal"], "Untitled Work Item");
  EXPECT_EQ(rec["owner"], "w-10004");
  EXPECT_EQ(rec["status"], "todo");
  EXPECT_EQ(rec["kind"], "runtime");
  EXPECT_TRUE(rec["updatedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(rec["collaborators"], Json::array());

  EXPECT_EQ(json(server_->call("POST", "/api/shared-workspace/work-items", R"({"title":"T"})")), (Json{{"detail", "id required"}}));
  for (const char* bad : {R"({"id":"../x"})", R"({"id":"..\\..\\x"})", R"({"id":".."})"}) {
    EXPECT_EQ(server_->call("POST", "/api/shared-workspace/work-items", bad).status, 400) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/x.json"));
  EXPECT_FALSE(fs::exists(home_.stateRoot() + "/x.json"));

  // PATCH keeps stored keys, replaces a non-string status, creates a missing record.
  ASSERT_EQ(server_->call("PATCH", "/api/shared-workspace/work-items/w1", R"({"owner":"w-1003","collaborators":"x"})").status, 200);
  Json patched = json(server_->call("PATCH", "/api/shared-workspace/work-items/w1", R"({"status":5,"title":"T","goal":" "})"))["work_item"];
  EXPECT_EQ(patched["owner"], "w-1003");
  EXPECT_EQ(patched["status"], "todo");
  EXPECT_EQ(patched["goal"], "T");
  EXPECT_EQ(patched["collaborators"], "x");
  EXPECT_EQ(server_->call("PATCH", "/api/shared-workspace/work-items/new1", R"({})").status, 200);
  EXPECT_TRUE(fs::exists(dir_ + "/work-items/new1.json"));
  EXPECT_EQ(json(server_->call("PATCH", "/api/shared-workspace/work-items/", "{}")), (Json{{"detail", "id required"}}));

  // The listing skips non-objects and names each file.
  ASSERT_TRUE(writeFileAtomic(dir_ + "/work-items/arr.json", "[1]").has_value());
  ASSERT_TRUE(writeFileAtomic(dir_ + "/work-items/bad.json", "{").has_value());
  Json list = json(server_->call("GET", "/api/shared-workspace/work-items"))["work_items"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["__file"], "new1.json");
  EXPECT_EQ(json(server_->call("GET", "/api/shared-workspace/work-items/nope")), (Json{{"detail", "work item not found"}}));
  EXPECT_FALSE(json(server_->call("GET", "/api/shared-workspace/work-items/w1"))["work_item"].contains("__file"));

  // A record that is a symbolic link is not written through.
  fs::create_symlink(home_.home() + "/outside.json", dir_ + "/work-items/link.json");
  EXPECT_EQ(server_->call("POST", "/api/shared-workspace/work-items", R"({"id":"link"})").status, 400);
  EXPECT_FALSE(fs::exists(home_.home() + "/outside.json"));
  EXPECT_EQ(server_->call("DELETE", "/api/shared-workspace/work-items/w1").status, 405);
}

TEST_F(SharedWorkspace, HandoffsAndArtifacts) {
  EXPECT_EQ(json(server_->call("POST", "/api/shared-workspace/handoffs", R"({"to":"w-1"})")), (Json{{"detail", "id required"}}));
  EXPECT_FALSE(fs::exists(dir_ + "/handoffs"));
  Json h = json(server_->call("POST", "/api/shared-workspace/handoffs", R"({"id":"h1","createdAt":"2020-01-01T00:00:00Z"})"))["handoff"];
  EXPECT_EQ(h["to"], "w-10002");
  EXPECT_EQ(h["from"], "w-10004");
  Json p = json(server_->call("PATCH", "/api/shared-workspace/handoffs/h1", R"({"status":"done"})"))["handoff"];
  EXPECT_EQ(p["createdAt"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(p["status"], "done");

  auto a = server_->call("POST", "/api/shared-workspace/artifacts", R"({"id":"r1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  Json art = json(a)["artifact"];
  EXPECT_EQ(art["type"], "report");
  EXPECT_EQ(art["title"], "r1");
  EXPECT_EQ(art["producer"], "w-10004");
  EXPECT_EQ(art["status"], "final");
  EXPECT_EQ(readFile(dir_ + "/artifacts/r1.md").value_or(""), "# r1\n");
  EXPECT_EQ(json(server_->call("GET", "/api/shared-workspace/artifacts/r1")),
            (Json{{"artifact", {{"id", "r1"}, {"path", dir_ + "/artifacts/r1.md"}, {"content", "# r1\n"}}}}));
  EXPECT_EQ(json(server_->call("GET", "/api/shared-workspace/artifacts/r2")), (Json{{"detail", "artifact not found"}}));
  EXPECT_EQ(server_->call("GET", "/api/shared-workspace").status, 500);
  ASSERT_TRUE(writeFileAtomic(dir_ + "/workspace.json", R"({"name":"ws"})").has_value());
  EXPECT_EQ(json(server_->call("GET", "/api/shared-workspace")), (Json{{"workspace", {{"name", "ws"}}}}));
}

TEST_F(SharedWorkspace, RuntimeTasksAreMirrored) {
  ASSERT_TRUE(syncSharedWorkItem(Json{{"title", "x"}}).has_value());
  ASSERT_TRUE(syncSharedHandoff(Json{{"title", "x"}}).has_value());
  EXPECT_FALSE(fs::exists(dir_));
  Json task = {{"work_item_id", "wi1"}, {"handoff_id", "h1"}, {"title", "T"}, {"message", "M"}, {"created_by", "w-1001"}, {"status", "pending"}};
  ASSERT_TRUE(syncSharedWorkItem(task).has_value());
  Json wi = fileJSON("work-items/wi1.json");
  EXPECT_EQ(wi["goal"], "M");
  EXPECT_EQ(wi["owner"], "w-1001");
  EXPECT_EQ(wi["status"], "in_progress");
  wi["title"] = "edited";
  ASSERT_TRUE(writeSharedJSON("work-items/wi1.json", wi).has_value());
  struct Case {
    std::string status, want;
  };
  for (const auto& c : std::vector<Case>{{"completed", "done"}, {"failed", "blocked"}, {"cancelled", "blocked"}, {"running", "in_progress"}}) {
    task["status"] = c.status;
    ASSERT_TRUE(syncSharedWorkItem(task).has_value());
    EXPECT_EQ(fileJSON("work-items/wi1.json")["status"], c.want) << c.status;
  }
  EXPECT_EQ(fileJSON("work-items/wi1.json")["title"], "edited");

  task["artifact_id"] = "a1";
  ASSERT_TRUE(syncSharedHandoff(task).has_value());
  Json h = fileJSON("handoffs/h1.json");
  h["status"] = "accepted";
  h["artifactIds"] = Json::array({"old"});
  ASSERT_TRUE(writeSharedJSON("handoffs/h1.json", h).has_value());
  task["title"] = "T2";
  ASSERT_TRUE(syncSharedHandoff(task).has_value());
  h = fileJSON("handoffs/h1.json");
  EXPECT_EQ(h["status"], "pending");
  EXPECT_EQ(h["summary"], "T2");
  EXPECT_EQ(h["artifactIds"], Json::array({"a1"}));
  EXPECT_EQ(h["to"], "w-10002");
  EXPECT_FALSE(syncSharedWorkItem(Json{{"work_item_id", "../x"}}).has_value());
}

TEST(SharedArtifacts, MarkdownTable) {
  struct Case {
    Json map;
    std::string want;
  };
  std::vector<Case> cases = {
      {Json{{"artifact_id", "a1"}, {"summary", "S"}, {"payload", {{"k", 1}}}}, "# a1\n\nS\n\n## Payload\n\n```json\n{\n  \"k\": 1\n}\n```\n"},
      {Json{{"artifact_id", "a1"}, {"payload", nullptr}}, "# a1\n\n"},
      {Json{{"payload", ""}}, "# runtime-artifact\n\n## Payload\n\n```json\n\"\"\n```\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildArtifactMarkdown(c.map), c.want) << c.map;
}

}  // namespace
}  // namespace zanu
