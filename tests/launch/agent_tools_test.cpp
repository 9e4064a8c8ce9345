// The npm install commands of the agent programs and the proxy program's global password.
#include "launch/agent_tools.h"

#include <cstdlib>
#include <tuple>
#include <gtest/gtest.h>

#include "support/temp_home.h"

#include "base/files.h"
#include "support/private_tmux.h"

namespace zanu {
namespace {

TEST(AgentTools, NpmPackageFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@openai/codex@latest", "@openai/codex"},
      {"@openai/codex", "@openai/codex"},
      {"openclaw@latest", "openclaw"},
      {"openclaw", "openclaw"},
      {"@", "@"},
      {"", ""},
  };
  for (const auto& [spec, dir] : cases) EXPECT_EQ(npmPkgDir(spec), dir) << spec;
}

TEST(AgentTools, ExtendedPathPutsToolFoldersFirstOnce) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/usr/bin::/usr/bin:/x", "/h",
       "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/h/.npm-global/bin:/h/.local/bin:"
       "/h/.opencode/bin:/x"},
      {"", "/h",
       "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/h/.npm-global/bin:/h/.local/bin:"
       "/h/.opencode/bin"},
      {"/h/.local/bin:/y:", "", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/h/.local/bin:/y"},
  };
  for (const auto& [path, home, want] : cases) EXPECT_EQ(extendedPATH(path, home), want) << path;
}

TEST(AgentTools, InstallCommands) {
  ::setenv("ZANU_NPM_REGISTRY", "http://127.0.0.1:1/", 1);
  ::setenv("ZANU_NPM_MIRROR", "http://127.0.0.1:2", 1);
  EXPECT_EQ(codexInstallCmd(),
            "mkdir -p \"$HOME/.npm-global/bin\" \"$HOME/.npm-global/lib\" "
            "\"$HOME/.npm-global/lib/node_modules\" && rm -rf "
            "\"$HOME/.npm-global/lib/node_modules/@openai/codex\" && npm install -g "
            "--include=optional --registry=$(curl -s --max-time 3 'http://127.0.0.1:1' >/dev/null "
            "2>&1 && echo 'http://127.0.0.1:1' || echo 'http://127.0.0.1:2') --prefix "
            "\"$HOME/.npm-global\" @openai/codex@latest");

  auto tools = selectedAgentConfigs();
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"claude", "@anthropic-ai/claude-code@latest"}, {"codex", "@openai/codex@latest"},
      {"gemini", "@google/gemini-cli@latest"},        {"opencode", "opencode-ai@latest"},
      {"zanu", "zanu-claude@latest"},
  };
  ASSERT_EQ(tools.size(), packages.size());
  for (const auto& [type, pkg] : packages) {
    ASSERT_TRUE(tools.contains(type)) << type;
    const Tool& t = tools[type];
    EXPECT_EQ(t.Name, type);
    EXPECT_EQ(t.Command, type);
    EXPECT_TRUE(t.Required);
    EXPECT_FALSE(t.Installed);
    EXPECT_EQ(t.InstallCmd, npmInstallCmd(pkg)) << type;
    EXPECT_TRUE(t.InstallCmd.ends_with(" " + pkg)) << t.InstallCmd;
  }
  EXPECT_FALSE(tools.contains("copilot"));
  ::unsetenv("ZANU_NPM_REGISTRY");
  ::unsetenv("ZANU_NPM_MIRROR");
}

}  // namespace
}  // namespace zanu
