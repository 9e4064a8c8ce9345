#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "support/eventually.h"

namespace zanu {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, const ProcessOptions& opts = {}) {
  return runProcess({"sh", "-c", script}, opts);
}

// True once the process is gone or a zombie; waits at most a few seconds for the kernel.
bool processDead(pid_t pid) {
  return test::eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }, 5s, 10ms);
}

TEST(RunProcess, OutputErrorAndExitCode) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(r.error.empty());
  EXPECT_FALSE(r.ok());

  auto ok = runProcess({"printf", "%s|", "a b", "$HOME", "'q'"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "a b|$HOME|'q'|");  // arguments reach the program untouched

  auto merged = sh("printf 1; printf 2 >&2; printf 3", {.mergeStderr = true});
  EXPECT_EQ(merged.out, "123");
  EXPECT_EQ(merged.err, "");
}

TEST(RunProcess, Stdin) {
  EXPECT_EQ(runProcess({"cat"}, {.stdinData = "hello\n"}).out, "hello\n");
  // No stdin data: the child reads end of file at once instead of blocking.
  auto none = runProcess({"cat"});
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(runProcess({"cat"}, {.stdinData = ""}).out, "");

  // A child that exits without reading a large input must not take the caller down.
  auto ignored = runProcess({"true"}, {.stdinData = std::string(8 << 20, 'x')});
  EXPECT_TRUE(ignored.ok()) << ignored.error;
}

TEST(RunProcess, LargeStreamsBothWays) {
  std::string input(6 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto echo = runProcess({"cat"}, {.stdinData = input});
  ASSERT_TRUE(echo.ok()) << echo.error;
  EXPECT_EQ(echo.out.size(), input.size());
  EXPECT_TRUE(echo.out == input);

  // Fills stderr first: a caller that drained stdout alone would deadlock.
  auto both = sh("head -c 5000000 /dev/zero >&2; head -c 7000000 /dev/zero");
  ASSERT_TRUE(both.ok()) << both.error;
  EXPECT_EQ(both.err.size(), 5000000u);
  EXPECT_EQ(both.out.size(), 7000000u);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  // The background sleep keeps stdout open: only a group kill ends the run.
  auto r = sh("sleep 30 & echo $!; printf partial; wait", {.timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "timed out after 300ms");
  EXPECT_FALSE(r.ok());
  auto lines = splitString(r.out, "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1], "partial");
  auto pid = parseInt64(lines[0]);
  ASSERT_TRUE(pid) << r.out;
  EXPECT_TRUE(processDead(static_cast<pid_t>(*pid)));

  // Outputs closed early: the time-out still ends the run.
  auto closed = sh("exec >&- 2>&-; sleep 30", {.timeout = 300ms});
  EXPECT_TRUE(closed.timedOut);
  EXPECT_EQ(closed.error, "timed out after 300ms");

  auto fast = sh("printf done", {.timeout = 30s});
  EXPECT_TRUE(fast.ok());
  EXPECT_FALSE(fast.timedOut);
  EXPECT_EQ(fast.out, "done");
}

// Cancellation kills the whole group, both while the outputs are open and after they closed.
TEST(RunProcess, CancellationKillsTheWholeGroup) {
  for (const char* script : {"sleep 30 & echo $! > \"$PIDS\"; echo up; wait",
                             "sleep 30 & echo $! > \"$PIDS\"; echo up; exec >&- 2>&-; wait"}) {
    SCOPED_TRACE(script);
    char tmpl[] = "/tmp/zanu-cancel-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::atomic<bool> stop{false};
    std::string seen;
    ProcessOptions o;
    o.env = {{"PIDS", tmpl}};
    o.onOutput = [&](int stream, std::string_view bytes) {
      EXPECT_EQ(stream, 1);
      seen += bytes;
      if (seen.contains("up")) stop = true;
    };
    o.cancelled = [&] { return stop.load(); };
    auto r = sh(script, o);
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_TRUE(r.out.empty()) << "handed over, not kept";
    std::ifstream pids(tmpl);
    pid_t pid = 0;
    pids >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processDead(pid));
    ::unlink(tmpl);
  }
}

// Output written straight to a descriptor: a daemon left holding it does not hold up the run.
TEST(RunProcess, OutputToDescriptor) {
  char tmpl[] = "/tmp/zanu-out-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string pidFile = std::string(tmpl) + ".pid";
  auto r = sh("echo out; echo err >&2; sleep 30 & echo $! > " + pidFile + "; exit 3",
              {.stdoutFd = fd, .stderrFd = fd});
  std::ifstream pids(pidFile);
  pid_t pid = 0;
  pids >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ::unlink(pidFile.c_str());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  ::close(fd);
  std::ifstream in(tmpl);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out\nerr\n");
  ::unlink(tmpl);
}

TEST(RunProcess, StartFailures) {
  auto missing = runProcess({"zanu-no-such-program"});
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_EQ(missing.error, "exec: \"zanu-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(missing.ok());

  auto badPath = runProcess({"/nonexistent/prog"});
  EXPECT_EQ(badPath.exitCode, -1);
  EXPECT_EQ(badPath.error, "fork/exec /nonexistent/prog: no such file or directory");

  // A relative program path is resolved in the child's working folder.
  std::string dir = ::testing::TempDir() + "zanu-rel-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(::symlink(lookPath("echo").c_str(), (dir + "/myecho").c_str()), 0);
  auto rel = runProcess({"./myecho", "hi"}, {.cwd = dir});
  EXPECT_TRUE(rel.ok()) << rel.error;
  EXPECT_EQ(rel.out, "hi\n");
  std::filesystem::remove_all(dir);

  auto quoted = runProcess({"no\"such"});
  EXPECT_EQ(quoted.error, "exec: \"no\\\"such\": executable file not found in $PATH");

  auto badCwd = runProcess({"pwd"}, {.cwd = "/nonexistent-dir"});
  EXPECT_EQ(badCwd.exitCode, -1);
  EXPECT_EQ(badCwd.error, "chdir /nonexistent-dir: no such file or directory");

  EXPECT_FALSE(runProcess({}).error.empty());

  auto killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.error, "signal: terminated");
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
  std::string dir = ::testing::TempDir() + "zanu-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string real = std::filesystem::canonical(dir);

  auto r = sh("printf '%s|%s|%s' \"$ZANU_T1\" \"$HOME\" \"$(pwd -P)\"",
              {.cwd = dir, .env = {{"ZANU_T1", "one two"}, {"HOME", "/elsewhere"}}});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "one two|/elsewhere|" + real);
  // Inherited variables stay visible when not overridden.
  ::setenv("ZANU_PROCESS_TEST_VAR", "inherited", 1);
  EXPECT_EQ(sh("printf %s \"$ZANU_PROCESS_TEST_VAR\"").out, "inherited");
  ::unsetenv("ZANU_PROCESS_TEST_VAR");
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, ManyThreadsAtOnce) {
  // Pipes of one run must never leak into a child of another, or that run would hang.
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        std::string want = std::to_string(t) + ":" + std::to_string(i);
        auto r = runProcess({"cat"}, {.timeout = 60s, .stdinData = want});
        if (!r.ok() || r.out != want) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(ShellQuote, RoundTripsThroughBash) {
  std::vector<std::string> cases = {
      "", "plain", "it's", "''", "a b\tc\nd", "$HOME `id` $(id) \\ \" ! * ?", "é中😀", "-n", "'\\''",
  };
  for (const auto& s : cases) {
    std::string q = shellQuote(s);
    auto r = runProcess({"bash", "-c", "printf %s " + q});
    ASSERT_TRUE(r.ok()) << r.error << r.err;
    EXPECT_EQ(r.out, s) << q;
  }
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(LookPath, SearchesPath) {
  std::string sh = lookPath("sh");
  EXPECT_TRUE(!sh.empty() && sh[0] == '/') << sh;
  EXPECT_EQ(lookPath("zanu-no-such-program"), "");
  EXPECT_EQ(lookPath(sh), sh);
  EXPECT_EQ(lookPath(""), "");
}

}  // namespace
}  // namespace zanu
