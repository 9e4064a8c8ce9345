#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "agent/pane_bindings.h"
#include "base/process.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "platform/tmux.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto r = db()->exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  std::string bindings() {
    std::string out;
    Status st = db()->withConn([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT pane_id || '>' || agent_name || ':' || status FROM pane_agents ORDER BY id");
      while (q.executeStep()) out += q.getColumn(0).getString() + " ";
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }
  test::TempHome home_;
};

TEST_F(BindingsTest, BindOncePerPairInShortForm) {
  auto first = bindAgentCore("w-1002:main.0", " w-1003 ", true, "claude");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first->alreadyBound);
  EXPECT_EQ(first->master, "w-1002");
  EXPECT_EQ(first->agent, "w-1003");

  auto again = bindAgentCore("w-1002", "w-1003:main.0", false, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->alreadyBound);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(bindings(), "w-1002>w-1003:active ");

  for (auto [m, a] : std::vector<std::pair<std::string, std::string>>{{"", "w-1"}, {"w-1", "  "}}) {
    auto bad = bindAgentCore(m, a, true, "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "pane_id and agent_name required");
  }
}

TEST_F(BindingsTest, WorkersBindUnderThePrimaryPane) {
  ensureWorkerBoundToPrimary("w-1005:main.0");
  ensureWorkerBoundToPrimary("w-1005");  // already bound: nothing new
  ensureWorkerBoundToPrimary("w-1001");  // never under itself
  ensureWorkerBoundToPrimary("w-1001:main.0");
  ensureWorkerBoundToPrimary("");
  EXPECT_EQ(bindings(), "w-1001>w-1005:active ");
}

TEST_F(BindingsTest, ListAgentsByPaneJoinsRowsAndOrders) {
  exec("INSERT INTO machines (id, machine_key, label) VALUES (4, 'box', 'Box')");
  exec("INSERT INTO agent_config (pane_id, termd_port, title, agent_type) VALUES ('w-2:main.0', 2, 'Second', 'codex')");
  exec("INSERT INTO agent_config (pane_id, termd_port, title, agent_type, machine_id, source_kind, source_ref) "
       "VALUES ('w-3:main.0', 3, '', 'claude', 4, 'fork', 'w-2')");
  exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-4:main.0', 4, 'secretary')");
  exec("INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-1', 'w-3', 2)");
  exec("INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-1', 'w-2', 1)");
  exec("INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-1', 'w-4', 1)");
  exec("INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-9', 'w-5', 0)");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-2"}).has_value());
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-40"}).has_value());  // no prefix match for w-4

  auto rows = listAgentsByPane("w-1:main.0");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  const Json& a = (*rows)[0];
  const Json& b = (*rows)[1];
  const Json& c = (*rows)[2];
  EXPECT_EQ(a["name"], "w-2");
  EXPECT_EQ(a["pane_id"], "w-1");
  EXPECT_EQ(a["title"], "Second");
  EXPECT_EQ(a["status"], "active");
  EXPECT_EQ(a["machine_id"], 0);
  EXPECT_EQ(a["source_kind"], "local");
  EXPECT_EQ(a["online"], true);
  EXPECT_EQ(b["name"], "w-4");
  EXPECT_EQ(b["title"], "w-4");
  EXPECT_EQ(b["online"], false);
  EXPECT_EQ(c["name"], "w-3");
  EXPECT_EQ(c["title"], "w-3");
  EXPECT_EQ(c["machine_id"], 4);
  EXPECT_EQ(c["machine_label"], "Box");
  EXPECT_EQ(c["source_kind"], "fork");
  EXPECT_EQ(c["source_ref"], "w-2");
  EXPECT_TRUE(c["online"].is_null());

  EXPECT_EQ(listAgentsByPane("all")->size(), 4u);
  EXPECT_EQ(listAgentsByPane("")->size(), 4u);
  EXPECT_EQ(listAgentsByPane("w-404")->size(), 0u);

  EXPECT_EQ(agentsCount(), 4);
  // The count is kept between calls, and follows every committed write: this process's, and
  // another process's on the same file.
  EXPECT_EQ(agentsCount(), 4);
  exec("INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-1', 'w-5', 3)");
  EXPECT_EQ(agentsCount(), 5);
  const std::string file = statePaths().stateDBDir + "/data.db";
  auto other = runProcess({"sqlite3", file, "INSERT INTO pane_agents (pane_id, agent_name, sort_order) VALUES ('w-1', 'w-6', 4)"});
  ASSERT_TRUE(other.ok()) << other.error << other.out;
  EXPECT_EQ(agentsCount(), 6);
}

}  // namespace
}  // namespace zanu
