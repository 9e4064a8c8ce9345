// Starting a pane's agent from its stored row and stopping it, on a private tmux server.
#include "launch/agent_start.h"
#include "launch/agent_tools.h"
#include "launch/allowed_agent_types.h"

#include <future>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tmux_cli.h"
#include "pane_rig.h"

namespace zanu {
namespace {

bool sessionLive(const std::string& s) { return test::tmuxCli({"has-session", "-t", "=" + s}).has_value(); }

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pane shells start with the pane shell script, as the managed tmux configuration has them.
    ASSERT_TRUE(writeFileAtomic(rig_.home.home() + "/.tmux.conf",
                                "set-option -g default-command \"bash --rcfile $HOME/.zanu_shell_init -i\"\n"
                                "set-option -g history-limit 5000\n",
                                0644));
  }
  void addRow(const std::string& pane, int64_t port, int active, const std::string& ws,
              const std::string& type = "claude") {
    auto r = db()->run(
        "INSERT INTO agent_config (pane_id, title, termd_port, workspace, agent_type, active, "
        "use_custom_gateway) VALUES (?, 't', ?, ?, ?, ?, 0)",
        {pane, port, ws, type, int64_t(active)});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  test::PaneRig rig_;
};

TEST_F(AgentStartTest, RowsThatCannotStartFailWithTheirReason) {
  addRow("w-1005:main.0", 0, 1, "");
  addRow("w-1006:main.0", 1006, 0, "");
  test::LogCapture logs;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", "paneID required"},
      {"w-1005:main.0", "agent w-1005:main.0 has no termd_port"},
      {"w-1006:main.0", "agent_config lookup for w-1006:main.0: "},
      {"w-404:main.0", "agent_config lookup for w-404:main.0: "},
      // The id is used as given: the short form names no row.
      {"w-1005", "agent_config lookup for w-1005: "},
  };
  for (const auto& [id, want] : cases) {
    auto st = ensureAgentRunningByPaneID(id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(st.error().message.starts_with(want)) << id << ": " << st.error().message;
  }
  for (const char* s : {"w-1005", "w-1006", "w-404"}) EXPECT_FALSE(sessionLive(s)) << s;
  EXPECT_FALSE(logs.contains("created session"));
}

TEST_F(AgentStartTest, LiveSessionIsLeftAlone) {
  const std::string ws = rig_.workspace("w-1007");
  addRow("w-1007:main.0", 1007, 1, ws);
  rig_.startSession("w-1007", ws);
  test::LogCapture logs;
  ASSERT_TRUE(ensureAgentRunningByPaneID("w-1007:main.0").has_value());
  EXPECT_FALSE(fileExists(ws + "/.zanu/boot.sh"));
  EXPECT_FALSE(logs.contains("created session"));
}

TEST_F(AgentStartTest, ConcurrentStartsOfOnePaneTypeOnce) {
  rig_.fakeProgram("claude");
  addRow("w-1008:main.0", 1008, 1, "");  // no workspace: the worker folder
  test::LogCapture logs;
  auto a = std::async(std::launch::async, [] { return ensureAgentRunningByPaneID("w-1008:main.0"); });
  auto b = std::async(std::launch::async, [] { return ensureAgentRunningByPaneID("w-1008:main.0"); });
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_TRUE(sessionLive("w-1008"));
  EXPECT_EQ(countOf(logs.text(), "[startup] created session w-1008"), 1u) << logs.text();
  EXPECT_TRUE(fileExists(rig_.home.stateRoot() + "/workers/w-1008/.zanu/boot.sh"));
  // The start command was typed once (each typing follows this line) and ran the agent.
  EXPECT_EQ(countOf(logs.text(), "[init] shell prompt ready for w-1008\n"), 1u) << logs.text();
  EXPECT_FALSE(rig_.envOf("claude").empty()) << logs.text() << rig_.screen("w-1008:main.0");
}

TEST_F(AgentStartTest, StopKillsExactlyThePaneAndItsShell) {
  addRow("w-995:main.0", 995, 1, "");
  for (const char* s : {"w-995", "w-995-sh", "w-9950", "w-995-shx"}) {
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", s}).has_value()) << s;
  }
  test::LogCapture logs;
  stopAgentByPaneID(" w-995:main.0 ");
  EXPECT_FALSE(sessionLive("w-995"));
  EXPECT_FALSE(sessionLive("w-995-sh"));
  EXPECT_TRUE(sessionLive("w-9950"));
  EXPECT_TRUE(sessionLive("w-995-shx"));
  EXPECT_TRUE(logs.contains("[agent-stop] stopped w-995:main.0\n")) << logs.text();
  logs.clear();
  stopAgentByPaneID("   ");
  stopAgentByPaneID("w-99");  // a prefix of live sessions names none of them
  EXPECT_TRUE(sessionLive("w-9950"));
  EXPECT_TRUE(sessionLive("w-995-shx"));
  EXPECT_FALSE(logs.contains("stopped   ")) << logs.text();
  EXPECT_EQ(countOf(logs.text(), "[agent-stop]"), 1u) << logs.text();
}

TEST(AgentToolPresence, OnlyProgramsWithoutTheirOwnCheckAreInstalled) {
  test::TempHome home;
  const std::string bin = home.home() + "/.npm-global/bin";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  ASSERT_TRUE(writeFileAtomic(bin + "/gemini", "#!/bin/sh\n", 0755).has_value());
  test::LogCapture logs;
  for (const char* type : {"Claude Code", "dispatcher", "hermes", "", "gemini"}) {
    ensureAgentToolInstalled(type);
  }
  EXPECT_EQ(logs.text(), "");
}

TEST(AgentToolPresence, BaseToolsAndTheirReport) {
  auto tools = baseTools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.Name);
    EXPECT_EQ(t.Name, t.Command);
    EXPECT_TRUE(t.Required);
    EXPECT_FALSE(t.InstallCmd.empty());
  }
  EXPECT_EQ(joinStrings(names, ","), "curl,unzip,jq,ssh-keygen,tmux,git,node");
  EXPECT_TRUE(tools[3].InstallCmd.ends_with("apt-get install -y openssh-client")) << tools[3].InstallCmd;
  EXPECT_TRUE(containsStr(tools[6].InstallCmd, "NODE_INDEXES=")) << tools[6].InstallCmd;

  for (size_t i = 0; i < tools.size(); ++i) tools[i].Installed = i != 0 && i != 4;
  testing::internal::CaptureStdout();
  installMissing(tools);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "📦 安装缺失依赖 (2 个)...\n"
            "  ⚠️ curl 缺失(Windows 不自动安装,请检查捆绑包/PATH;相关功能降级)\n"
            "  ⚠️ tmux 缺失(Windows 不自动安装,请检查捆绑包/PATH;相关功能降级)\n");
  for (auto& t : tools) t.Installed = true;
  testing::internal::CaptureStdout();
  installMissing(tools);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ 所有依赖已安装\n");
}

TEST(AgentToolPresence, ChoicesOfferedToTheBrowser) {
  Json opts = effectiveAgentOptions();
  ASSERT_EQ(opts.size(), 5u);
  EXPECT_EQ(toJSON(opts.back()), R"({"value":"zanu","label":"ZaNu"})");
  EXPECT_EQ(toJSON(opts.front()), R"({"value":"claude","label":"Claude"})");
}

}  // namespace
}  // namespace zanu
