#include "workspace/runtime_artifacts.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(RuntimeArtifacts, SummaryArtifactOfATask) {
  struct Case {
    Json row;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Neither summary nor payload.
      {Json{{"id", 7}, {"result_summary", ""}, {"result_payload", nullptr}}, "[]"},
      {Json{{"id", 7}}, "[]"},
      // An empty stored payload (every fresh row's) is no result either.
      {Json{{"id", 7}, {"result_summary", ""}, {"result_payload", ""}, {"created_at", "c"}}, "[]"},
      // A summary with a blank payload: one artifact carrying the empty text.
      {Json{{"id", 7}, {"result_summary", "s"}, {"result_payload", ""}, {"created_at", "c"}},
       R"([{"artifact_id":"task-7-summary","created_at":"c","handoff_id":"","kind":"summary",)"
       R"("payload":"","summary":"s","task_id":7,"work_item_id":"","workspace_id":""}])"},
      // An empty object is a result.
      {Json{{"id", 7}, {"result_summary", ""}, {"result_payload", Json::object()}},
       R"([{"artifact_id":"task-7-summary","handoff_id":"","kind":"summary",)"
       R"("payload":{},"summary":"","task_id":7,"work_item_id":"","workspace_id":""}])"},
      {Json{{"id", 8}, {"artifact_id", "  "}, {"result_summary", "done"}, {"result_payload", nullptr},
            {"workspace_id", "ws"}, {"work_item_id", "wi"}, {"handoff_id", "ho"},
            {"completed_at", ""}, {"sent_at", "s"}, {"created_at", "c"}},
       R"([{"artifact_id":"task-8-summary","created_at":"s","handoff_id":"ho","kind":"summary",)"
       R"("payload":null,"summary":"done","task_id":8,"work_item_id":"wi","workspace_id":"ws"}])"},
      {Json{{"id", 9}, {"artifact_id", "ar-1"}, {"result_summary", "x"},
            {"result_payload", Json{{"n", 1}}}, {"completed_at", "d"}, {"created_at", "c"}},
       R"([{"artifact_id":"ar-1","created_at":"d","handoff_id":"","kind":"summary",)"
       R"("payload":{"n":1},"summary":"x","task_id":9,"work_item_id":"","workspace_id":""}])"},
      // No time at all: no "created_at".
      {Json{{"id", 10}, {"result_summary", "x"}},
       R"([{"artifact_id":"task-10-summary","handoff_id":"","kind":"summary","payload":null,)"
       R"("summary":"x","task_id":10,"work_item_id":"","workspace_id":""}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(runtimeArtifactsFromTask(c.row)), c.want) << toJSON(c.row);
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetRuntimeEventsForTests();
  }
  void TearDown() override { resetRuntimeEventsForTests(); }
  static void addTask(const std::string& pane, const std::string& summary,
                      const std::string& payload, const std::string& priority) {
    auto r = db()->exec(
        "INSERT INTO agent_queue (pane_id, message, result_summary, result_payload, priority) "
        "VALUES (?, 'm', ?, ?, ?)",
        {pane, summary, payload, priority});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  test::TempHome home_;
};

TEST_F(BootstrapTest, NoTasksGivesNothingAndAppendsNothing) {
  EXPECT_TRUE(bootstrapRuntimeEvents("w-1001").empty());
  EXPECT_TRUE(listRuntimeEvents("w-1001", "").empty());
}

TEST_F(BootstrapTest, FirstTaskWithAResultGivesItsArtifacts) {
  addTask("w-1001:main.0", "", "null", "9");         // no result: passed over
  addTask("w-1001:main.0", "first result", "", "5");  // the one used
  addTask("w-1001:main.0", "later result", "", "1");  // not looked at
  addTask("w-1002:main.0", "other pane", "", "9");
  auto events = bootstrapRuntimeEvents("w-1001:main.0");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "artifact_emitted");
  EXPECT_EQ(events[0].SessionID, "w-1001");
  EXPECT_EQ(getString(events[0].Payload, "summary"), "first result");
  auto logged = listRuntimeEvents("w-1001", "");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].EventID, events[0].EventID);
}

}  // namespace
}  // namespace zanu
