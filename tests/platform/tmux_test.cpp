#include <cstdlib>
#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/tmux.h"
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
