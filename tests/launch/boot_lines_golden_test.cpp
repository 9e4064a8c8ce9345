// The start-up lines of every agent type, compared with golden files.
// ZANU_UPDATE_GOLDEN=1 rewrites the files from the current output.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "launch/boot_lines.h"
#include "launch/mitm_boot_lines.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::string render(const bootLineArgs& a, const std::string& home) {
  std::string text = joinStrings(agentBootLines(a), "\n");
  if (!text.empty()) text += "\n";
  text = replaceAll(text, executablePath(), "$ZANU_EXE");
  return replaceAll(text, home, "$TEST_HOME");
}

TEST(AgentBootLines, GoldenPerTypeGatewayAndAllowAll) {
  test::TempHome home;
  home.initDatabase();
  ::unsetenv("PORT");
  ::unsetenv("OPENCLAW_PORT");
  setMitmAgentProxyBootLinesForTest(std::vector<std::string>{"export HTTPS_PROXY=\"http://${X_AGENT_SHORT_ID}:x@127.0.0.1:18080\""});
  const bool update = getenv("ZANU_UPDATE_GOLDEN") != nullptr;
  const std::string dir = std::string(test::sourceRootPath()) + "/tests/fixtures/launch/boot_lines";
  const std::vector<std::string> types = {"zanu",    "claude",  "zanu-claude", "codex",  "gemini", "opencode",
                                          "copilot", "kiro-cli", "hermes",     "openclaw", "cursor"};
  for (const auto& type : types) {
    for (bool gateway : {false, true}) {
      for (bool all : {false, true}) {
        bootLineArgs a;
        a.agentType = type;
        a.allowAllActions = all;
        a.replyInChinese = true;
        a.useCustomGateway = gateway;
        a.useMitm = true;
        a.session = "w-1042";
        a.workspace = "/srv/ws";
        const std::string got = render(a, home.home());
        const std::string name = type + "-gw" + (gateway ? "1" : "0") + "-all" + (all ? "1" : "0") + ".sh";
        if (update) {
          ASSERT_TRUE(mkdirAll(dir).has_value());
          ASSERT_TRUE(writeFileAtomic(dir + "/" + name, got, 0644).has_value());
          continue;
        }
        auto want = readFile(dir + "/" + name);
        ASSERT_TRUE(want.has_value()) << "missing golden file " << name;
        EXPECT_EQ(got, *want) << name;
        // Every generated tail is valid bash.
        ProcessOptions opts;
        opts.stdinData = got;
        ProcessResult r = runProcess({"bash", "-n"}, opts);
        EXPECT_TRUE(r.ok()) << name << ": " << r.err;
      }
    }
  }
  setMitmAgentProxyBootLinesForTest(std::nullopt);
}

TEST(AgentBootLines, CursorUnknownAndEmptyGiveNothing) {
  test::TempHome home;
  for (const std::string type : {"cursor", "mystery", ""}) {
    bootLineArgs a;
    a.agentType = type;
    a.useCustomGateway = true;
    a.session = "w-3";
    EXPECT_TRUE(agentBootLines(a).empty()) << type;
  }
}

TEST(AgentBootLines, OpencodeWithoutAnyModel) {
  test::TempHome home;
  bootLineArgs a;
  a.agentType = "opencode";
  a.useCustomGateway = true;
  a.session = "w-4";
  a.workspace = "/srv/ws";
  const std::string text = joinStrings(agentBootLinesWith(a, runtimeAIConfig{}), "\n");
  EXPECT_NE(text.find("\"permission\":\"allow\",\"provider\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"model\""), std::string::npos) << text;
  EXPECT_EQ(text.find("model.json"), std::string::npos) << text;
  EXPECT_NE(text.find("\"models\":{}"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("OPENCODE_CONFIG=\"$WORKSPACE/.opencode/opencode.json\" opencode")) << text;
}

TEST(AgentBootLines, PortAndQuotingFollowTheServer) {
  test::TempHome home;
  ::setenv("PORT", "9000", 1);
  bootLineArgs a;
  a.agentType = "claude";
  a.useCustomGateway = true;
  a.session = "w-9";
  std::string text = joinStrings(agentBootLines(a), "\n");
  EXPECT_NE(text.find("\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9000/api/ai-gateway/anthropic/w-9\""),
            std::string::npos)
      << text;
  a.agentType = "codex";
  text = joinStrings(agentBootLines(a), "\n");
  EXPECT_NE(text.find("model_providers.custom.base_url=\"http://127.0.0.1:9000/api/ai-gateway/openai/w-9\""),
            std::string::npos)
      << text;
  a.agentType = "zanu";
  text = joinStrings(agentBootLines(a), "\n");
  EXPECT_TRUE(text.ends_with(" zanu-repl --agent 'w-9' --server 'http://127.0.0.1:9000'")) << text;
  ::unsetenv("PORT");
}

}  // namespace
}  // namespace zanu
