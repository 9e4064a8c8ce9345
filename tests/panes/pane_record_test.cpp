#include <atomic>
#include <cstdlib>
#include <thread>
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/db.h"
#include "panes/pane_lock.h"
#include "panes/pane_record.h"
#include "panes/tmux.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(NormalizeAgentType, AliasesBlanksAndCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zanu", "zanu"},           {"secretary", "zanu"},       {"Dispatcher", "zanu"},
      {"zanu-claude", "zanu-claude"},
      {"claude", "claude"},       {"  Claude-Code \t", "claude"}, {"CLAUDE CODE", "claude"},
      {"codex", "codex"},         {"OpenAI", "codex"},
      {"gemini", "gemini"},       {"gemini cli", "gemini"},    {"Gemini-CLI", "gemini"},
      {"hermes", "hermes"},       {"hermes agent", "hermes"},  {"hermes-agent", "hermes"},
      {"cursor", "cursor"},       {"cursor agent", "cursor"},  {"cursor-agent", "cursor"},
      {"copilot", "copilot"},     {"ghcopilot", "copilot"},    {"github copilot", "copilot"},
      {"github-copilot", "copilot"},
      {"opencode", "opencode"},   {"open code", "opencode"},   {"open-code", "opencode"},
      {"openclaw", "openclaw"},   {"opencraw", "openclaw"},
      {"kiro-cli", "kiro-cli"},   {"kiro", "kiro-cli"},        {"Kiro-CLI Chat", "kiro-cli"},
      {"", ""},                   {"   ", ""},                 {"claudecode", ""},
      {"claude  code", ""},       {"gpt", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAgentType(in), want) << '"' << in << '"';
}

class PaneRowTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void row(const std::string& pane, const std::string& workspaceSQL, const std::string& type = "") {
    auto r = db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace, agent_type) VALUES (?, 1, " +
                            workspaceSQL + ", ?)",
                        {pane, type});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  test::TempHome home_;
};

TEST_F(PaneRowTest, PaneWorkspaceResolvesTheStoredPath) {
  ::setenv("ZANU_TEST_FOO", "foo", 1);
  ::unsetenv("ZANU_TEST_UNSET");
  const std::string h = home_.home(), st = home_.stateRoot();
  struct Case {
    std::string pane, stored, want;
  };
  const std::vector<Case> cases = {
      {"w-1", "'~/$ZANU_TEST_FOO'", h + "/foo"},
      {"w-2", "'~'", h},
      {"w-3", "'/zanu'", st},
      {"w-4", "'/zanu/x/../y'", st + "/y"},
      {"w-5", "'  /data/a~b  '", "/data/a~b"},  // a "~" inside a path is no home folder
      {"w-6", "'${ZANU_TEST_FOO}/x/$ZANU_TEST_UNSET/z'", "foo/x//z"},
      {"w-7", "'~user/x'", "~user/x"},
      {"w-8", "'/opt/$'", "/opt/$"},
      {"w-9", "''", ""},
      {"w-10", "NULL", ""},
      {"w-11", "'/zanufoo'", "/zanufoo"},
  };
  for (const auto& c : cases) row(c.pane + ":main.0", c.stored);
  for (const auto& c : cases) {
    EXPECT_EQ(paneWorkspace(c.pane), c.want) << c.stored;
    EXPECT_EQ(paneWorkspace(" " + c.pane + ":main.0 "), c.want) << c.stored;
  }
  EXPECT_EQ(paneWorkspace("w-404"), "");
  EXPECT_EQ(paneWorkspace("  "), "");
  EXPECT_EQ(paneWorkspace("w-1:main.1"), "");  // another pane of the session names no row
}

TEST_F(PaneRowTest, PaneAgentTypeIsCanonical) {
  row("w-1:main.0", "''", " Claude Code ");
  row("w-2:main.0", "''", "dispatcher");
  row("w-3:main.0", "''", "mystery");
  EXPECT_EQ(paneAgentType("w-1"), "claude");
  EXPECT_EQ(paneAgentType("w-2:main.0"), "zanu");
  EXPECT_EQ(paneAgentType("w-3"), "");
  EXPECT_EQ(paneAgentType("w-4"), "");
}

TEST(PaneWorkspace, WithoutDatabaseIsEmpty) {
  test::TempHome home;
  EXPECT_EQ(paneWorkspace("w-1"), "");
}

TEST(StartupScriptHelpers, TmuxHomeJoin) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "\"$HOME\""},
      {{"/", "//"}, "\"$HOME\""},
      {{".local", "bin/"}, "\"$HOME/.local/bin\""},
      {{"/a/", "", "b c"}, "\"$HOME/a/b c\""},
      {{"x/y"}, "\"$HOME/x/y\""},
  };
  for (const auto& [parts, want] : cases) EXPECT_EQ(tmuxHomeJoin(parts), want);
}

TEST(StartupScriptHelpers, CheckAgentCommandLineQuotes) {
  EXPECT_EQ(checkAgentCommandLine("claude", "Claude Code"),
            "__zanu_check_command 'claude' 'Claude Code' || return");
  EXPECT_EQ(checkAgentCommandLine("it's", "a'b"),
            "__zanu_check_command 'it'\\''s' 'a'\\''b' || return");
  EXPECT_EQ(checkAgentCommandLine("", "$(rm -rf ~)"),
            "__zanu_check_command '' '$(rm -rf ~)' || return");
}

TEST(StartupScriptHelpers, RuntimeAPIBasePort) {
  ::setenv("PORT", " 9000 ", 1);
  EXPECT_EQ(runtimeAPIBasePort(), "9000");
  ::setenv("PORT", "  ", 1);
  EXPECT_EQ(runtimeAPIBasePort(), "8008");
  ::unsetenv("PORT");
  EXPECT_EQ(runtimeAPIBasePort(), "8008");
}

TEST(Identifiers, Forms) {
  EXPECT_EQ(paneSessionName(1002), "w-1002");
  EXPECT_EQ(paneTargetFor(1002), "w-1002:main.0");
  EXPECT_EQ(paneSessionOf("w-7:main.1"), "w-7");
  EXPECT_EQ(paneSessionOf("w-7"), "w-7");
  EXPECT_EQ(shellCompanionSession("w-7"), "w-7-sh");
}

TEST(RunTmux, OutputAndErrors) {
  test::TempHome home;
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "probe", "-n", "main"}).has_value());
  auto name = runTmux({"display-message", "-p", "-t", "probe", "  #{window_name}  "});
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, "main");

  TmuxRun missing = runTmuxFull({"has-session", "-t", "=no-such-session"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err->message.starts_with("exit status 1")) << missing.err->message;
  EXPECT_NE(missing.err->message.find("can't find session"), std::string::npos) << missing.err->message;
  EXPECT_EQ(missing.out, "");  // tmux's error output is never the result
}

TEST(RunTmux, HungTmuxTimesOut) {
  test::TempHome home;
  // A tmux that never answers stands first on the search path.
  std::string bin = home.root() + "/bin";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  ASSERT_TRUE(writeFileAtomic(bin + "/tmux", "#!/bin/sh\necho partial\nexec sleep 30\n", 0755).has_value());
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  TmuxRun run = runTmuxFull({"list-sessions"}, std::chrono::milliseconds(300));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.err->message.find("timed out"), std::string::npos) << run.err->message;
  EXPECT_EQ(run.out, "partial");
}

TEST(PaneLifecycleLock, OneHolderPerPaneWhateverTheIdForm) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        PaneLifecycleLock lock(i % 2 ? "w-7" : " w-7:main.0");
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  PaneLifecycleLock outer("w-8");
  PaneLifecycleLock inner("w-8:main.0");  // re-entrant on one thread: no self-deadlock
}

TEST(PaneUpdatableKeys, TheFixedSet) {
  const auto& keys = paneUpdatableKeys();
  EXPECT_EQ(keys.size(), 21u);
  for (const char* k : {"use_proxy", "runtime_ai", "agent_type", "tg_token", "active"}) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
  for (const char* k : {"proxy_enable", "pane_id", "workspace", "termd_port"}) {
    EXPECT_FALSE(keys.contains(k)) << k;
  }
}

}  // namespace
}  // namespace zanu
