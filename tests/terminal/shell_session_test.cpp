// The shell companion of a pane, and the terminal socket's input filter.
#include "terminal/shell_session.h"
#include "terminal/tty_session.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

std::string tmuxOut(const std::vector<std::string>& args) { return test::tmuxCli(args).value_or("<failed>"); }

TEST(ShellSession, MadeOnceGroupedWithThePane) {
  test::TempHome home;
  home.initDatabase();
  for (const char* pane : {"w-1002:main.0", "w-7:main.0"}) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {std::string(pane)}));
  }
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  // A session whose name starts the same must not be taken for it.
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002-shx"}));

  EXPECT_EQ(ensureShellSession("w-1002"), "w-1002-sh");
  const std::string folder = home.stateRoot() + "/workers/w-1002";
  EXPECT_TRUE(fileExists(folder));
  EXPECT_EQ(tmuxOut({"display-message", "-p", "-t", "=w-1002-sh:", "#{session_group}"}), "w-1002");
  EXPECT_EQ(tmuxOut({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main\nshell");
  // The companion shows the shell; the pane's own session keeps its window.
  EXPECT_EQ(tmuxOut({"display-message", "-p", "-t", "=w-1002-sh:", "#{window_name}"}), "shell");
  EXPECT_EQ(tmuxOut({"display-message", "-p", "-t", "=w-1002:", "#{window_name}"}), "main");
  EXPECT_EQ(tmuxOut({"display-message", "-p", "-t", "=w-1002:shell.0", "#{pane_start_path}"}), folder);

  // A later call changes nothing, even after the shell window was closed.
  ASSERT_TRUE(test::tmuxCli({"kill-window", "-t", "=w-1002:shell"}));
  EXPECT_EQ(ensureShellSession("w-1002"), "w-1002-sh");
  EXPECT_EQ(tmuxOut({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main");

  // Without the pane's session nothing is made, and the name comes back all the same; nor for
  // a session that is no pane of this server.
  EXPECT_EQ(ensureShellSession("w-7"), "w-7-sh");
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-7-sh"}));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-8", "-n", "main"}));
  EXPECT_EQ(ensureShellSession("w-8"), "w-8-sh");
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-8-sh"}));
  EXPECT_EQ(tmuxOut({"list-windows", "-t", "=w-8", "-F", "#{window_name}"}), "main");
}

TEST(TermdInputFilter, DropsDeviceAnswersAndMouseReports) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"0\x1b[0c", std::nullopt},
      {"0\x1b[c\x1b[<0;12;4M", std::nullopt},
      {"0\x1b[>0;276;0c", "0\x1b[>0;276;0c"},
      {"0ab\x1b[Mxyzcd", "0abcd"},
      {"0\x1b[<64;1;1M", "0\x1b[<64;1;1M"},
      {"1\x1b[0c", "1\x1b[0c"},
      {"0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterDAQuery(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zanu
