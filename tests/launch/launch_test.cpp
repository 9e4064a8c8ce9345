#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/global_config.h"
#include "launch/allowed_agent_types.h"
#include "launch/mitm_config.h"
#include "launch/pane_env.h"
#include "platform/tmux.h"
#include "core/db.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/tmux_cli.h"
#include <unistd.h>
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

// The pane's row, so that its session is a pane of this server (the database opened here).
void paneRowFor(test::TempHome& home, const std::string& session) {
  home.initDatabase();
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {session + ":main.0"}));
}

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
  paneRowFor(home, "w-5");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-5", "-n", "main", "-c", ws}).has_value());
  ASSERT_TRUE(test::tmuxCli({"set-environment", "-t", "w-5", "ZANU_OPENCLAW_MODEL", "stale"}).has_value());
  ::setenv("PORT", "9000", 1);

  paneStartRecord rec;
  rec.target = "w-5:main.0";
  rec.workspace = ws;
  rec.agentType = "Gemini CLI";
  rec.initScript = "echo 'init ran' > init.out\necho two >> init.out";
  std::vector<std::string> logged;
  {
    test::LogCapture logs;
    initPaneEnv(rec);
    logged = logs.lines();
  }

  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "w-5", "ZANU_AGENT_TYPE"}).value_or(""), "ZANU_AGENT_TYPE=gemini");
  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "w-5", "ZANU_API_KEY"}).value_or(""), "ZANU_API_KEY=secret-key");
  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "w-5", "ZANU_API_URL"}).value_or(""),
            "ZANU_API_URL=https://z.example/v1");

  const std::string path = ws + "/.zanu/boot.sh";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string script = readFile(path).value_or("");
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n\nexport X_AGENT_ID='w-5:main.0'\n"
                                 "export X_AGENT_SHORT_ID='w-5'\n"))
      << script;
  // The key reaches the script through the pane's private environment file only.
  EXPECT_EQ(script.find("secret-key"), std::string::npos) << script;
  EXPECT_NE(script.find(". '" + home.stateRoot() + "/run/w-5.env'\n"), std::string::npos) << script;
  // Beside the key: the pane's own agent token, issued for its row.
  EXPECT_TRUE(readFile(home.stateRoot() + "/run/w-5.env").value_or("").starts_with("export ZANU_API_KEY='secret-key'\n"));
  EXPECT_NE(script.find("export WORKSPACE='" + ws + "'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("echo 'init ran' > init.out\necho two >> init.out\nclear\n__zanu_check_command 'gemini'"),
            std::string::npos)
      << script;
  // Gemini points itself at the gateway: no base addresses from here.
  EXPECT_EQ(script.find("ZANU_OPENAI_BASE_URL"), std::string::npos) << script;

  // The shell sourced the script in the workspace.
  EXPECT_TRUE(test::eventually([&] { return readFile(ws + "/init.out").value_or("") == "init ran\ntwo\n"; }))
      << readFile(ws + "/init.out").value_or("<none>");

  for (const auto& line : logged) EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST(InitPaneEnv, UnknownTypeExportsGatewayBasesAndDropsEmptyVariables) {
  test::TempHome home;
  const std::string ws = home.root() + "/ws";
  ASSERT_TRUE(mkdirAll(ws).has_value());
  paneRowFor(home, "w-6");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-6", "-n", "main"}).has_value());
  ASSERT_TRUE(test::tmuxCli({"set-environment", "-t", "w-6", "ZANU_AGENT_TYPE", "stale"}).has_value());
  ::setenv("PORT", " 9000 ", 1);
  paneStartRecord rec;
  rec.target = "w-6:main.0";
  rec.workspace = ws;
  rec.agentType = "mystery";
  initPaneEnv(rec);
  // Empty after trimming: removed from the session, no export line.
  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "w-6", "ZANU_AGENT_TYPE"}).value_or(""), "-ZANU_AGENT_TYPE");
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
  paneRowFor(home, "w-7");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-7", "-n", "main", "sleep 60"}).has_value());
  EXPECT_EQ(kShellPromptWait, std::chrono::seconds(12));
  test::LogCapture logs;
  EXPECT_FALSE(waitForShellPromptReady("w-7:main.0", std::chrono::milliseconds(600)));
  EXPECT_TRUE(logs.contains("[init] shell prompt not confirmed for w-7 within 600ms; cmd=\"sleep\""))
      << logs.text();
  EXPECT_EQ(paneCurrentCommand("w-7:main.0"), "sleep");
  EXPECT_EQ(paneCurrentCommand("w-404:main.0"), "");
}

TEST(InitPaneEnv, NoPromptSkipsTheStartCommand) {
  test::TempHome home;
  const std::string ws = home.root() + "/ws";
  ASSERT_TRUE(mkdirAll(ws).has_value());
  paneRowFor(home, "w-8");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-8", "-n", "main", "sleep 60"}).has_value());
  setShellPromptWait(std::chrono::milliseconds(600));
  paneStartRecord rec;
  rec.target = "w-8:main.0";
  rec.workspace = ws;
  rec.agentType = "codex";
  test::LogCapture logs;
  initPaneEnv(rec);
  setShellPromptWait(kShellPromptWait);
  EXPECT_TRUE(logs.contains("[init] shell prompt not confirmed for w-8, skip auto source .zanu/boot.sh")) << logs.text();
  EXPECT_FALSE(logs.contains("shell prompt ready")) << logs.text();
  EXPECT_EQ(test::tmuxCli({"capture-pane", "-p", "-t", "w-8:main.0"}).value_or("x").find("source"), std::string::npos);
  std::string script = readFile(ws + "/.zanu/boot.sh").value_or("");
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n\nexport X_AGENT_ID='w-8:main.0'\n")) << script;
  EXPECT_EQ(script.find("_zanu_boot_script"), std::string::npos) << script;
  EXPECT_EQ(script.find("ZANU_OPENAI_BASE_URL"), std::string::npos) << script;
}

TEST(InitPaneEnv, ProjectLinks) {
  EXPECT_EQ(paneProjectLinkLines(R"({"projects": ["/a/b/", "/c/ ", "", 5, "it's"]})"),
            (std::vector<std::string>{"ln -sfn -- '/a/b' ./projects/", "ln -sfn -- '/c/' ./projects/",
                                      "ln -sfn -- 'it'\\''s' ./projects/"}));
  for (const std::string cfg : {"", "{}", "not json", "[]", R"({"projects": "x"})"}) {
    EXPECT_TRUE(paneProjectLinkLines(cfg).empty()) << cfg;
  }
}

TEST(InitPaneEnv, ProxyLinesAndTheirSecret) {
  test::TempHome home;
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db").has_value());
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/db/mihomo.yaml", "globalPassword: \"global-pw\"\n").has_value());
  paneStartRecord rec;
  rec.target = "w-9:main.0";
  rec.workspace = "/srv/ws";
  rec.agentType = "codex";
  rec.useProxy = true;
  struct Case {
    std::string config, rule, password;
  };
  const std::vector<Case> cases = {
      {R"({"proxy": {"password": " pane-pw ", "rule": " r1 "}})", "export ZANU_PROXY_RULE='r1'", "pane-pw"},
      {R"({"proxy": {"password": "", "rule": ""}})", "", "global-pw"},
      {"{}", "", "global-pw"},
  };
  for (const auto& c : cases) {
    rec.config = c.config;
    paneBootScript b = buildPaneBootScript(rec, "");
    EXPECT_EQ(b.secrets["ZANU_PROXY_PASSWORD"], c.password) << c.config;
    EXPECT_EQ(b.text.find(c.password), std::string::npos) << b.text;
    EXPECT_NE(b.text.find("\nzanu_proxy_on\n"), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("ZANU_PROXY_RULE") != std::string::npos, !c.rule.empty()) << b.text;
    if (!c.rule.empty()) {
      EXPECT_NE(b.text.find(c.rule + "\nzanu_proxy_on\n"), std::string::npos) << b.text;
    }
  }
  // No password anywhere: only the switch.
  ASSERT_EQ(::unlink((home.stateRoot() + "/db/mihomo.yaml").c_str()), 0);
  rec.config = "{}";
  paneBootScript b = buildPaneBootScript(rec, "");
  EXPECT_TRUE(b.secrets.empty());
  EXPECT_EQ(b.text.find("run/w-9.env"), std::string::npos) << b.text;
  EXPECT_NE(b.text.find("\nzanu_proxy_on\n"), std::string::npos) << b.text;
}

TEST(InitPaneEnv, EmptyWorkspaceSourcesThePrivateScript) {
  test::TempHome home;
  paneRowFor(home, "w-10");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-10", "-n", "main"}).has_value());
  paneStartRecord rec;
  rec.target = "w-10:main.0";
  rec.agentType = "mystery";
  rec.initScript = "echo ran > \"$HOME/ran.txt\"";
  initPaneEnv(rec);
  const std::string path = home.stateRoot() + "/run/init_pane_w-10_main.0.sh";
  EXPECT_EQ(test::fileMode(path), 0700u);
  EXPECT_TRUE(test::eventually([&] { return fileExists(home.home() + "/ran.txt"); }));
}

}  // namespace
}  // namespace zanu
