#include "agent/queue_items.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class QueueItemsTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }

  // Inserts a row; columns given as name -> value (text, bound with column affinity).
  static int64_t addRow(const std::vector<std::pair<std::string, std::string>>& cols) {
    std::string names, marks;
    std::vector<std::string> values;
    for (const auto& [k, v] : cols) {
      names += (names.empty() ? "" : ",") + k;
      marks += marks.empty() ? "?" : ",?";
      values.push_back(v);
    }
    auto r = db()->exec("INSERT INTO agent_queue (" + names + ") VALUES (" + marks + ")", values);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    int64_t id = 0;
    (void)db()->withConn([&](SQLite::Database& c) { id = c.getLastInsertRowid(); });
    return id;
  }

  static std::vector<std::string> messages(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["message"]);
    return out;
  }

  test::TempHome home_;
};

TEST_F(QueueItemsTest, OrderAndFilters) {
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "wf2-step1"}, {"workflow_id", "2"}, {"step_index", "1"}});
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "wf1-step2"}, {"workflow_id", "1"}, {"step_index", "2"}});
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "wf1-step1-low"}, {"workflow_id", "1"}, {"step_index", "1"}, {"priority", "1"}});
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "wf1-step1-high"}, {"workflow_id", "1"}, {"step_index", "1"}, {"priority", "9"}});
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "single-b"}, {"status", "sent"}});
  addRow({{"pane_id", "w-1002:main.0"}, {"message", "single-a-first-by-priority"}, {"priority", "5"}});
  addRow({{"pane_id", "w-1003:main.0"}, {"message", "other pane"}});

  auto all = listQueueItems("w-1002", "", "");
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(messages(*all), (std::vector<std::string>{"single-a-first-by-priority", "single-b",
                                                      "wf1-step1-high", "wf1-step1-low",
                                                      "wf1-step2", "wf2-step1"}));
  struct Case {
    const char *pane, *status, *workflow;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"w-1002:main.0", "sent", "", {"single-b"}},
      {"w-1002", "", "1", {"wf1-step1-high", "wf1-step1-low", "wf1-step2"}},
      {"", "", "2", {"wf2-step1"}},
      {"w-1003", "", "", {"other pane"}},
      {"w-1009", "", "", {}},
  };
  for (const auto& c : cases) {
    auto rows = listQueueItems(c.pane, c.status, c.workflow);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->is_array());
    EXPECT_EQ(messages(*rows), c.want) << c.pane << "|" << c.status << "|" << c.workflow;
  }
  EXPECT_EQ(listQueueItems("", "", "")->size(), 7u);
}

TEST_F(QueueItemsTest, RowMapJoinsAndOptionalKeys) {
  ASSERT_TRUE(db()->exec("INSERT INTO machines (machine_key, label) VALUES ('k', 'Build box')"));
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, title) VALUES (?, 1, ?)",
                         {"w-1002:main.0", "Docs writer"}));
  int64_t full = addRow({{"pane_id", "w-1002:main.0"}, {"message", "m"}, {"type", "command"},
                         {"priority", "3"}, {"step_kind", "command"}, {"workflow_id", "4"},
                         {"parent_id", "2"}, {"step_index", "1"}, {"title", "T"},
                         {"result_summary", "done"}, {"result_payload", "[1]"},
                         {"target_machine_id", "1"}, {"target_pane_id", "w-1002"},
                         {"created_by", "lead"}, {"created_at", "2026-01-02 03:04:05"},
                         {"sent_at", "2026-01-02 03:05:00"}, {"workspace_id", "ws"},
                         {"work_item_id", "wi"}, {"artifact_id", "ar"}, {"handoff_id", "ho"},
                         {"employee_id", "em"}});
  auto row = getQueueItem(full);
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(toJSON(*row),
            R"({"artifact_id":"ar","created_at":"2026-01-02 03:04:05","created_by":"lead",)"
            R"("employee_id":"em","handoff_id":"ho","id":)" + std::to_string(full) +
                R"(,"machine_label":"Build box","message":"m","pane_id":"w-1002",)"
                R"("pane_title":"Docs writer","parent_id":2,"priority":3,"result_payload":[1],)"
                R"("result_summary":"done","sent_at":"2026-01-02 03:05:00","status":"pending",)"
                R"("step_index":1,"step_kind":"command","target_machine_id":1,)"
                R"("target_pane_id":"w-1002","title":"T","type":"command","work_item_id":"wi",)"
                R"("workflow_id":4,"workspace_id":"ws"})");
  EXPECT_TRUE((*row)["result_payload"].is_array());

  // Null columns: integers absent, texts "" (the database's created_at default is present).
  int64_t bare = addRow({{"pane_id", "w-1003:main.0"}, {"message", "x"}, {"step_kind", ""}});
  ASSERT_TRUE(db()->exec("UPDATE agent_queue SET title=NULL, step_index=NULL, result_payload='null' "
                         "WHERE id=?", {std::to_string(bare)}));
  auto b = getQueueItem(bare);
  ASSERT_TRUE(b.has_value());
  for (const char* k : {"workflow_id", "parent_id", "target_machine_id", "sent_at", "completed_at"}) {
    EXPECT_FALSE(b->contains(k)) << k;
  }
  EXPECT_TRUE(b->contains("created_at"));
  EXPECT_EQ((*b)["title"], "");
  EXPECT_EQ((*b)["step_index"], 0);
  EXPECT_EQ((*b)["machine_label"], "");
  EXPECT_EQ((*b)["pane_title"], "");
  EXPECT_TRUE((*b)["result_payload"].is_null());

  auto missing = getQueueItem(full + 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "queue item not found");
}

TEST(QueueConversions, ParseJSONOrString) {
  struct Case {
    const char* text;
    const char* json;  // toJSON of the result
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"  \n", R"("")"},
      {R"({"b":1,"a":[2.5,"x"]})", R"({"a":[2.5,"x"],"b":1})"},
      {"[1]", "[1]"},
      {"42", "42"},
      {"true", "true"},
      {"null", "null"},
      {R"("quoted")", R"("quoted")"},
      {"plain words", R"("plain words")"},
      {"{broken", R"("{broken")"},
      {"1e400", R"("1e400")"},  // out of range: not a value, kept as text
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(parseJSONOrString(c.text)), c.json) << c.text;
  EXPECT_TRUE(parseJSONOrString("42").is_number_float());
}

TEST(QueueConversions, IntValueAndNullableInt) {
  struct Case {
    Json v;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {Json(), 0},       {Json(7), 7},          {Json(2.9), 2},     {Json(-1.5), -1},
      {Json("5"), 5},    {Json("-12"), -12},    {Json("5.7"), 0},   {Json("x"), 0},
      {Json(true), 0},   {Json::array(), 0},    {Json::object(), 0}, {Json(1e30), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(intValue(c.v), c.want) << toJSON(c.v);
  EXPECT_EQ(nullableInt(Json(0)), std::nullopt);
  EXPECT_EQ(nullableInt(Json("0")), std::nullopt);
  EXPECT_EQ(nullableInt(Json(5.7)), std::optional<int64_t>(5));
}

}  // namespace
}  // namespace zanu
