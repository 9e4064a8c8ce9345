// The shell companion of a pane, and the terminal routes while browser terminals are not
// served here.
#include "terminal/shell_session.h"
#include "terminal/termd_routes.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/tmux.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

std::string tmuxOut(const std::vector<std::string>& args) { return runTmux(args).value_or("<failed>"); }

TEST(ShellSession, MadeOnceGroupedWithThePane) {
  test::TempHome home;
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  // A session whose name starts the same must not be taken for it.
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "w-1002-shx"}));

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
  ASSERT_TRUE(runTmux({"kill-window", "-t", "=w-1002:shell"}));
  EXPECT_EQ(ensureShellSession("w-1002"), "w-1002-sh");
  EXPECT_EQ(tmuxOut({"list-windows", "-t", "=w-1002", "-F", "#{window_name}"}), "main");

  // Without the pane's session nothing is made, and the name comes back all the same.
  EXPECT_EQ(ensureShellSession("w-7"), "w-7-sh");
  EXPECT_FALSE(runTmux({"has-session", "-t", "=w-7-sh"}));
}

TEST(TermdRoutes, RefuseWithoutTokenUntilServed) {
  test::TempHome home;
  ::setenv("ZANU_API_TOKEN", "zanu_termd_test_token", 1);
  test::TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/termd-shell/")) return handleTermdShellProxy(w, r);
    handleTermdProxy(w, r);
  });
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/termd/w-1001/", {}, 401, R"({"detail":"token required"})"},
      {"/termd-shell/w-1001/", {}, 401, R"({"detail":"token required"})"},
      {"/termd/w-1001/?token=wrong", {}, 401, R"({"detail":"token required"})"},
      {"/termd/w-1001/", {{"Authorization", "Bearer wrong"}}, 401, R"({"detail":"token required"})"},
      {"/termd/w-1001/?token=zanu_termd_test_token", {}, 501, R"({"detail":"not implemented"})"},
      {"/termd-shell/w-1001/ws", {{"Authorization", "Bearer zanu_termd_test_token"}}, 501,
       R"({"detail":"not implemented"})"},
  };
  for (const auto& c : cases) {
    auto r = test::httpGet(server.url(c.target), c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
  }
  EXPECT_EQ(termdActiveCount("w-1001:main.0"), 0);
  ::unsetenv("ZANU_API_TOKEN");
}

}  // namespace
}  // namespace zanu
