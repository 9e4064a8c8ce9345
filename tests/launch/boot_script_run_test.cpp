// Start-up scripts run the way panes run them: initPaneEnv types "source .zanu/boot.sh" into a
// real pane shell, and fake agent programs record what they were started with.
#include <gtest/gtest.h>
#include <cstdio>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/json.h"
#include "core/global_config.h"
#include "launch/launch_assets.h"
#include "launch/pane_env.h"
#include "pane_rig.h"
#include "platform/tmux.h"
#include "core/db.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

using test::PaneRig;

paneStartRecord startRecord(const std::string& session, const std::string& ws, const std::string& type) {
  paneStartRecord rec;
  rec.target = session + ":main.0";
  rec.workspace = ws;
  rec.agentType = type;
  rec.config = "{}";
  return rec;
}

std::string grepLine(const std::string& text, const std::string& prefix) {
  for (const auto& l : splitString(text, "\n"))
    if (l.starts_with(prefix)) return l;
  return "";
}

TEST(BootScriptRun, ClaudeOnGatewayResumesAndWritesSettings) {
  PaneRig rig;
  rig.fakeProgram("claude");
  const std::string ws = rig.workspace("w-1002");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(mkdirAll(ws + "/.zanu/history").has_value());
  ASSERT_TRUE(writeFileAtomic(ws + "/.zanu/history/current.json",
                              "{\n  \"model\": \"m\",\n  \"conversation_id\": \"" + id + "\"\n}\n")
                  .has_value());
  ASSERT_TRUE(mkdirAll(rig.home.home() + "/.claude/projects/-ws").has_value());
  ASSERT_TRUE(writeFileAtomic(rig.home.home() + "/.claude/projects/-ws/" + id + ".jsonl", "{}\n").has_value());
  rig.startSession("w-1002", ws);

  paneStartRecord rec = startRecord("w-1002", ws, "claude");
  rec.useCustomGateway = true;
  rec.allowAllActions = true;
  initPaneEnv(rec);

  const std::string settings = ws + "/.zanu/claude-settings.json";
  EXPECT_EQ(rig.argvOf("claude"),
            (std::vector<std::string>{"--settings", settings, "--dangerously-skip-permissions", "--resume", id}));
  Json s = parseJSONObject(readFile(settings).value_or(""));
  EXPECT_EQ(s["env"]["ANTHROPIC_AUTH_TOKEN"], "ykyzez-omhk-izf-te") << toJSON(s);
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:8008/api/ai-gateway/anthropic/w-1002");
  EXPECT_EQ(s["model"], "claude-opus-4-7");
  // The workspace is trusted in Claude Code's user file.
  Json user = parseJSONObject(readFile(rig.home.home() + "/.claude.json").value_or(""));
  EXPECT_EQ(user["projects"][ws]["hasTrustDialogAccepted"], true) << toJSON(user);
}

TEST(BootScriptRun, ClaudeResumeOnlyForRealSessionIds) {
  struct Case {
    std::string id;
    bool transcript;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"deadbeef", true, false},  // eight lower-case hex characters: never a session id
      {"DEADBEEF", true, true},
      {"abc-123", false, false},  // no transcript
  };
  int n = 0;
  for (const auto& c : cases) {
    PaneRig rig;
    rig.fakeProgram("claude");
    const std::string session = "w-" + std::to_string(1100 + n++);
    const std::string ws = rig.workspace(session);
    ASSERT_TRUE(mkdirAll(ws + "/.zanu/history").has_value());
    ASSERT_TRUE(writeFileAtomic(ws + "/.zanu/history/current.json", "{\"conversation_id\": \"" + c.id + "\"}\n")
                    .has_value());
    if (c.transcript) {
      ASSERT_TRUE(mkdirAll(rig.home.home() + "/.claude/projects/p").has_value());
      ASSERT_TRUE(writeFileAtomic(rig.home.home() + "/.claude/projects/p/" + c.id + ".jsonl", "{}\n").has_value());
    }
    rig.startSession(session, ws);
    initPaneEnv(startRecord(session, ws, "claude"));
    auto argv = rig.argvOf("claude");
    std::vector<std::string> want;
    if (c.resumes) want = {"--resume", c.id};
    EXPECT_EQ(argv, want) << c.id;
  }
}

TEST(BootScriptRun, ZanuClaudeKeepsBare) {
  for (bool gateway : {false, true}) {
    PaneRig rig;
    rig.fakeProgram("zanu-claude");
    const std::string session = gateway ? "w-1201" : "w-1200";
    const std::string ws = rig.workspace(session);
    rig.startSession(session, ws);
    paneStartRecord rec = startRecord(session, ws, "zanu-claude");
    rec.useCustomGateway = gateway;
    initPaneEnv(rec);
    auto argv = rig.argvOf("zanu-claude");
    ASSERT_FALSE(argv.empty()) << gateway;
    EXPECT_EQ(argv.front(), "--bare");
    if (gateway) {
      EXPECT_EQ(argv, (std::vector<std::string>{"--bare", "--settings", ws + "/.zanu/zanu-settings.json"}));
    }
  }
}

TEST(BootScriptRun, CodexOnGatewayUsesPlaceholderAndSkipsOldSessions) {
  PaneRig rig;
  rig.fakeProgram("codex");
  const std::string ws = rig.workspace("w-1300");
  // 100 session files; only the 81st newest names this workspace.
  const std::string dir = rig.home.home() + "/.codex/sessions/2026/01/02";
  ASSERT_TRUE(mkdirAll(dir).has_value());
  for (int i = 0; i < 100; ++i) {
    std::string cwd = i == 80 ? ws : "/elsewhere";
    std::string path = dir + "/rollout-" + std::to_string(i) + ".jsonl";
    ASSERT_TRUE(writeFileAtomic(path, "{\"cwd\" : \"" + cwd + "\"}\n").has_value());
    // Newest first: file 0 is the newest.
    ASSERT_TRUE(runProcess({"touch", "-d", "@" + std::to_string(1700000000 - i * 60), path}).ok());
  }
  rig.startSession("w-1300", ws);
  paneStartRecord rec = startRecord("w-1300", ws, "codex");
  rec.useCustomGateway = true;
  initPaneEnv(rec);

  auto argv = rig.argvOf("codex");
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "-m");  // no "resume --last"
  EXPECT_EQ(argv[1], "gpt-5.4");
  EXPECT_NE(std::find(argv.begin(), argv.end(),
                      "model_providers.custom.base_url=\"http://127.0.0.1:8008/api/ai-gateway/openai/w-1300\""),
            argv.end());
  std::string env = rig.envOf("codex");
  EXPECT_EQ(grepLine(env, "OPENAI_API_KEY="), "OPENAI_API_KEY=ykyzez-omhk-izf-te");
  EXPECT_EQ(grepLine(env, "ZANU_AGENT_TYPE="), "ZANU_AGENT_TYPE=codex");
}

TEST(BootScriptRun, CodexResumesWhenANewSessionMatches) {
  PaneRig rig;
  rig.fakeProgram("codex");
  const std::string ws = rig.workspace("w-1301");
  const std::string dir = rig.home.home() + "/.codex/sessions/2026/01/02";
  ASSERT_TRUE(mkdirAll(dir).has_value());
  ASSERT_TRUE(writeFileAtomic(dir + "/rollout-a.jsonl", "{\"cwd\":\"" + ws + "\"}\n").has_value());
  rig.startSession("w-1301", ws);
  initPaneEnv(startRecord("w-1301", ws, "codex"));
  auto argv = rig.argvOf("codex");
  EXPECT_EQ(argv, (std::vector<std::string>{"resume", "--last"}));
}

TEST(BootScriptRun, GeminiOffGatewayAllowAllRunsYolo) {
  PaneRig rig;
  rig.fakeProgram("gemini");
  const std::string ws = rig.workspace("w-1400");
  rig.startSession("w-1400", ws);
  paneStartRecord rec = startRecord("w-1400", ws, "gemini");
  rec.allowAllActions = true;
  initPaneEnv(rec);
  EXPECT_EQ(rig.argvOf("gemini"), (std::vector<std::string>{"--yolo"}));
}

TEST(BootScriptRun, OpencodeOnGatewayWritesConfigAndModelState) {
  PaneRig rig;
  rig.fakeProgram("opencode");
  const std::string ws = rig.workspace("w-1500");
  rig.startSession("w-1500", ws);
  paneStartRecord rec = startRecord("w-1500", ws, "opencode");
  rec.useCustomGateway = true;
  initPaneEnv(rec);
  std::string env = rig.envOf("opencode");
  EXPECT_EQ(grepLine(env, "OPENCODE_CONFIG="), "OPENCODE_CONFIG=" + ws + "/.opencode/opencode.json");
  Json cfg = parseJSONObject(readFile(ws + "/.opencode/opencode.json").value_or(""));
  ASSERT_TRUE(cfg.contains("provider")) << toJSON(cfg);
  EXPECT_EQ(cfg["model"], "zanuai/gpt-5.4") << toJSON(cfg);
  EXPECT_EQ(cfg["provider"]["zanuai"]["options"]["baseURL"], "http://127.0.0.1:8008/api/ai-gateway/openai/w-1500/v1");
  EXPECT_FALSE(cfg["provider"]["zanuai"]["options"].contains("apiKey"));
  EXPECT_EQ(readFile(ws + "/.opencode/xdg/state/opencode/model.json").value_or(""),
            "{\"recent\":[{\"providerID\":\"zanuai\",\"modelID\":\"gpt-5.4\"}],\"favorite\":[],\"variant\":{}}\n");
}

TEST(BootScriptRun, MissingProgramPrintsNoticeAndStartsNothing) {
  PaneRig rig;
  const std::string ws = rig.workspace("w-1600");
  rig.startSession("w-1600", ws);
  paneStartRecord rec = startRecord("w-1600", ws, "codex");
  rec.initScript = "";
  initPaneEnv(rec);
  std::string screen;
  EXPECT_TRUE(test::eventually([&] {
    screen = rig.screen("w-1600:main.0");
    return screen.find("请在界面上点击「安装 Codex」") != std::string::npos;
  })) << screen;
  EXPECT_NE(screen.find("[zanu] Codex 未安装，已跳过启动。"), std::string::npos) << screen;
  EXPECT_FALSE(fileExists(rig.home.home() + "/fake-codex.argv"));
}

// The presence check is a function of the pane shell script. A pane whose shell never
// sourced it (tmux's own login shell when its server ignores the managed rc file, or zsh,
// whose start-up script re-runs under bash) still gets the notice, even before that file
// exists, and never "command not found".
TEST(BootScriptRun, ShellThatNeverSourcedThePaneScriptStillChecksPrograms) {
  struct Case {
    std::string shell, type, label;
    bool scriptFilePresent;
  };
  const std::vector<Case> cases = {
      {"bash -l", "codex", "Codex", true},
      {"bash -l", "gemini", "Gemini CLI", false},
      {"zsh -f", "copilot", "GitHub Copilot", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    PaneRig rig;
    const std::string script = rig.home.home() + "/.zanu_tmux.conf";
    if (!c.scriptFilePresent) {
      ASSERT_EQ(::unlink(script.c_str()), 0);
    }
    const std::string session = "w-" + std::to_string(1650 + n++);
    const std::string ws = rig.workspace(session);
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {session + ":main.0"}));
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "200", "-y", "50", "-c", ws,
                         c.shell})
                    .has_value());
    paneStartRecord rec = startRecord(session, ws, c.type);
    initPaneEnv(rec);
    std::string screen;
    EXPECT_TRUE(test::eventually([&] {
      screen = rig.screen(session + ":main.0");
      return screen.find("请在界面上点击「安装 " + c.label + "」") != std::string::npos;
    })) << c.shell << " " << c.type << "\n" << screen;
    EXPECT_EQ(screen.find("command not found"), std::string::npos) << c.shell << " " << c.type << "\n" << screen;
    EXPECT_TRUE(readFile(script).value_or("") == paneShellInitScript()) << c.type;
  }
}

TEST(BootScriptRun, ModelNamesNeverRunAsShell) {
  PaneRig rig;
  rig.fakeProgram("claude");
  const std::string ws = rig.workspace("w-1700");
  rig.startSession("w-1700", ws);
  paneStartRecord rec = startRecord("w-1700", ws, "claude");
  rec.useCustomGateway = true;
  rec.defaultModel = "x$(touch pwned)\"";
  initPaneEnv(rec);
  ASSERT_FALSE(rig.argvOf("claude").empty());
  Json s = parseJSONObject(readFile(ws + "/.zanu/claude-settings.json").value_or(""));
  EXPECT_EQ(s["model"], "x$(touch pwned)\"");
  EXPECT_FALSE(fileExists(ws + "/pwned"));
  EXPECT_FALSE(fileExists(rig.home.home() + "/pwned"));
}

TEST(BootScriptRun, AgentTokenReachesThePaneNotTheScript) {
  PaneRig rig;
  rig.fakeProgram("gemini");
  ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(R"({"zanuAiapikey":"provider-secret","zanuAiUrl":"https://z.example"})"))
                  .has_value());
  const std::string ws = rig.workspace("w-1800");
  rig.startSession("w-1800", ws);
  test::LogCapture logs;
  initPaneEnv(startRecord("w-1800", ws, "gemini"));
  std::string env = rig.envOf("gemini");
  std::string tokenLine = grepLine(env, "ZANU_API_TOKEN=");
  ASSERT_EQ(tokenLine.size(), std::string("ZANU_API_TOKEN=").size() + 64) << env;
  const std::string token = tokenLine.substr(15);
  EXPECT_EQ(grepLine(env, "ZANU_API_KEY="), "ZANU_API_KEY=provider-secret");
  std::string script = readFile(ws + "/.zanu/boot.sh").value_or("");
  EXPECT_EQ(script.find("provider-secret"), std::string::npos) << script;
  EXPECT_EQ(script.find(token), std::string::npos) << script;
  const std::string secrets = rig.home.stateRoot() + "/run/w-1800.env";
  EXPECT_EQ(test::fileMode(secrets), 0600u);
  EXPECT_EQ(test::fileMode(rig.home.stateRoot() + "/run"), 0700u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("provider-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST(BootScriptRun, HermesAlreadyInstalledStartsWithItsSettings) {
  PaneRig rig;
  rig.fakeProgram("hermes");
  const std::string bin = rig.home.home() + "/.hermes-w-1900/hermes-agent/venv/bin";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  ASSERT_EQ(::rename((rig.home.home() + "/.npm-global/bin/hermes").c_str(), (bin + "/hermes").c_str()), 0);
  const std::string ws = rig.workspace("w-1900");
  rig.startSession("w-1900", ws);
  test::LogCapture logs;
  initPaneEnv(startRecord("w-1900", ws, "hermes"));
  ASSERT_FALSE(rig.envOf("hermes").empty());  // the program ran
  EXPECT_EQ(readFile(rig.home.home() + "/.hermes-w-1900/config.yaml").value_or(""),
            "model:\n"
            "  provider: custom\n"
            "  default: \"gpt-5.5\"\n"
            "  context_length: 1000000\n"
            "  base_url: \"http://127.0.0.1:8008/api/ai-gateway/openai/w-1900\"\n"
            "  api_key: \"ykyzez-omhk-izf-te\"\n"
            "compression:\n"
            "  enabled: false\n"
            "terminal:\n"
            "  cwd: auto\n");
  EXPECT_EQ(rig.screen("w-1900:main.0").find("Installing now"), std::string::npos);
}

TEST(OpenClawConfig, SkeletonKeptKeysAndModelNames) {
  test::TempHome home;
  const std::string file = home.root() + "/openclaw.json";
  auto run = [&](const std::string& model) {
    ProcessOptions opts;
    opts.env = {{"OPENCLAW_CONFIG_PATH", file},
                {"ZANU_OPENCLAW_MODEL", model},
                {"OPENAI_BASE_URL", "http://127.0.0.1:8008/api/ai-gateway/openai/w-5"},
                {"ANTHROPIC_BASE_URL", "http://127.0.0.1:8008/api/ai-gateway/anthropic/w-5"},
                {"OPENAI_API_KEY", "ykyzez-omhk-izf-te"},
                {"ZANU_OPENCLAW_ALLOWED_ORIGINS", R"(["http://127.0.0.1:8008"])"}};
    return runProcess({"node", "-e", std::string(launchAsset("openclaw_config.js"))}, opts);
  };
  // {} becomes the whole skeleton with a fresh token.
  ASSERT_TRUE(writeFileAtomic(file, "{}").has_value());
  ASSERT_TRUE(run("ZanuAI/Claude-Sonnet-4-6").ok());
  Json cfg = parseJSONObject(readFile(file).value_or(""));
  const std::string token = cfg["gateway"]["auth"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(cfg["gateway"]["controlUi"]["allowedOrigins"], Json::array({"http://127.0.0.1:8008"}));
  EXPECT_EQ(cfg["agents"]["defaults"]["model"]["primary"], "zanu/claude-sonnet-4-6");
  EXPECT_EQ(cfg["agents"]["defaults"]["contextTokens"], 200000);
  EXPECT_EQ(cfg["models"]["providers"]["zanu"]["api"], "anthropic-messages");
  EXPECT_EQ(cfg["models"]["providers"]["zanu"]["baseUrl"], "http://127.0.0.1:8008/api/ai-gateway/anthropic/w-5");
  EXPECT_EQ(cfg["plugins"]["enabled"], false);

  // A configuration with content keeps its token and channels.
  cfg["channels"] = Json{{"openclaw-weixin", Json{{"accounts", Json{{"a", 1}}}}}};
  ASSERT_TRUE(writeFileAtomic(file, toJSON(cfg)).has_value());
  ASSERT_TRUE(run("").ok());
  Json again = parseJSONObject(readFile(file).value_or(""));
  EXPECT_EQ(again["gateway"]["auth"]["token"], token);
  EXPECT_EQ(again["channels"]["openclaw-weixin"]["accounts"]["a"], 1);
  EXPECT_EQ(again["agents"]["defaults"]["model"]["primary"], "zanu/gpt-5.5");
  EXPECT_EQ(again["agents"]["defaults"]["contextTokens"], 272000);

  // An empty file is no JSON: the step fails and leaves it alone.
  ASSERT_TRUE(writeFileAtomic(file, "").has_value());
  EXPECT_FALSE(run("gpt5.4").ok());
  EXPECT_EQ(readFile(file).value_or("x"), "");
}

}  // namespace
}  // namespace zanu
