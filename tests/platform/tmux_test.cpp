#include <cstdlib>
#include <functional>
#include <set>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/private_tmux.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

TEST(RunTmux, OutputAndErrors) {
  test::PrivateTmux home;
  auto probe = tmuxNewSession("probe", "main", "");
  ASSERT_TRUE(probe.has_value()) << probe.error().message;
  EXPECT_EQ(probe->text(), "=probe:");
  EXPECT_EQ(probe->session(), "probe");
  auto name = runTmux("display-message", *probe, {"-p", "  #{window_name}  "});
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, "main");

  // A second session of that name is not made, and gives no target.
  EXPECT_FALSE(tmuxNewSession("probe", "main", "").has_value());

  (void)runTmux({"kill-server"});
  TmuxRun missing = runTmuxFull("has-session", *probe, {});
  ASSERT_FALSE(missing.ok());
  // The error names the failure; tmux's own message is kept apart for log lines.
  EXPECT_EQ(missing.err->message, "exit status 1");
  EXPECT_FALSE(missing.errOutput.empty());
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
    (void)test::tmuxCli({"send-keys", "-t", "probe", "env > " + home.root() + "/pane.env.tmp && mv " + home.root() +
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

namespace zanu {
namespace {

// The kept session list: a change made through the runner shows on the next call, one made
// behind its back within the refresh time, and calls in between start no tmux of their own.
TEST(LiveTmuxSessions, FollowsChangesWithoutATmuxPerCall) {
  test::PrivateTmux home;
  // A tmux that notes each run before handing on to the real one.
  const std::string real = lookPath("tmux");
  ASSERT_FALSE(real.empty());
  const std::string bin = home.root() + "/bin", runs = home.root() + "/runs.log";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  ASSERT_TRUE(writeFileAtomic(bin + "/tmux", "#!/bin/sh\necho \"$1\" >> '" + runs + "'\nexec '" + real + "' \"$@\"\n", 0755)
                  .has_value());
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto listings = [&] {
    int n = 0;
    for (const auto& line : splitString(readFile(runs).value_or(""), "\n")) n += line == "list-sessions";
    return n;
  };

  EXPECT_TRUE(liveTmuxSessions().empty());  // no server yet
  auto alpha = tmuxNewSession("alpha", "main", "");
  auto beta = tmuxNewSession("beta", "main", "");
  ASSERT_TRUE(alpha.has_value() && beta.has_value());
  EXPECT_EQ(liveTmuxSessions(), (std::set<std::string>{"alpha", "beta"}));

  // Many calls in a row: at most one listing per refresh time, not one per call.
  const int before = listings();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(liveTmuxSessions().contains("alpha"));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LE(listings() - before, 2 + static_cast<int>(elapsed / std::chrono::milliseconds(500)));

  ASSERT_TRUE(runTmux("kill-session", *beta).has_value());
  EXPECT_EQ(liveTmuxSessions(), (std::set<std::string>{"alpha"}));
  ASSERT_TRUE(runTmux("rename-session", *alpha, {"gamma"}).has_value());
  EXPECT_EQ(liveTmuxSessions(), (std::set<std::string>{"gamma"}));

  // Made by another program: seen once the list is refreshed.
  ASSERT_TRUE(runProcess({real, "new-session", "-d", "-s", "outside"}).ok());
  EXPECT_TRUE(test::eventually([] { return liveTmuxSessions().contains("outside"); }));
  ::setenv("PATH", oldPath.c_str(), 1);

  {
    test::PrivateTmux other;  // another socket: its own, empty list at once
    EXPECT_TRUE(liveTmuxSessions().empty());
  }
  EXPECT_EQ(liveTmuxSessions(), (std::set<std::string>{"gamma", "outside"}));
  ASSERT_TRUE(runTmux({"kill-server"}).has_value());
  EXPECT_TRUE(liveTmuxSessions().empty());
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

// The runner takes a target only as an issued one, and a name it hands tmux is never read as
// a format (which runs "#(...)") or an option: each refused run changes nothing.
TEST(RunTmux, TargetsOnlyAsIssuedNamesNeverFormatsOrOptions) {
  test::PrivateTmux home;
  auto probe = tmuxNewSession("probe", "main", "");
  ASSERT_TRUE(probe.has_value()) << probe.error().message;
  const std::string marker = home.root() + "/PWN-FMT";
  struct Case {
    std::string what;
    std::function<TmuxRun()> run;
  };
  const std::vector<Case> refused = {
      {"target as text", [] { return runTmuxFull({"kill-session", "-t", "=probe"}); }},
      {"target in an option cluster", [] { return runTmuxFull({"kill-session", "-at", "=probe"}); }},
      {"a second target", [&] { return runTmuxFull("kill-session", *probe, {"-t", "=probe"}); }},
      {"rename to a format", [&] { return runTmuxFull("rename-window", *probe, {"--", "#(touch " + marker + ")"}); }},
      {"rename to an option", [&] { return runTmuxFull("rename-window", *probe, {"--", "-d"}); }},
      {"window named by a format", [&] { return runTmuxFull("new-window", *probe, {"-n", "#(touch " + marker + ")"}); }},
      {"session named as an option", [] { return runTmuxFull({"new-session", "-d", "-s", "-x"}); }},
      {"session named by a format", [&] { return runTmuxFull({"new-session", "-d", "-s", "#(touch " + marker + ")"}); }},
      {"session made under a format",
       [] {
         TmuxRun r;
         if (auto t = tmuxNewSession("a#{pane_pid}", "main", ""); !t) r.err = t.error();
         return r;
       }},
      {"a name with a control character", [&] { return runTmuxFull("rename-session", *probe, {"x\x1b[2J"}); }},
      {"window started in a format folder",
       [&] { return runTmuxFull("new-window", *probe, {"-d", "-c", home.root() + "/#(touch " + marker + ")"}); }},
      {"folder in an option cluster",
       [&] { return runTmuxFull("new-window", *probe, {"-dc", home.root() + "/#(touch " + marker + ")"}); }},
      {"folder glued to its option",
       [&] { return runTmuxFull("split-window", *probe, {"-d", "-c" + home.root() + "/#(touch " + marker + ")"}); }},
      {"session started in a format folder",
       [&] {
         TmuxRun r;
         if (auto t = tmuxNewSession("other", "main", home.root() + "/#(touch " + marker + ")"); !t) r.err = t.error();
         return r;
       }},
  };
  for (const auto& c : refused) {
    TmuxRun r = c.run();
    EXPECT_FALSE(r.ok()) << c.what;
    if (r.ok()) continue;
    EXPECT_EQ(r.err->kind, ErrorKind::BadRequest) << c.what << ": " << r.err->message;
  }
  EXPECT_EQ(runTmux({"list-sessions", "-F", "#{session_name}"}).value_or(""), "probe");
  EXPECT_EQ(runTmux("list-windows", *probe, {"-F", "#{window_name}"}).value_or(""), "main");
  EXPECT_FALSE(fileExists(marker));

  // Plain names pass.
  EXPECT_TRUE(runTmux("rename-window", *probe, {"--", "build-2 (ok)"}).has_value());
  EXPECT_TRUE(runTmux("new-window", *probe, {"-d", "-n", "logs", "-c", home.root(), "-P", "-F", "#{window_name}"}).has_value());
  EXPECT_EQ(runTmux("list-windows", *probe, {"-F", "#{window_name}"}).value_or(""), "build-2 (ok)\nlogs");
}

}  // namespace
}  // namespace zanu
