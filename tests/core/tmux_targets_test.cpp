// The tmux targets the server may name: only sessions of panes with a row here (and their
// shell companions), always in the exact form, so tmux never matches a session by prefix.
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/pane_targets.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class TmuxTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    for (const char* pane : {"w-999:main.0", "w-1002:main.0"}) {
      auto r = db()->run("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {std::string(pane)});
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }
  test::TempHome home_;
};

TEST_F(TmuxTargets, IssuedOnlyForPanesWithARowInTheExactForm) {
  struct Case {
    std::string id;
    std::string text;  // empty: refused as a bad request
  };
  const std::vector<Case> panes = {
      {"w-999", "=w-999:=main.0"},
      {"w-999:main.0", "=w-999:=main.0"},
      {" w-1002 ", "=w-1002:=main.0"},
      {"w-1002:main.1", "=w-1002:=main.1"},
      {"w-1002:3.0", "=w-1002:3.0"},
      {"w-1002-sh:shell", "=w-1002-sh:=shell"},
      {"w-9990", ""},  // the user's own session, named like a pane
      {"w-99", ""},    // a prefix of a pane's session
      {"mywork:0.0", ""},
      {"w-1002:{last}", ""},
      {"w-1002:main.-1", ""},
      {"w-1002:#{pane_pid}", ""},
      {"w-1002:-t", ""},
      {"w-1003", ""},  // no row
      {"", ""},
  };
  for (const auto& c : panes) {
    auto t = paneTmuxTarget(c.id);
    if (c.text.empty()) {
      ASSERT_FALSE(t.has_value()) << c.id << " -> " << t->text();
      EXPECT_EQ(t.error().kind, ErrorKind::BadRequest) << c.id;
    } else {
      ASSERT_TRUE(t.has_value()) << c.id << ": " << t.error().message;
      EXPECT_EQ(t->text(), c.text) << c.id;
      EXPECT_EQ(t->session(), c.text.substr(1, c.text.find(':') - 1)) << c.id;
    }
  }

  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"w-999", "=w-999:"}, {"w-1002-sh", "=w-1002-sh:"}, {"w-9990", ""}, {"w-999-shx", ""}, {"=w-999", ""}, {"", ""}};
  for (const auto& [name, text] : sessions) {
    auto t = sessionTmuxTarget(name);
    EXPECT_EQ(t ? t->text() : "", text) << name;
  }
  EXPECT_EQ(windowTmuxTarget("w-1002", "2").value().text(), "=w-1002:2");
  EXPECT_EQ(windowTmuxTarget("w-1002-sh", "shell").value().text(), "=w-1002-sh:=shell");
  for (const char* window : {"", "0.1", "{end}", "-1", "+", "!", "#{x}", "a:b"}) {
    EXPECT_FALSE(windowTmuxTarget("w-1002", window).has_value()) << window;
  }
}

// A pane with a row and no session (the built-in agent's panes) next to a user's session
// whose name begins with the pane's: a command on the pane fails and the user's session is
// neither read nor changed.
TEST_F(TmuxTargets, APaneWithoutASessionNeverReachesASessionNamedLikeIt) {
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-9990", "-n", "main"}).has_value());
  ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "=w-9990:main.0", "echo USER-SCREEN", "Enter"}).has_value());
  EXPECT_FALSE(tmuxOnPane("capture-pane", "w-999", {"-p"}).has_value());
  EXPECT_FALSE(tmuxOnPane("send-keys", "w-999", {"-l", "--", "typed-by-attacker"}).has_value());
  EXPECT_FALSE(tmuxOnSession("set-environment", "w-999", {"ZANU_PROBE", "x"}).has_value());
  EXPECT_FALSE(tmuxOnSession("kill-session", "w-999").has_value());
  EXPECT_TRUE(test::tmuxCli({"has-session", "-t", "=w-9990"}).has_value());
  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "=w-9990", "ZANU_PROBE"}).value_or("unset"), "unset");
  auto screen = test::tmuxCli({"capture-pane", "-p", "-t", "=w-9990:main.0"});
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->find("typed-by-attacker"), std::string::npos) << *screen;
}

}  // namespace
}  // namespace zanu
