// Reads kept between requests (pane rows, queued tasks, the settings row, global.json) must
// give way to the next change, whoever makes it.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "base/process.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/global_settings.h"
#include "core/pane_context.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class KeptReads : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, default_model) VALUES ('w-1:main.0', 1, 'm0')"));
  }

  // Runs one statement here or through the sqlite3 program.
  void sql(bool outside, const std::string& stmt) {
    if (outside) {
      auto r = runProcess({"sqlite3", home_.stateRoot() + "/db/data.db", stmt}, {.timeout = std::chrono::seconds(20)});
      ASSERT_TRUE(r.ok()) << r.error << r.err;
    } else {
      auto r = db()->exec(stmt);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  test::TempHome home_;
};

std::string defaultModel() {
  auto row = loadPaneRow("w-1:main.0");
  return row && *row ? (*row)->defaultModel : "(none)";
}

std::string newestTask() {
  auto t = newestQueueTaskForPane("w-1");
  if (!t) return "(error)";
  return *t ? (*t)->workItemID : "(none)";
}

std::string helperModel() { return helperModelSetting(); }

TEST_F(KeptReads, TheNextReadAfterACommitSeesIt) {
  struct Case {
    std::string name;
    std::function<std::string()> read;
    std::string before;
    std::vector<std::pair<std::string, std::string>> changes;  // statement, value read after it
  };
  const std::vector<Case> cases = {
      {"pane row",
       defaultModel,
       "m0",
       {{"UPDATE agent_config SET default_model='m1' WHERE pane_id='w-1:main.0'", "m1"},
        {"DELETE FROM agent_config WHERE pane_id='w-1:main.0'", "(none)"},
        {"INSERT INTO agent_config (pane_id, termd_port, default_model) VALUES ('w-1:main.0', 1, 'm2')", "m2"}}},
      {"newest queued task",
       newestTask,
       "(none)",
       {{"INSERT INTO agent_queue (pane_id, message, target_pane_id, work_item_id) VALUES ('w-1', 'go', 'w-1', 'wi-1')", "wi-1"},
        {"INSERT INTO agent_queue (pane_id, message, target_pane_id, work_item_id) VALUES ('w-1', 'go', 'w-1', 'wi-2')", "wi-2"},
        {"DELETE FROM agent_queue WHERE work_item_id='wi-2'", "wi-1"}}},
      {"settings row",
       helperModel,
       "",
       {{"INSERT INTO global_vars (key_name, value) VALUES ('global_settings', '{\"helper_model\":\"h1\"}')", "h1"},
        {"UPDATE global_vars SET value='{\"helper_model\":\"h2\"}' WHERE key_name='global_settings'", "h2"},
        {"UPDATE global_vars SET value='not json' WHERE key_name='global_settings'", ""}}},
  };
  for (bool outside : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (outside ? " (sqlite3 program)" : " (this process)"));
      ASSERT_EQ(c.read(), c.before);
      ASSERT_EQ(c.read(), c.before);  // kept: the same answer
      for (const auto& [stmt, want] : c.changes) {
        sql(outside, stmt);
        EXPECT_EQ(c.read(), want) << stmt;
        EXPECT_EQ(c.read(), want) << stmt;
      }
    }
    // Back to the start for the other writer.
    sql(false, "UPDATE agent_config SET default_model='m0' WHERE pane_id='w-1:main.0'");
    sql(false, "DELETE FROM agent_queue");
    sql(false, "DELETE FROM global_vars WHERE key_name='global_settings'");
  }
}

TEST_F(KeptReads, AReadFailureIsNeverKept) {
  sql(false, "INSERT INTO agent_queue (pane_id, message, target_pane_id, work_item_id) VALUES ('w-1', 'go', 'w-1', 'wi-1')");
  ASSERT_EQ(newestTask(), "wi-1");
  sql(true, "ALTER TABLE agent_queue RENAME TO agent_queue_moved");
  EXPECT_EQ(newestTask(), "(error)");
  sql(true, "ALTER TABLE agent_queue_moved RENAME TO agent_queue");
  EXPECT_EQ(newestTask(), "wi-1");
}

// One request sees one global.json: inside the scope a change by another writer waits for the
// next request, a write through this module on the same thread is seen at once.
TEST_F(KeptReads, GlobalJSONReadScope) {
  const std::string path = statePaths().globalJSONPath;
  auto value = [&] {
    auto r = readGlobalJSONConfigShared(path);
    return *r ? (*r)->value("v", "") : std::string("(error)");
  };
  auto byHand = [&](const std::string& v) {
    ASSERT_TRUE(writeFileAtomic(path, "{\"v\":\"" + v + "\"}", 0600).has_value());
  };
  byHand("a");
  EXPECT_EQ(value(), "a");
  {
    GlobalJSONReadScope request;
    EXPECT_EQ(value(), "a");
    byHand("b");
    EXPECT_EQ(value(), "a");
    {
      GlobalJSONReadScope inner;  // nested: still the outer request's read
      EXPECT_EQ(value(), "a");
    }
    EXPECT_EQ(value(), "a");
    ASSERT_TRUE(writeGlobalJSONConfig(Json{{"v", "c"}}).has_value());
    EXPECT_EQ(value(), "c");
  }
  byHand("d");
  EXPECT_EQ(value(), "d");  // the next request reads again
}

}  // namespace
}  // namespace zanu
