#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/process.h"
#include "platform/msys.h"
#include "support/server_process.h"

namespace zanu {
namespace {

TEST(MsysRoot, CandidateOrderAndFirstWithBashWins) {
  struct Case {
    std::string env, exeDir;
    std::set<std::string> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "", {}, ""},
      {"", "", {"C:\\msys64\\usr\\bin\\bash.exe"}, "C:\\msys64"},
      {"", "", {"C:\\msys64\\usr\\bin\\bash.exe", "C:\\tools\\msys64\\usr\\bin\\bash.exe"}, "C:\\tools\\msys64"},
      // An env root without bash is passed over.
      {"  D:\\m  ", "E:\\app", {"E:\\app\\msys64\\usr\\bin\\bash.exe"}, "E:\\app\\msys64"},
      {"D:\\m", "E:\\app", {"D:\\m\\usr\\bin\\bash.exe", "E:\\app\\msys64\\usr\\bin\\bash.exe"}, "D:\\m"},
      // No executable folder: that candidate is skipped.
      {"", "", {"\\msys64\\usr\\bin\\bash.exe", "C:\\msys64\\usr\\bin\\bash.exe"}, "C:\\msys64"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.existing.count(p) > 0; };
    EXPECT_EQ(msysRootWith(c.env, c.exeDir, exists), c.want) << c.env << "|" << c.exeDir;
  }
  EXPECT_EQ(msysRootCandidates(" X ", "Y"),
            (std::vector<std::string>{"X", "Y\\msys64", "C:\\tools\\msys64", "C:\\msys64"}));
}

TEST(MsysEnvironment, PreparationTable) {
  struct Case {
    std::map<std::string, std::string> before;
    MsysEnvInput in;
    std::map<std::string, std::string> want;  // only the keys checked
  };
  const std::string prefix = "C:\\m\\usr\\bin;";
  const std::vector<Case> cases = {
      {{{"PATH", "X"}}, {"C:\\m", false, ""},
       {{"PATH", prefix + "X"}, {"MSYS", "noglob"}, {"MSYSTEM", "MSYS"}, {"CHERE_INVOKING", "1"},
        {"MSYS2_PATH_TYPE", "inherit"}}},
      {{{"PATH", "X"}}, {"C:\\m", true, "C:\\Users\\dev"},
       {{"PATH", prefix + "C:\\m\\mingw64\\bin;C:\\Users\\dev\\.local\\bin;X"}}},
      // Already prefixed: unchanged; prefix elsewhere: added again in front.
      {{{"PATH", prefix + "X"}}, {"C:\\m", false, ""}, {{"PATH", prefix + "X"}}},
      {{{"PATH", "Y;" + prefix}}, {"C:\\m", false, ""}, {{"PATH", prefix + "Y;" + prefix}}},
      {{{"MSYS", "winsymlinks"}}, {"C:\\m", false, ""}, {{"MSYS", "winsymlinks noglob"}}},
      {{{"MSYS", "a noglob b"}}, {"C:\\m", false, ""}, {{"MSYS", "a noglob b"}}},
      {{{"MSYSTEM", "MINGW64"}}, {"C:\\m", false, ""}, {{"MSYSTEM", "MINGW64"}}},
      {{{"USERPROFILE", "C:\\Users\\dev"}, {"HOME", "/old"}}, {"C:\\m", false, ""}, {{"HOME", "/c/Users/dev"}}},
      {{{"HOME", "/keep"}}, {"C:\\m", false, ""}, {{"HOME", "/keep"}}},
  };
  for (const auto& c : cases) {
    auto env = c.before;
    auto logs = prepareMsysEnvironment(env, c.in);
    for (const auto& [k, v] : c.want) EXPECT_EQ(env[k], v) << k;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "[platform] MSYS2 runtime: C:\\m (usr\\bin prepended to PATH)");
  }
  std::map<std::string, std::string> env{{"PATH", "X"}};
  auto logs = prepareMsysEnvironment(env, {"", false, ""});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "X"}}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("no MSYS2 runtime found"), std::string::npos);
}

TEST(ToPosixPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"C:\\Users\\dev\\work", "/c/Users/dev/work"},
      {"C:", "/c"},
      {"C:\\", "/c"},
      {"D:a\\b", "/d/a/b"},
      {"\\\\host\\share\\x", "//host/share/x"},
      {"1:\\x", "1:/x"},
      {"/c/already", "/c/already"},
      {"z:/x/y", "/z/x/y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toPosixPath(in), want) << in;
}

// Real tmux on a private socket: the anchor session comes up and the shell is set.
TEST(EnsureTmuxServer, StartsAnchorSessionOnce) {
  char tmpl[] = "/tmp/zanu-tmux-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TMUX_TMPDIR", tmpl, 1);
  ::unsetenv("TMUX");
  ensureTmuxServer();
  auto sessions = runProcess({"tmux", "list-sessions", "-F", "#{session_name}"});
  EXPECT_TRUE(sessions.ok()) << sessions.err;
  EXPECT_EQ(sessions.out, "zanu-boot\n");
  auto shell = runProcess({"tmux", "show-options", "-g", "default-shell"});
  EXPECT_EQ(shell.out, "default-shell /usr/bin/bash\n");
  // A second call finds the server and creates nothing.
  ensureTmuxServer();
  sessions = runProcess({"tmux", "list-sessions", "-F", "#{session_name}"});
  EXPECT_EQ(sessions.out, "zanu-boot\n");
  runProcess({"tmux", "kill-server"});
  test::removeTestDir(tmpl);
}

}  // namespace
}  // namespace zanu
