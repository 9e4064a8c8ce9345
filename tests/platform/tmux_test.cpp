#include <cstdlib>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/private_tmux.h"

namespace zanu {
namespace {

TEST(RunTmux, OutputAndErrors) {
  test::PrivateTmux home;
  ASSERT_TRUE(runTmux({"new-session", "-d", "-s", "probe", "-n", "main"}).has_value());
  auto name = runTmux({"display-message", "-p", "-t", "probe", "  #{window_name}  "});
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, "main");

  TmuxRun missing = runTmuxFull({"has-session", "-t", "=no-such-session"});
  ASSERT_FALSE(missing.ok());
  // The error names the failure; tmux's own message is kept apart for log lines.
  EXPECT_EQ(missing.err->message, "exit status 1");
  EXPECT_NE(missing.errOutput.find("can't find session"), std::string::npos) << missing.errOutput;
  EXPECT_EQ(missing.out, "");  // tmux's error output is never the result
}

TEST(RunTmux, HungTmuxTimesOut) {
  test::PrivateTmux home;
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
  EXPECT_EQ(run.err->kind, ErrorKind::Timeout);
  EXPECT_EQ(run.out, "partial");
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

// The server's secrets in its own environment: the tmux server it starts (and so every pane)
// and any other child never see them.
TEST(TmuxEnvironment, ServerSecretsStayOutOfTmuxAndChildren) {
  test::PrivateTmux home;
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"ZANU_API_TOKEN", "master-token-4711"}, {"ZANU_API_KEY", "zanu-key-4711"}, {"ANTHROPIC_API_KEY", "sk-ant-4711"}};
  for (const auto& [k, v] : secrets) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("ZANU_HARMLESS_SETTING", "kept", 1);
  ensureTmuxServer();
  auto global = runTmux({"show-environment", "-g"});
  std::string pane;
  if (runTmux({"new-session", "-d", "-s", "probe"})) {
    (void)runTmux({"send-keys", "-t", "probe", "env > " + home.root() + "/pane.env.tmp && mv " + home.root() +
                                                   "/pane.env.tmp " + home.root() + "/pane.env",
                   "Enter"});
    (void)test::eventually([&] {
      pane = readFile(home.root() + "/pane.env").value_or("");
      return !pane.empty();
    });
  }
  ProcessResult child = runProcess({"env"}, {});
  for (const auto& [k, v] : secrets) ::unsetenv(k.c_str());
  ::unsetenv("ZANU_HARMLESS_SETTING");
  ASSERT_TRUE(global.has_value());
  EXPECT_NE(global->find("ZANU_HARMLESS_SETTING=kept"), std::string::npos) << *global;
  EXPECT_NE(child.out.find("ZANU_HARMLESS_SETTING=kept"), std::string::npos);
  EXPECT_NE(pane.find("ZANU_HARMLESS_SETTING=kept"), std::string::npos) << pane;
  for (const auto& [k, v] : secrets) {
    EXPECT_EQ(global->find(v), std::string::npos) << k;
    EXPECT_EQ(pane.find(v), std::string::npos) << k;
    EXPECT_EQ(child.out.find(v), std::string::npos) << k;
  }
}

}  // namespace
}  // namespace zanu
