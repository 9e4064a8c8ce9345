// The pane shell script, run in bash and zsh as a pane shell sources it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <map>
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "launch/launch_assets.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

struct ShellRun {
  int code;
  std::string out;
};

// Sources the pane shell script in a fresh shell, then runs body.
ShellRun runInPaneShell(const std::string& shell, const test::TempHome& home, const std::string& body,
                        std::map<std::string, std::string> env = {}) {
  const std::string script = home.root() + "/zanu_tmux.conf";
  (void)writeFileAtomic(script, std::string(paneShellInitScript()), 0644);
  env.emplace("HOME", home.home());
  env.emplace("ZANU_MIRROR_DETECTED", "1");
  ProcessOptions opts;
  opts.env = env;
  opts.dropEnv = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                  "ZANU_PROXY_URL", "ZANU_GLOBAL_PROXY_DONE"};
  opts.timeout = std::chrono::seconds(60);
  opts.mergeStderr = true;
  ProcessResult r = runProcess({shell, "-c", ". \"$1\"; " + body, "zanu-test", script}, opts);
  return {r.exitCode, r.out};
}

TEST(PaneShellScript, ParsesInBashAndZsh) {
  const std::string text(paneShellInitScript());
  for (const std::string shell : {"bash", "zsh"}) {
    ProcessOptions opts;
    opts.stdinData = text;
    ProcessResult r = runProcess({shell, "-n"}, opts);
    EXPECT_TRUE(r.ok()) << shell << ": " << r.err;
  }
}

TEST(PaneShellScript, CheckCommandNoticeForAMissingProgram) {
  test::TempHome home;
  const std::string notice =
      "[zanu] ==================================================\n"
      "[zanu] Nope 未安装，已跳过启动。\n"
      "[zanu] 请在界面上点击「安装 Nope」；装好后会自动运行 source .zanu/boot.sh 启动。\n"
      "[zanu] ==================================================\n";
  for (const std::string shell : {"bash", "zsh"}) {
    ShellRun r = runInPaneShell(shell, home, "__zanu_check_command nope Nope; echo \"rc=$?\"",
                                {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
    EXPECT_EQ(r.out, notice + "rc=1\n") << shell;
  }
  // A program in a managed folder is found and put on PATH.
  ASSERT_TRUE(mkdirAll(home.home() + "/.local/bin").has_value());
  ASSERT_TRUE(writeFileAtomic(home.home() + "/.local/bin/present", "#!/bin/sh\n", 0755).has_value());
  ShellRun r = runInPaneShell("bash", home, "__zanu_check_command present Present; echo \"rc=$?\"",
                              {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
  EXPECT_EQ(r.out, "rc=0\n");
}

TEST(PaneShellScript, RequireCommandInstalls) {
  test::TempHome home;
  const std::string log = home.home() + "/logs/x.log";
  struct Case {
    std::string fn, install, want;
    int rc;
  };
  const std::string make = "mkdir -p \"$HOME/.local/bin\" && printf '#!/bin/sh\\n' > \"$HOME/.local/bin/tool\" && chmod +x \"$HOME/.local/bin/tool\"";
  const std::vector<Case> cases = {
      {"__zanu_require_command", make, "[zanu] Tool 安装完成\n", 0},
      {"__zanu_require_command_live", make, "[zanu] Tool 安装完成\n", 0},
      {"__zanu_require_command", "echo boom; exit 3", "[zanu] 手动重试: source boot.sh\n", 1},
      {"__zanu_require_command_live", "echo boom; exit 3", "[zanu] 手动重试: source boot.sh\n", 1},
      {"__zanu_require_command", "", "[zanu] ==================================================\n", 1},
  };
  for (const std::string shell : {"bash", "zsh"}) {
    for (const auto& c : cases) {
      (void)::unlink((home.home() + "/.local/bin/tool").c_str());
      ShellRun r = runInPaneShell(shell, home, c.fn + " tool Tool " + shellQuote(c.install) + " " + shellQuote(log) +
                                                    "; echo \"rc=$?\"",
                                  {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
      EXPECT_TRUE(r.out.ends_with(c.want + "rc=" + std::to_string(c.rc) + "\n"))
          << shell << " " << c.fn << " " << c.install << ":\n"
          << r.out;
      if (c.rc == 1 && !c.install.empty()) {
        EXPECT_NE(r.out.find("boom"), std::string::npos) << r.out;
      }
      if (c.install.empty()) {
        EXPECT_NE(r.out.find("[zanu] Tool 未找到，请更新基础镜像后重启"), std::string::npos) << r.out;
      }
    }
  }
}

TEST(PaneShellScript, AgentProxyUsesTheShortIdAndToken) {
  test::TempHome home;
  ASSERT_TRUE(mkdirAll(home.stateRoot()).has_value());
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/global.json", R"({"proxy_token": "t"})").has_value());
  for (const std::string shell : {"bash", "zsh"}) {
    ShellRun r = runInPaneShell(shell, home, "zanu_proxy_on; echo \"$HTTP_PROXY|$https_proxy|$NO_PROXY\"",
                                {{"X_AGENT_SHORT_ID", "w-1002"}, {"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
    ASSERT_EQ(r.code, 0) << r.out;
    auto lines = splitString(r.out, "\n");
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "enabled");
    EXPECT_TRUE(lines[1].starts_with("http://w-1002:t@127.0.0.1:9001|http://w-1002:t@127.0.0.1:9001|"
                                     "localhost,127.0.0.1,::1,192.168.0.0/16"))
        << shell << ": " << r.out;
  }
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/global.json", "{}").has_value());
  ShellRun r = runInPaneShell("bash", home, "zanu_proxy_on; echo \"rc=$? [$HTTP_PROXY]\"",
                              {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
  EXPECT_EQ(r.out, "zanu_proxy: proxy_token missing in global.json\nrc=1 []\n");
}

TEST(PaneShellScript, NoOutsideProxyListeningMeansNoProxyVariables) {
  test::TempHome home;
  // Only meaningful while nothing listens on the outside proxy's port.
  ProcessResult probe = runProcess({"bash", "-c", "(exec 3<>/dev/tcp/127.0.0.1/9001) 2>/dev/null"});
  if (probe.ok()) GTEST_SKIP() << "something listens on 127.0.0.1:9001";
  for (const std::string shell : {"bash", "zsh"}) {
    ShellRun r = runInPaneShell(shell, home, "echo \"[${HTTP_PROXY-unset}] done=$ZANU_GLOBAL_PROXY_DONE\"");
    EXPECT_EQ(r.out, "[unset] done=1\n") << shell;
  }
}

TEST(PaneShellScript, NpmPrefixWrittenOnceAndNeverOverNvm) {
  test::TempHome home;
  ShellRun r = runInPaneShell("bash", home, "true", {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
  EXPECT_EQ(readFile(home.home() + "/.npmrc").value_or(""), "prefix=" + home.home() + "/.npm-global\n") << r.out;
  ASSERT_TRUE(writeFileAtomic(home.home() + "/.npmrc", "registry=x\n").has_value());
  runInPaneShell("bash", home, "true", {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
  EXPECT_EQ(readFile(home.home() + "/.npmrc").value_or(""), "registry=x\n");
  ASSERT_EQ(::unlink((home.home() + "/.npmrc").c_str()), 0);
  runInPaneShell("bash", home, "true", {{"ZANU_GLOBAL_PROXY_ENABLED", "0"}, {"NVM_DIR", "/opt/nvm"}});
  EXPECT_FALSE(fileExists(home.home() + "/.npmrc"));
}

TEST(TmuxChildren, NeverInheritTheServerToken) {
  test::TempHome home;
  ::setenv("ZANU_API_TOKEN", "server-token", 1);
  const std::string out = home.root() + "/pane.env";
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-77", "env > '" + out + "'; sleep 30"}).has_value());
  ASSERT_TRUE(test::eventually([&] { return readFile(out).value_or("").find("HOME=") != std::string::npos; }));
  EXPECT_EQ(readFile(out).value_or("").find("server-token"), std::string::npos);
  ::unsetenv("ZANU_API_TOKEN");
}

}  // namespace
}  // namespace zanu
