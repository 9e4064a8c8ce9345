#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <thread>
#include <atomic>
#include <mutex>
#include <pthread.h>

#include "base/files.h"
#include "base/io_errors.h"
#include "base/process.h"
#include "platform/local_command.h"
#include "support/eventually.h"
#include "support/private_tmux.h"
#include "support/scoped_env.h"

namespace zanu {
namespace {

using test::eventually;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string replaceCRLF(std::string s) {
  std::string out;
  for (char ch : s)
    if (ch != '\r') out += ch;
  return out;
}

std::string tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto r = runProcess(argv, opts);
  return trimmed(r.out);
}

// Reads the terminal until it ends, keeping what came.
class Drain {
 public:
  explicit Drain(localcommand::LocalCommand& c)
      : t_([this, &c] {
          char buf[1024];
          while (true) {
            auto n = c.Read(buf);
            std::lock_guard lock(mu_);
            if (!n) {
              end_ = n.error().message;
              return;
            }
            out_.append(buf, *n);
          }
        }) {}
  ~Drain() {
    if (t_.joinable()) t_.join();
  }
  void join() { t_.join(); }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string end() {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::string out_, end_;
  std::thread t_;
};

using test::ScopedEnv;

TEST(LocalCommand, TmuxClientUnderPtyStartsAt120x32AndResizes) {
  test::PrivateTmux home;
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "w-7", "-n", "main", "-x", "200", "-y", "50"}), "");
  // The backend as the web terminal makes it: close signal 1, no time-out option.
  auto factory = localcommand::NewFactory("tmux", {"attach", "-t", "w-7:main.0"}, {1, -1});
  auto cmd = factory.New();
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  auto& c = **cmd;
  Drain drain(c);

  EXPECT_TRUE(eventually([&] { return tmux({"list-clients", "-F", "#{client_width}x#{client_height}"}) == "120x32"; }));
  EXPECT_EQ(toJSON(c.WindowTitleVariables()),
            R"({"command":"tmux","argv":["attach","-t","w-7:main.0"],"pid":)" + std::to_string(c.Pid()) + "}");

  ASSERT_TRUE(c.ResizeTerminal(100, 30).has_value());
  EXPECT_TRUE(eventually([&] { return tmux({"list-clients", "-F", "#{client_width}x#{client_height}"}) == "100x30"; }));

  // Close ends the client itself, not through its ten-second time-out.
  EXPECT_TRUE(c.Close().has_value());
  EXPECT_TRUE(c.released());
  drain.join();
  EXPECT_EQ(drain.end(), kEndOfStream);
  EXPECT_EQ(tmux({"list-clients"}), "");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "w-7");
}

TEST(LocalCommand, ChildEnvironmentDropsTmuxAndSetsTerminal) {
  test::PrivateTmux home;
  ScopedEnv a("TMUX", "/tmp/tmux-0/default,123,0");
  ScopedEnv b("TMUX_PANE", "%9");
  ScopedEnv c("TERM", "dumb");
  ScopedEnv d("TMUX_KEEP_ME", "yes");
  auto cmd = localcommand::New("env", {}, {});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  Drain drain(**cmd);
  drain.join();  // env prints and exits: the read ends
  std::string out = replaceCRLF(drain.out());
  std::vector<std::string> lines;
  for (size_t p = 0; p < out.size();) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    lines.push_back(out.substr(p, e - p));
    p = e + 1;
  }
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("TMUX="), 0) << out;
  EXPECT_EQ(count("TMUX_PANE="), 0);
  EXPECT_EQ(count("TMUX_KEEP_ME=yes"), 1);
  EXPECT_EQ(count("TMUX_TMPDIR="), 1);
  EXPECT_EQ(count("TERM="), 1);
  EXPECT_EQ(count("TERM=xterm-256color"), 1);
  EXPECT_EQ(count("LANG=en_US.UTF-8"), 1);
  EXPECT_EQ(count("LC_ALL=en_US.UTF-8"), 1);
  (*cmd)->Close();
}

TEST(LocalCommand, AfterExitInputIsRefusedAndResizeSkipped) {
  test::PrivateTmux home;
  auto cmd = localcommand::New("true", {}, {});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  auto& c = **cmd;
  Drain drain(c);
  drain.join();
  ASSERT_TRUE(eventually([&] { return c.released(); }));
  auto w = c.Write("ls\r");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, kClosedPipe);
  EXPECT_TRUE(c.ResizeTerminal(80, 24).has_value());
  char buf[16];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kEndOfStream);
  EXPECT_TRUE(c.Close().has_value());
}

TEST(LocalCommand, CloseSignalsTheGroupOnlyOnce) {
  test::PrivateTmux home;
  std::string log = home.root() + "/signals";
  ScopedEnv e("SIGNAL_LOG", log.c_str());
  std::string ready = home.root() + "/ready";
  ScopedEnv r("READY_FILE", ready.c_str());
  // HUP is noted and survived; USR1 is noted and ends the script. Pending traps run in
  // signal-number order, so a second HUP would be noted before the USR1.
  auto cmd = localcommand::New(
      "bash",
      {"-c",
       R"(trap 'echo hup >> "$SIGNAL_LOG"' HUP; trap 'echo usr1 >> "$SIGNAL_LOG"; exit 0' USR1; )"
       R"(touch "$READY_FILE"; while :; do sleep 0.05; done)"},
      {localcommand::WithCloseSignal(SIGHUP), localcommand::WithCloseTimeout(std::chrono::milliseconds(1))});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  auto& c = **cmd;
  Drain drain(c);
  ASSERT_TRUE(eventually([&] { return fileExists(ready); }));

  EXPECT_TRUE(c.Close().has_value());
  ASSERT_TRUE(eventually([&] { return readFile(log).value_or("") == "hup\n"; }));
  EXPECT_FALSE(c.released());
  EXPECT_TRUE(c.Close().has_value());
  ::kill(c.Pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return readFile(log).value_or("").find("usr1") != std::string::npos; }));
  EXPECT_EQ(readFile(log).value_or(""), "hup\nusr1\n");
  EXPECT_TRUE(eventually([&] { return c.released(); }));
}

TEST(LocalCommand, StartFailures) {
  test::PrivateTmux home;
  localcommand::failNextStartForTest("no pty left");
  auto forced = localcommand::New("tmux", {"attach"}, {});
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().message, "failed to start command `tmux` under pty: no pty left");

  auto missing = localcommand::New("zanu-no-such-program", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("failed to start command `zanu-no-such-program` under pty: "))
      << missing.error().message;

  // The seam fails one start only.
  auto ok = localcommand::New("true", {}, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  (*ok)->Close();
}

TEST(LocalCommand, FactoryAppendsArgParameters) {
  test::PrivateTmux home;
  auto f = localcommand::NewFactory("echo", {"a"}, {1, 0});
  EXPECT_EQ(f.Name(), "local command");
  EXPECT_EQ(f.opts.size(), 2u);  // a time-out of 0 seconds is an option too
  EXPECT_EQ(localcommand::NewFactory("echo", {}, {1, -1}).opts.size(), 1u);
  auto cmd = f.New({{"arg", {"b", "c"}}});
  ASSERT_TRUE(cmd.has_value());
  Drain drain(**cmd);
  drain.join();
  EXPECT_EQ(drain.out(), "a b c\r\n");
  EXPECT_EQ(toJSON((*cmd)->WindowTitleVariables()["argv"]), R"(["a","b","c"])");
}

// The size of the child's terminal, read from its standard input: exact at the moment of the
// call, with no program in between. Waits until the child has taken the terminal as its input.
std::string childTerminalSize(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  bool onTerminal = eventually([&] {
    char target[64] = {};
    return ::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("/dev/pts/");
  });
  if (!onTerminal) return "not on a terminal";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) return "open failed";
  winsize ws{};
  int r = ioctl(fd, TIOCGWINSZ, &ws);
  ::close(fd);
  if (r != 0) return "TIOCGWINSZ failed";
  return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

TEST(LocalCommand, TerminalSizeStaysWithinBounds) {
  test::PrivateTmux home;
  ASSERT_EQ(localcommand::kMaxTerminalColumns, 3000);
  ASSERT_EQ(localcommand::kMaxTerminalRows, 1000);
  struct Case {
    int width, height;
    bool accepted;
    std::string size;  // the terminal's size afterwards
  };
  // Run in order on one terminal, starting at 120x32; a refusal leaves the size before it.
  const std::vector<Case> cases = {
      {100, 30, true, "100x30"},     {65535, 65535, true, "3000x1000"}, {-1, -1, false, "3000x1000"},
      {0, 24, false, "3000x1000"},   {80, 0, false, "3000x1000"},      {-65536, 24, false, "3000x1000"},
      {2999, 999, true, "2999x999"}, {3001, 5, true, "3000x5"},        {1, 1, true, "1x1"},
  };
  auto cmd = localcommand::New("sleep", {"60"}, {});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  auto& c = **cmd;
  EXPECT_EQ(childTerminalSize(c.Pid()), "120x32");
  for (const auto& k : cases) {
    auto st = c.ResizeTerminal(k.width, k.height);
    EXPECT_EQ(st.has_value(), k.accepted) << k.width << "x" << k.height;
    if (!st) {
      EXPECT_EQ(st.error().message, fmt::format("terminal size {}x{} out of range", k.width, k.height));
    }
    EXPECT_EQ(childTerminalSize(c.Pid()), k.size) << k.width << "x" << k.height;
  }
  EXPECT_TRUE(c.Close().has_value());

  // A start opens at the size it is given, within the same bounds.
  auto wide = localcommand::New("sleep", {"60"}, {}, {65535, 40});
  ASSERT_TRUE(wide.has_value()) << wide.error().message;
  EXPECT_EQ(childTerminalSize((*wide)->Pid()), "3000x40");
  EXPECT_TRUE((*wide)->Close().has_value());
  auto none = localcommand::New("sleep", {"60"}, {}, {0, 40});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "failed to start command `sleep` under pty: terminal size 0x40 out of range");
}

// A terminal's program starts without a copy of the server: a fork copies the page table of
// every thread's memory (seconds in a large, busy server), and a terminal closed meanwhile
// holds its thread, pty and socket all that time.
std::atomic<int> gForks{0};

TEST(LocalCommand, StartsWithoutForkingTheServer) {
  test::PrivateTmux home;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork([] { gForks++; }, nullptr, nullptr); });
  const int before = gForks.load();
  auto cmd = localcommand::New("bash", {"-c", "tty; echo pgid=$(ps -o pgid= $$ | tr -d ' ') sid=$(ps -o sid= $$ | tr -d ' ') pid=$$"}, {});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  EXPECT_EQ(gForks.load(), before);
  // Still the session leader of its own terminal, which is its controlling one.
  Drain drain(**cmd);
  drain.join();
  const std::string out = replaceCRLF(drain.out());
  const std::string pid = std::to_string((*cmd)->Pid());
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("pgid=" + pid + " sid=" + pid + " pid=" + pid), std::string::npos) << out;
}

// On the server's exit every child still running is ended and reaped: the hang-up first, the
// kill signal for one that survives it.
TEST(LocalCommand, EndAllChildrenReapsEveryChild) {
  test::PrivateTmux home;
  const std::string ready = home.root() + "/ready";
  ScopedEnv r("READY_FILE", ready.c_str());
  auto plain = localcommand::New("sleep", {"100"}, {});
  auto stubborn = localcommand::New("bash", {"-c", R"(trap '' HUP; touch "$READY_FILE"; while :; do sleep 0.05; done)"}, {});
  ASSERT_TRUE(plain.has_value() && stubborn.has_value());
  ASSERT_TRUE(eventually([&] { return fileExists(ready); }));
  Drain a(**plain), b(**stubborn);
  const std::vector<pid_t> pids = {(*plain)->Pid(), (*stubborn)->Pid()};
  EXPECT_GE(localcommand::liveChildCount(), 2u);
  localcommand::endAllChildren(std::chrono::milliseconds(300));
  for (pid_t pid : pids) {
    // Reaped, not a zombie: the process id is gone.
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
  a.join();
  b.join();
  EXPECT_TRUE(eventually([&] { return (*plain)->released() && (*stubborn)->released(); }));
  plain->reset();
  stubborn->reset();
  EXPECT_TRUE(eventually([&] { return localcommand::liveChildCount() == 0; }));
}

}  // namespace
}  // namespace zanu
