// The agent lists of the start-up modes, the worker counter and the built-in titles.
#include "provisioning/worker_roster.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/db.h"
#include "launch/start_modes.h"
#include "platform/tmux.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

struct ModesGuard {
  explicit ModesGuard(StartModes m) { setStartModes(m); }
  ~ModesGuard() { setStartModes({}); }
};

TEST(SelectedAgents, Parse) {
  struct Case {
    std::string text;
    std::string want;  // the list joined with ",", or "error: <message>"
  };
  const std::vector<Case> cases = {
      {" claude , Claude Code ,codex", "claude,codex"},
      {"ALL", "claude,codex,gemini,opencode,zanu"},
      {"gemini-cli,secretary", "gemini,zanu"},
      {"foo", "error: unsupported agent: foo"},
      {"claude, hermes", "error: unsupported agent: hermes"},
      {" , ,", "error: no valid agents selected"},
      {"   ", "error: empty agent list"},
  };
  for (const auto& c : cases) {
    auto got = parseSelectedAgents(c.text);
    std::string text = got ? joinStrings(*got, ",") : "error: " + got.error().message;
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(SelectedAgents, WorkersOfEachMode) {
  auto describe = [](const std::vector<builtinWorker>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) {
      out.push_back(std::to_string(w.Port) + "/" + w.AgentType + "/" + w.Title + "/" + w.RoleTemplate +
                    (w.Master ? "/M" : "") + (w.BindToPrimary ? "/B" : ""));
    }
    return joinStrings(out, " ");
  };
  {
    ModesGuard g({});
    auto ws = selectedBuiltinWorkers({"codex"});  // the roster whatever the list holds
    ASSERT_EQ(ws.size(), 10u);
    EXPECT_EQ(describe({ws[0], ws[4], ws[6], ws[9]}),
              "1001/zanu/项目经理/项目经理/M 997/zanu/HR/人力资源/B 995/claude/架构师//B "
              "992/zanu/运维工程师/运维工程师");
    EXPECT_EQ(mustSelectedAgents(), std::vector<std::string>{"claude"});
  }
  {
    ModesGuard g({.helperMode = true, .labMode = true});
    EXPECT_EQ(describe(selectedBuiltinWorkers({"claude", "codex"})), "1001/zanu/团队助手/团队助手/M");
  }
  {
    ModesGuard g({.labMode = true, .devMode = true});
    auto agents = mustSelectedAgents();
    EXPECT_EQ(joinStrings(agents, ","), "claude,codex,gemini,opencode,zanu");
    EXPECT_EQ(describe(selectedBuiltinWorkers(agents)),
              "1001/claude/Claude//M 1002/codex/Codex//B 1003/gemini/Gemini//B "
              "1004/opencode/OpenCode//B 1005/zanu/ZaNu//B");
    // An item without a canonical type keeps its number.
    EXPECT_EQ(describe(selectedBuiltinWorkers({"claude", "nope", "codex"})),
              "1001/claude/Claude//M 1003/codex/Codex//B");
  }
  {
    ModesGuard g({.devMode = true});
    EXPECT_EQ(describe(selectedBuiltinWorkers(mustSelectedAgents())), "1001/claude/Claude//M");
  }
}

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void addRow(const std::string& pane, int64_t port, const std::optional<std::string>& title) {
    SqlValue t = title ? SqlValue(*title) : SqlValue(nullptr);
    auto r = db()->run("INSERT INTO agent_config (pane_id, title, termd_port, active) VALUES (?, ?, ?, 1)",
                       {pane, t, port});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  void setIndex(const std::string& v) {
    ASSERT_TRUE(db()->run("UPDATE global_vars SET value=? WHERE key_name='worker_index'", {v}).has_value());
  }
  std::string index() {
    auto row = db()->queryRow("SELECT value FROM global_vars WHERE key_name='worker_index'");
    return row && *row ? (*row)->text(0) : "(none)";
  }
  std::string title(const std::string& pane) {
    auto row = db()->queryRow("SELECT COALESCE(title, '(null)') FROM agent_config WHERE pane_id=?", {pane});
    return row && *row ? (*row)->text(0) : "(no row)";
  }
  test::TempHome home_;
};

TEST_F(CounterTest, RaisedToTheLargestWorkerOnlyWhenNotAhead) {
  addRow("w-1001:main.0", 1001, "a");
  addRow("w-1010:main.0", 1010, "b");
  setIndex("1005");
  syncWorkerIndexToExistingAgents();
  EXPECT_EQ(index(), "1005");
  setIndex("1001");
  syncWorkerIndexToExistingAgents();
  EXPECT_EQ(index(), "1010");
  setIndex("garbage");
  syncWorkerIndexToExistingAgents();
  EXPECT_EQ(index(), "1010");
  // Raising never lowers; setting does.
  ensureWorkerIndexAtLeast(1003);
  EXPECT_EQ(index(), "1010");
  setWorkerIndex(992);
  EXPECT_EQ(index(), "992");
  setWorkerIndex(0);
  EXPECT_EQ(index(), "992");
}

TEST_F(CounterTest, BuiltinTitlesRepairOnlyEmptyOrLegacy) {
  addRow("w-1001:main.0", 1001, "商业顾问");
  addRow("w-1000:main.0", 1000, std::nullopt);
  addRow("w-999:main.0", 999, "   ");
  addRow("w-998:main.0", 998, "商业顾问");  // the legacy title belongs to w-1001 only
  addRow("w-997:main.0", 997, "我的标题");
  syncBuiltinAgentTitles({"claude"});
  EXPECT_EQ(title("w-1001:main.0"), "项目经理");
  EXPECT_EQ(title("w-1000:main.0"), "产品经理");
  EXPECT_EQ(title("w-999:main.0"), "QA测试工程师");
  EXPECT_EQ(title("w-998:main.0"), "商业顾问");
  EXPECT_EQ(title("w-997:main.0"), "我的标题");
  ASSERT_TRUE(db()->run("UPDATE agent_config SET title='' WHERE pane_id='w-1001:main.0'").has_value());
  syncBuiltinAgentTitles({"claude"});
  EXPECT_EQ(title("w-1001:main.0"), "项目经理");
}

TEST_F(CounterTest, BoundWorkersStartOnlyWhenQualified) {
  auto add = [](const std::string& pane, int64_t port, const std::string& type) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, title, termd_port, agent_type, active) "
                          "VALUES (?, 'x', ?, ?, 1)",
                          {pane, port, type})
                    .has_value());
    ASSERT_TRUE(db()->run("INSERT INTO pane_agents (pane_id, agent_name, status) VALUES ('w-1001', ?, 'active')",
                          {pane.substr(0, pane.find(':'))})
                    .has_value());
  };
  add("w-995:main.0", 995, "zanu-claude");  // the roster says claude
  add("w-994:main.0", 0, "codex");          // no worker number
  add("w-997:main.0", 997, "secretary");    // the built-in agent runs in the server
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-995"}).has_value());
  test::LogCapture logs;
  ensureBuiltinAgents({"claude"});
  auto row = db()->queryRow("SELECT agent_type || ' ' || title FROM agent_config WHERE pane_id='w-995:main.0'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "claude 架构师");
  // The live session is left alone; the other two are never started.
  EXPECT_FALSE(logs.contains("created session")) << logs.text();
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-994"}).has_value());
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-997"}).has_value());
}

}  // namespace
}  // namespace zanu
