// The start-up sequence in a temporary home: real SQLite, tmux on a private socket, the
// machine's own ssh-keygen only inside the temporary home.
#include "provisioning/check_env.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "launch/first_run_answers.h"
#include "launch/pane_env.h"
#include "launch/start_modes.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class CheckEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getEnv("PATH");
    home_.initDatabase();
    // No network probe and no shell-wide proxy in test panes; nothing of the machine's own
    // outside programs runs in the background.
    setEnv("ZANU_MIRROR_DETECTED", "1");
    setEnv("ZANU_GLOBAL_PROXY_ENABLED", "0");
    unsetEnv("PORT");
    setProvisioningTasks({});
    setShellPromptWait(std::chrono::seconds(20));
    autoConfirmPacing pacing;
    pacing.pass = std::chrono::milliseconds(20);
    pacing.maxPasses = 20;
    setAutoConfirmPacing(pacing);
    test::seedSSHKeyPair(home_.home());
  }
  void TearDown() override {
    setStartModes({});
    setShellPromptWait(kShellPromptWait);
    setAutoConfirmPacing({});
    unsetEnv("OPENAI_API_KEY");
    unsetEnv("OPENAI_MODEL");
    unsetEnv("OPENCLAW_CONFIG_PATH");
    if (savedPath_) setEnv("PATH", *savedPath_);
  }
  // checkEnv's console output.
  std::string run(StartModes modes = {}) {
    setStartModes(modes);
    testing::internal::CaptureStdout();
    checkEnv();
    return testing::internal::GetCapturedStdout();
  }
  std::string panes() {
    auto rows = db()->query(
        "SELECT pane_id || ' ' || COALESCE(title, '') || ' ' || COALESCE(agent_type, '') "
        "FROM agent_config ORDER BY termd_port DESC");
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.text(0));
    }
    return joinStrings(out, "\n");
  }
  std::string boundUnderPrimary() {
    auto rows = db()->query(
        "SELECT agent_name FROM pane_agents WHERE pane_id='w-1001' AND status='active' "
        "ORDER BY agent_name DESC");
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.text(0));
    }
    return joinStrings(out, " ");
  }
  std::string workerIndex() {
    auto row = db()->queryRow("SELECT value FROM global_vars WHERE key_name='worker_index'");
    return row && *row ? (*row)->text(0) : "(none)";
  }

  test::TempHome home_;
  std::optional<std::string> savedPath_;
};

const char* kRoster =
    "w-1001:main.0 项目经理 zanu\n"
    "w-1000:main.0 产品经理 zanu\n"
    "w-999:main.0 QA测试工程师 zanu\n"
    "w-998:main.0 法务 zanu\n"
    "w-997:main.0 HR zanu\n"
    "w-996:main.0 Token优化 zanu\n"
    "w-995:main.0 架构师 claude\n"
    "w-994:main.0 全栈开发工程师 codex\n"
    "w-993:main.0 软件工程师 opencode\n"
    "w-992:main.0 运维工程师 zanu";

TEST_F(CheckEnvTest, FirstStartCreatesTheRosterAndASecondStartNothing) {
  std::string out = run();
  EXPECT_EQ(countOf(out, "🔍 检查基础环境...\n"), 2u) << out;
  EXPECT_TRUE(containsStr(out, "🎯 Zanu Code 环境初始化\n" + std::string(31, '=') + "\n")) << out;
  EXPECT_TRUE(containsStr(out, "  ✅ curl\n") || containsStr(out, "  ❌ curl\n")) << out;
  EXPECT_TRUE(containsStr(out, "\n🤖 默认预装 AI 工具:\n  ✅ Claude\n✅ 已选择: [claude]\n")) << out;
  EXPECT_TRUE(containsStr(out, "📦 AI 工具将在 tmux pane 启动时按需安装: [claude]\n")) << out;
  EXPECT_TRUE(containsStr(out, "  ✅ 架构师 (w-995, port 995)\n")) << out;
  EXPECT_TRUE(out.ends_with(std::string(31, '=') + "\n🎉 环境初始化完成！\n")) << out;
  EXPECT_EQ(panes(), kRoster);
  EXPECT_EQ(boundUnderPrimary(), "w-997 w-996 w-995 w-994 w-993");
  EXPECT_EQ(workerIndex(), "1001");
  // The bound agent programs got their sessions; the built-in agents run in the server.
  for (const char* s : {"w-995", "w-994", "w-993"}) {
    EXPECT_TRUE(test::tmuxCli({"has-session", "-t", std::string("=") + s}).has_value()) << s;
  }
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-1001"}).has_value());
  EXPECT_TRUE(readFile(home_.home() + "/.tmux.conf").value_or("").starts_with("# zanu-code tmux.conf v2\n"));
  EXPECT_TRUE(fileExists(home_.home() + "/.zanu_tmux.conf"));
  EXPECT_TRUE(fileExists(home_.home() + "/.zanu_shell_init"));
  EXPECT_TRUE(containsStr(readFile(home_.stateRoot() + "/global.json").value_or(""), "defaultAnthropic"));

  test::LogCapture logs;
  out = run();
  EXPECT_EQ(countOf(out, "🔍 检查基础环境...\n"), 1u) << out;
  EXPECT_FALSE(containsStr(out, "🎯")) << out;
  EXPECT_FALSE(containsStr(out, "🚀")) << out;
  EXPECT_EQ(panes(), kRoster);
  EXPECT_EQ(workerIndex(), "1001");
  // Live sessions are left alone; unchanged files are not rewritten.
  EXPECT_FALSE(logs.contains("created session")) << logs.text();
  EXPECT_FALSE(logs.contains("[startup] installing")) << logs.text();
  EXPECT_FALSE(logs.contains("[startup] ensured")) << logs.text();
}

TEST_F(CheckEnvTest, ContainerFirstStartPrintsOnlyTheWorkerLines) {
  std::string out = run({.inContainer = true});
  EXPECT_EQ(countOf(out, "🔍 检查基础环境...\n"), 1u) << out;
  EXPECT_FALSE(containsStr(out, "🎯")) << out;
  EXPECT_FALSE(containsStr(out, "🎉")) << out;
  EXPECT_TRUE(containsStr(out, "\n🚀 创建选中的 Workers...\n  ✅ 项目经理 (w-1001, port 1001)\n")) << out;
  EXPECT_EQ(panes(), kRoster);
}

TEST_F(CheckEnvTest, HelperAndDevModesCreateOneWorker) {
  struct Case {
    StartModes modes;
    std::string pane;
    std::string printed;
  };
  const std::vector<Case> cases = {
      // Helper mode ignores the container flag.
      {{.helperMode = true, .inContainer = true}, "w-1001:main.0 团队助手 zanu", "  ✅ 团队助手 (w-1001, port 1001)\n"},
      {{.devMode = true}, "w-1001:main.0 Claude claude", "📦 安装 agents: [claude]\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db()->run("DELETE FROM agent_config").has_value());
    std::string out = run(c.modes);
    EXPECT_EQ(panes(), c.pane);
    EXPECT_TRUE(containsStr(out, c.printed)) << out;
    EXPECT_EQ(boundUnderPrimary(), "");
    EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-1001"}).has_value());
  }
}

TEST_F(CheckEnvTest, ProviderKeyReachesNoLogAndNoChild) {
  const std::string key = "sk-test-SECRET-4711";
  {
    test::LogCapture logs;
    run({.helperMode = true});
    EXPECT_FALSE(logs.contains("[setup] configuring")) << logs.text();
    EXPECT_FALSE(getEnv("OPENAI_API_KEY").has_value());
  }
  ASSERT_TRUE(db()->run("DELETE FROM agent_config").has_value());
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/global.json",
                              R"({"zanuAiUrl":"http://127.0.0.1:9/zanu","zanuAiapikey":")" + key + "\"}", 0600)
                  .has_value());
  test::LogCapture logs;
  run({.helperMode = true});
  EXPECT_TRUE(logs.contains("[setup] configuring AI tools with API URL: http://127.0.0.1:9/zanu/v1\n"))
      << logs.text();
  EXPECT_FALSE(logs.contains(key));
  EXPECT_EQ(getEnv("OPENAI_API_KEY"), key);  // the server's own environment
  EXPECT_EQ(getEnv("OPENAI_MODEL"), "gpt-5.4");
  EXPECT_EQ(getEnv("OPENCLAW_CONFIG_PATH"), home_.home() + "/.openclaw/openclaw.json");

  // Neither a child program nor a pane started afterwards sees it.
  ProcessResult env = runProcess({"env"});
  ASSERT_TRUE(env.ok());
  EXPECT_FALSE(containsStr(env.out, key));
  EXPECT_TRUE(containsStr(env.out, "OPENAI_MODEL=gpt-5.4"));
  const std::string dump = home_.home() + "/pane.env";
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "probe", "env > " + shellQuote(dump) + "; sleep 30"})
                  .has_value());
  ASSERT_TRUE(test::eventually([&] { return readFile(dump).value_or("").find("PATH=") != std::string::npos; }));
  EXPECT_FALSE(containsStr(readFile(dump).value_or(""), key));
  EXPECT_FALSE(containsStr(test::tmuxCli({"show-environment", "-g"}).value_or(""), key));
}

}  // namespace
}  // namespace zanu
