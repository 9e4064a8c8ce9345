#include <cstdlib>
#include <gtest/gtest.h>

#include "launch/script_helpers.h"

namespace zanu {
namespace {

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

}  // namespace
}  // namespace zanu
