#include "hub/runtime_events.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/kv.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class RuntimeEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetRuntimeEventsForTests();
  }
  void TearDown() override { resetRuntimeEventsForTests(); }

  static void exec(const std::string& sql, const std::vector<std::string>& params) {
    auto r = db()->exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  static std::vector<std::string> ids(const std::vector<runtimeEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.EventID);
    return out;
  }

  test::TempHome home_;
};

TEST_F(RuntimeEventsTest, OneCounterForAllSessionsAndOneSessionPerPane) {
  EXPECT_EQ(appendRuntimeEvent("w-1001", "a").EventID, "rt_evt_1");
  EXPECT_EQ(appendRuntimeEvent("w-1002", "b").EventID, "rt_evt_2");
  runtimeEvent e = appendRuntimeEvent("w-1001:main.0", "c");
  EXPECT_EQ(e.EventID, "rt_evt_3");
  EXPECT_EQ(e.SessionID, "w-1001");
  EXPECT_EQ(ids(listRuntimeEvents("w-1001", "")), (std::vector<std::string>{"rt_evt_1", "rt_evt_3"}));
  EXPECT_EQ(ids(listRuntimeEvents("w-1001:main.0", "")),
            (std::vector<std::string>{"rt_evt_1", "rt_evt_3"}));
  EXPECT_EQ(ids(listRuntimeEvents("w-1002", "")), (std::vector<std::string>{"rt_evt_2"}));
  EXPECT_TRUE(listRuntimeEvents("w-7777", "").empty());
}

TEST_F(RuntimeEventsTest, TypesRenamedAfterTrimming) {
  struct Case {
    const char* given;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"worker_idle", "task_completed"},
      {" worker_idle ", "task_completed"},
      {"status_change", "session_status_changed"},
      {" ai_chunk ", " ai_chunk "},  // other types are kept untrimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendRuntimeEvent("w-1001", c.given).Type, c.stored) << c.given;
  }
  EXPECT_EQ(listRuntimeEvents("w-1001", "").front().Type, "task_completed");
}

TEST_F(RuntimeEventsTest, SessionKeepsItsLatest200) {
  for (int i = 0; i < 201; ++i) appendRuntimeEvent("w-1001", "tick", i);
  auto events = listRuntimeEvents("w-1001", "");
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().EventID, "rt_evt_2");
  EXPECT_EQ(events.front().Payload, Json(1));
  EXPECT_EQ(events.back().EventID, "rt_evt_201");
}

// The sessions that hold events, among those named.
std::vector<std::string> sessionsHolding(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!listRuntimeEvents(n, "").empty()) out.push_back(n);
  }
  return out;
}

// Large events posted to many session ids (as any runtime client may) stay within the log's
// bounds: the sessions appended to least recently give way, and what the log counts as held
// comes back down once small events replace the large ones.
TEST_F(RuntimeEventsTest, ManySessionsOfLargeEventsStayWithinTheBounds) {
  const RuntimeEventLimits limits = runtimeEventLimits();  // the defaults
  const std::string mb(size_t{1} << 20, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("dos-" + std::to_string(i));
    appendRuntimeEvent(names.back(), "blob", mb);
  }
  RuntimeEventUsage u = runtimeEventUsage();
  EXPECT_LE(u.bytes, limits.maxBytes);
  EXPECT_GT(u.bytes, limits.maxBytes - (size_t{2} << 20));  // what fits is kept
  EXPECT_LE(u.sessions, limits.maxSessions);
  EXPECT_EQ(u.events, u.sessions);
  // The newest sessions are the ones kept, in one unbroken run.
  auto held = sessionsHolding(names);
  ASSERT_EQ(held.size(), u.sessions);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), "dos-199");
  EXPECT_EQ(held.front(), "dos-" + std::to_string(200 - held.size()));

  std::vector<std::string> panes;
  for (size_t i = 0; i < limits.maxSessions; ++i) {
    panes.push_back("w-" + std::to_string(2000 + i));
    appendRuntimeEvent(panes.back(), "tick", static_cast<int>(i));
  }
  u = runtimeEventUsage();
  EXPECT_EQ(u.sessions, limits.maxSessions);
  EXPECT_EQ(u.events, limits.maxSessions);
  EXPECT_LT(u.bytes, size_t{1} << 20);
  EXPECT_TRUE(sessionsHolding(names).empty());
  EXPECT_EQ(sessionsHolding(panes).size(), limits.maxSessions);
}

TEST_F(RuntimeEventsTest, LeastRecentlyAppendedSessionGivesWayFirst) {
  RuntimeEventLimits limits;
  limits.maxSessions = 3;
  setRuntimeEventLimits(limits);
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  struct Step {
    std::string session;
    std::vector<std::string> held;
  };
  const std::vector<Step> steps = {
      {"a", {"a"}},           {"b", {"a", "b"}},      {"c", {"a", "b", "c"}},
      {"a", {"a", "b", "c"}},  // a is now the most recent
      {"d", {"a", "c", "d"}}, {"e", {"a", "d", "e"}},
  };
  for (const auto& step : steps) {
    appendRuntimeEvent(step.session, "tick");
    EXPECT_EQ(sessionsHolding(all), step.held) << "after " << step.session;
  }
  EXPECT_EQ(listRuntimeEvents("a", "").size(), 2u);  // a session kept keeps all its events
  EXPECT_EQ(runtimeEventUsage().events, 4u);
}

TEST_F(RuntimeEventsTest, ByteBoundGivesUpOldestEventsButNeverTheNewest) {
  RuntimeEventLimits limits;
  limits.maxBytes = 16 * 1024;
  setRuntimeEventLimits(limits);
  const std::string kb6(6 * 1024, 'y');
  const std::string kb40(40 * 1024, 'z');
  struct Step {
    std::string session;
    std::string payload;
    std::vector<size_t> counts;  // events held by "big" and "small"
  };
  const std::vector<Step> steps = {
      {"big", kb6, {1, 0}},
      {"big", kb6, {2, 0}},
      {"small", "s", {2, 1}},
      {"big", kb6, {2, 1}},  // over the bound: the oldest event of all goes, big's first
      {"small", "s", {2, 2}},
      {"big", kb40, {1, 0}},  // every older event goes; alone past the bound, the newest stays
      {"small", "s", {0, 1}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    appendRuntimeEvent(steps[i].session, "blob", steps[i].payload);
    std::vector<size_t> counts = {listRuntimeEvents("big", "").size(), listRuntimeEvents("small", "").size()};
    EXPECT_EQ(counts, steps[i].counts) << "step " << i;
    if (i != 5) {
      EXPECT_LE(runtimeEventUsage().bytes, limits.maxBytes) << "step " << i;
    }
  }
  auto u = runtimeEventUsage();
  EXPECT_EQ(u.sessions, 1u);
  EXPECT_LT(u.bytes, 2048u);
}

TEST_F(RuntimeEventsTest, SinceSelectsLaterEvents) {
  for (int i = 0; i < 8; ++i) appendRuntimeEvent("w-1002", "other");
  for (int i = 0; i < 4; ++i) appendRuntimeEvent("w-1001", "mine");  // rt_evt_9 .. rt_evt_12
  const std::vector<std::string> all = {"rt_evt_9", "rt_evt_10", "rt_evt_11", "rt_evt_12"};
  struct Case {
    const char* since;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"rt_evt_9", {"rt_evt_10", "rt_evt_11", "rt_evt_12"}},
      {"rt_evt_3", all},  // an event of another session still orders by the counter
      {"rt_evt_12", {}},
      {"rt_evt_999", all},  // from before a restart
      {"evt_10", all},
      {"rt_evt_", all},
      {"rt_evt_+9", all},
      {"rt_evt_9x", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(listRuntimeEvents("w-1001", c.since)), c.want) << c.since;
  }
}

TEST_F(RuntimeEventsTest, EventCarriesThePaneWorkContext) {
  exec("INSERT INTO agent_config (pane_id, termd_port, machine_id) VALUES (?, 1, ?)",
       {"w-1003:main.0", "3"});
  const char* insertTask =
      "INSERT INTO agent_queue (pane_id, message, target_pane_id, workspace_id, work_item_id, "
      "artifact_id, handoff_id, employee_id) VALUES (?,?,?,?,?,?,?,?)";
  exec(insertTask, {"w-1003:main.0", "older", "w-1003", "ws-old", "", "", "", ""});
  exec(insertTask, {"w-1003:main.0", "newest", "w-1003", "ws-7", "wi-2", "ar-3", "ho-4", "emp-1"});
  exec(insertTask, {"w-1004:main.0", "another pane", "w-1004", "ws-9", "", "", "", ""});
  int64_t taskID = 0;
  ASSERT_TRUE(db()->withConn([&](SQLite::Database& c) {
    taskID = c.execAndGet("SELECT id FROM agent_queue WHERE message='newest'").getInt64();
  }));

  runtimeEvent e = appendRuntimeEvent("w-1003:main.0", "ai_chunk", Json{{"text", "hi"}});
  EXPECT_EQ(toJSON(runtimeEventToJSON(e)),
            R"({"event_id":"rt_evt_1","workspace_id":"ws-7","employee_id":"emp-1",)"
            R"("work_item_id":"wi-2","artifact_id":"ar-3","handoff_id":"ho-4","task_id":)" +
                std::to_string(taskID) +
                R"(,"session_id":"w-1003","runtime_instance_id":"3","type":"ai_chunk","ts":")" +
                e.TS + R"(","payload":{"text":"hi"}})");
  EXPECT_TRUE(RE2::FullMatch(e.TS, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << e.TS;
}

TEST_F(RuntimeEventsTest, PaneWithoutRowOrTasksGetsTheBaseKeys) {
  exec("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {"w-1005:main.0"});
  exec("INSERT INTO agent_queue (pane_id, message, target_pane_id, workspace_id) VALUES (?,?,?,?)",
       {"w-1006:main.0", "blank workspace", "w-1006", "   "});
  for (const char* pane : {"w-1005", "w-1006", "w-1007"}) {
    runtimeEvent e = appendRuntimeEvent(pane, "status_change");
    Json j = runtimeEventToJSON(e);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"event_id", "workspace_id", "session_id", "type", "ts"};
    if (std::string(pane) == "w-1006") want.insert(want.begin() + 2, "task_id");
    EXPECT_EQ(keys, want) << pane;
    EXPECT_EQ(j["workspace_id"], "workspace-zanu-virtual-employees") << pane;
    EXPECT_EQ(j["session_id"], pane);
  }
}

TEST_F(RuntimeEventsTest, NewestTaskLookupUsesAnIndex) {
  std::string plan;
  ASSERT_TRUE(db()->withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "EXPLAIN QUERY PLAN SELECT id, workspace_id FROM agent_queue "
                        "WHERE target_pane_id=? ORDER BY id DESC LIMIT 1");
    q.bind(1, "w-1001");
    while (q.executeStep()) plan += q.getColumn(3).getString() + "\n";
  }));
  EXPECT_NE(plan.find("USING INDEX idx_agent_queue_target_pane"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(RuntimeEventsTest, NoStoredPaneStatusIsEverFound) {
  kvStore().Set("pane_status_map", R"({"w-1001:main.0":{"pane_id":"w-1001","status":"idle"}})");
  EXPECT_EQ(getPaneStatus("w-1001"), std::nullopt);
  EXPECT_EQ(getPaneStatus("w-1001:main.0"), std::nullopt);
  kvStore().Del("pane_status_map");
}

}  // namespace
}  // namespace zanu
