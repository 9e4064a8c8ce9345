#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/global_config.h"
#include "launch/allowed_agent_types.h"
#include "launch/mitm_config.h"
#include "launch/pane_env.h"
#include "platform/tmux.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(AgentTypes, AllowedForNewPanes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"claude", true},  {"Claude Code", true}, {"codex", true},  {"openai", true},
      {"gemini", true},  {"opencode", true},    {"zanu", true},   {"secretary", true},
      {"hermes", false}, {"cursor", false},     {"copilot", false}, {"openclaw", false},
      {"kiro", false},   {"zanu-claude", false}, {"", false},     {"nope", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(isAllowedAgentType(type), want) << type;
  Json opts = effectiveAgentOptions();
  ASSERT_EQ(opts.size(), 5u);
  for (const auto& o : opts) {
    EXPECT_TRUE(isAllowedAgentType(o["value"].get<std::string>())) << toJSON(o);
    EXPECT_FALSE(o["label"].get<std::string>().empty());
  }
}

TEST(MITMConfig, SeededOnceAndNeverReplaced) {
  test::TempHome home;
  const std::string path = home.stateRoot() + "/mitm/config.json";
  ensureMITMConfig();
  EXPECT_EQ(readFile(path).value_or(""), "{\"enabled\": true}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(writeFileAtomic(path, "{\"enabled\": false}").has_value());
  ensureMITMConfig();
  EXPECT_EQ(readFile(path).value_or(""), "{\"enabled\": false}");
}

TEST(ShellPrompt, Visible) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"bash-5.2$ ", true},
      {"user@host:~/x$", true},
      {"root@box:/# \n\n", true},
      {"host% \n────────\n  \n", true},
      {"bash-5.2$ ls\nfile\n", false},
      {"", false},
      {"──\n--- \n", false},
      {"Welcome to Claude Code\n> ", false},
  };
  for (const auto& [screen, want] : cases) EXPECT_EQ(isShellPromptVisible(screen), want) << screen;
}

TEST(InitPaneEnv, SessionEnvironmentScriptAndStartCommand) {
  test::TempHome home;
  ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(R"({"zanuAiapikey":" secret-key ","zanuAiUrl":"https://z.example"})"))
                  .has_value());
  const std::string ws = home.root() + "/work space";
  ASSERT_TRUE(mkdirAll(ws).has_value());
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "w-5", "-n", "main", "-c", ws}).has_value());
  ASSERT_TRUE(runTmux({"set-environment", "-t", "w-5", "ZANU_OPENCLAW_MODEL", "stale"}).has_value());
  ::setenv("PORT", "9000", 1);

  paneStartRecord rec;
  rec.target = "w-5:main.0";
  rec.workspace = ws;
  rec.agentType = "Gemini CLI";
  rec.initScript = "echo 'init ran'\necho two";
  std::vector<std::string> logged;
  {
    test::LogCapture logs;
    initPaneEnv(rec);
    logged = logs.lines();
  }

  EXPECT_EQ(runTmux({"show-environment", "-t", "w-5", "ZANU_AGENT_TYPE"}).value_or(""), "ZANU_AGENT_TYPE=gemini");
  EXPECT_EQ(runTmux({"show-environment", "-t", "w-5", "ZANU_API_KEY"}).value_or(""), "ZANU_API_KEY=secret-key");
  EXPECT_EQ(runTmux({"show-environment", "-t", "w-5", "ZANU_API_URL"}).value_or(""),
            "ZANU_API_URL=https://z.example/v1");

  const std::string path = ws + "/.zanu/boot.sh";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string script = readFile(path).value_or("");
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n\nexport X_AGENT_ID='w-5:main.0'\n"
                                 "export X_AGENT_SHORT_ID='w-5'\n"))
      << script;
  EXPECT_NE(script.find("export ZANU_API_KEY='secret-key'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("export WORKSPACE='" + ws + "'\n"), std::string::npos) << script;
  EXPECT_TRUE(script.ends_with("echo 'init ran'\necho two\n")) << script;
  // Gemini points itself at the gateway: no base addresses from here.
  EXPECT_EQ(script.find("ZANU_OPENAI_BASE_URL"), std::string::npos) << script;

  // The shell sourced the script in the workspace.
  std::string screen;
  for (int i = 0; i < 50 && screen.find("init ran\ntwo") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screen = runTmux({"capture-pane", "-p", "-J", "-t", "w-5:main.0"}).value_or("");
  }
  EXPECT_NE(screen.find("init ran\ntwo"), std::string::npos) << screen;

  for (const auto& line : logged) EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST(InitPaneEnv, UnknownTypeExportsGatewayBasesAndDropsEmptyVariables) {
  test::TempHome home;
  const std::string ws = home.root() + "/ws";
  ASSERT_TRUE(mkdirAll(ws).has_value());
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "w-6", "-n", "main"}).has_value());
  ASSERT_TRUE(runTmux({"set-environment", "-t", "w-6", "ZANU_AGENT_TYPE", "stale"}).has_value());
  ::setenv("PORT", " 9000 ", 1);
  paneStartRecord rec;
  rec.target = "w-6:main.0";
  rec.workspace = ws;
  rec.agentType = "mystery";
  initPaneEnv(rec);
  // Empty after trimming: removed from the session, no export line.
  EXPECT_EQ(runTmux({"show-environment", "-t", "w-6", "ZANU_AGENT_TYPE"}).value_or(""), "-ZANU_AGENT_TYPE");
  std::string script = readFile(ws + "/.zanu/boot.sh").value_or("");
  EXPECT_EQ(script.find("ZANU_AGENT_TYPE"), std::string::npos) << script;
  EXPECT_EQ(script.find("ZANU_API_KEY"), std::string::npos) << script;  // no key configured
  EXPECT_NE(script.find("export ZANU_OPENAI_BASE_URL='http://127.0.0.1:9000/api/ai-gateway/openai/w-6'\n"
                        "export ZANU_ANTHROPIC_BASE_URL='http://127.0.0.1:9000/api/ai-gateway/anthropic/w-6'\n"),
            std::string::npos)
      << script;
}

TEST(InitPaneEnv, NoPromptNothingTyped) {
  test::TempHome home;
  const std::string ws = home.root() + "/ws";
  ASSERT_TRUE(mkdirAll(ws).has_value());
  // The pane runs a program that draws no prompt.
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "w-7", "-n", "main", "sleep 60"}).has_value());
  EXPECT_EQ(kShellPromptWait, std::chrono::seconds(12));
  test::LogCapture logs;
  EXPECT_FALSE(waitForShellPromptReady("w-7:main.0", std::chrono::milliseconds(600)));
  EXPECT_TRUE(logs.contains("[init] shell prompt not confirmed for w-7 within 600ms; cmd=\"sleep\""))
      << logs.text();
  EXPECT_EQ(paneCurrentCommand("w-7:main.0"), "sleep");
  EXPECT_EQ(paneCurrentCommand("w-404:main.0"), "");
}

}  // namespace
}  // namespace zanu
