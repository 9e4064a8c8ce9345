// First-run dialog answers against a fake Claude Code / Codex in a real tmux pane.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"
#include <unistd.h>
#include "launch/first_run_answers.h"
#include "platform/tmux.h"
#include "core/db.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

struct Event {
  double t;
  std::string what;
};

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    autoConfirmPacing p;
    p.pass = std::chrono::milliseconds(20);
    p.idleCap = p.pass;  // every pass at the same pace: these tests follow the dialogs' timing
    p.maxPasses = 3000;
    setAutoConfirmPacing(p);
    home_.initDatabase();
  }
  // The panes here are panes of this server: each session made has its row.
  static void paneRow(const std::string& session) {
    ASSERT_TRUE(db()->run("INSERT OR IGNORE INTO agent_config (pane_id, termd_port) VALUES (?, 1)",
                          {session + ":main.0"}));
  }

  // A program named `name` (so tmux reports it as the pane's program) running the fake.
  std::string program(const std::string& name) {
    ProcessResult py = runProcess({"python3", "-c", "import sys; print(sys.executable)"});
    EXPECT_TRUE(py.ok());
    const std::string dir = home_.root() + "/bin";
    EXPECT_TRUE(mkdirAll(dir).has_value());
    const std::string path = dir + "/" + name;
    (void)::symlink(trimSpace(py.out).c_str(), path.c_str());
    return path;
  }

  void start(const std::string& session, const std::string& name, const std::string& args,
             const std::string& before = "") {
    const std::string fake = std::string(test::sourceRootPath()) + "/tests/fixtures/fake_agents/fake_dialogs.py";
    const std::string cmd = before + "exec " + shellQuote(program(name)) + " " + shellQuote(fake) + " " + args +
                            " --events " + shellQuote(events_);
    paneRow(session);
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "120", "-y", "40", cmd}).has_value());
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& line : splitString(readFile(events_).value_or(""), "\n")) {
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({std::stod(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
  }

  int count(const std::string& what) {
    int n = 0;
    for (const auto& e : events()) n += e.what == what;
    return n;
  }

  test::TempHome home_;
  std::string events_ = home_.root() + "/events.log";
};

TEST_F(FirstRunTest, ClaudeThemeShownTwiceIsPaced) {
  start("w-1", "claude", "--screens theme,theme,claude_ready");
  test::LogCapture logs;
  runClaudeAutoConfirmLoop("w-1:main.0", false);
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-1:main.0 ready")) << logs.text();
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-1:main.0 theme selected")) << logs.text();

  auto ev = events();
  double firstShow = -1;
  std::vector<double> enters;
  for (const auto& e : ev) {
    if (e.what == "show theme" && firstShow < 0) firstShow = e.t;
    if (e.what == "key enter") enters.push_back(e.t);
  }
  ASSERT_GE(enters.size(), 2u);
  EXPECT_LE(enters.size(), 4u);
  EXPECT_GE(enters[1] - firstShow, 1.5);
}

TEST_F(FirstRunTest, ClaudeBypassChoiceMovesToAcceptThenConfirms) {
  start("w-2", "claude", "--screens trust,bypass,claude_ready");
  test::LogCapture logs;
  runClaudeAutoConfirmLoop("w-2:main.0", true);
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-2:main.0 trust workspace")) << logs.text();
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-2:main.0 move selection to accept bypass mode")) << logs.text();
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-2:main.0 confirm selected bypass accept option")) << logs.text();
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-2:main.0 ready")) << logs.text();

  auto ev = events();
  bool inBypass = false, sawDown = false;
  std::vector<std::string> keys;
  for (const auto& e : ev) {
    if (e.what == "show bypass") inBypass = true;
    else if (e.what.starts_with("show ")) inBypass = false;
    else if (inBypass && e.what.starts_with("key ")) keys.push_back(e.what);
    if (e.what == "key down") sawDown = true;
    EXPECT_NE(e.what, "exit");
  }
  EXPECT_TRUE(sawDown);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "key enter");
  for (size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_EQ(keys[i], "key down") << i;
}

TEST_F(FirstRunTest, CodexUpdateAnsweredTwiceThenTrustWithLiteralOne) {
  start("w-3", "codex", "--screens codex_update,codex_trust,codex_ready --update-seconds 6");
  test::LogCapture logs;
  runCodexAutoConfirmLoop("w-3:main.0");
  EXPECT_TRUE(logs.contains("[codex-auto-confirm] w-3:main.0 ready")) << logs.text();
  EXPECT_TRUE(logs.contains("[codex-auto-confirm] w-3:main.0 trust workspace 1+Enter #1")) << logs.text();
  EXPECT_FALSE(logs.contains("dismiss update prompt #3")) << logs.text();

  int updates = 0, trusts = 0;
  std::string screen;
  for (const auto& e : events()) {
    if (e.what.starts_with("show ")) screen = e.what.substr(5);
    else if (e.what == "key char:2" && screen == "codex_update") ++updates;
    else if (e.what == "key char:1" && screen == "codex_trust") ++trusts;
  }
  EXPECT_GE(updates, 1);
  EXPECT_LE(updates, 2);
  EXPECT_GE(trusts, 1);
  EXPECT_LE(trusts, 4);
}

TEST_F(FirstRunTest, LateProgramStillAnswered) {
  autoConfirmPacing p;
  p.pass = std::chrono::milliseconds(50);
  p.idleCap = p.pass;
  p.maxPasses = 60;  // at least 3 s from when the program shows
  setAutoConfirmPacing(p);
  // Not running for 2 s, then a blank screen for 2 s before the dialog.
  start("w-4", "claude", "--screens theme,claude_ready --delay 2", "sleep 2; ");
  test::LogCapture logs;
  runClaudeAutoConfirmLoop("w-4:main.0", false);
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-4:main.0 ready")) << logs.text();
  EXPECT_GE(count("key enter"), 1);
}

TEST_F(FirstRunTest, ANewLoopEndsTheOlderOne) {
  paneRow("w-5");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-5", "-n", "main", "sleep 60"}).has_value());
  autoConfirmPacing p;
  p.pass = std::chrono::milliseconds(20);
  p.idleCap = std::chrono::milliseconds(100);
  p.maxPasses = 1000000;
  setAutoConfirmPacing(p);
  // Tasks of earlier tests (a screen clear after "ready") end first, so the count is this
  // test's: the main thread alone.
  ASSERT_TRUE(test::eventually([&] { return liveTaskCount() == 1; }, std::chrono::seconds(10))) << liveTaskCount();
  const int before = liveTaskCount();
  autoConfirmCodexTrust("w-5:main.0");
  EXPECT_EQ(liveTaskCount(), before + 1);
  p.maxPasses = 5;
  setAutoConfirmPacing(p);
  // The newer loop runs to its own limit; the older one must not outlive it by its million passes.
  runCodexAutoConfirmLoop("w-5:main.0");
  EXPECT_TRUE(test::eventually([&] { return liveTaskCount() == before; }, std::chrono::seconds(30))) << before << " " << liveTaskCount();
}

// A pane whose agent program never runs (not installed: the start-up gave up and the shell is
// back) ends its loop once the idle prompt has shown for the grace time. Nothing polls such a
// pane afterwards.
TEST_F(FirstRunTest, LoopsEndWhenTheProgramIsNotRunning) {
  autoConfirmPacing p;
  p.pass = std::chrono::milliseconds(20);
  p.idleCap = std::chrono::milliseconds(160);
  p.absentGrace = std::chrono::milliseconds(400);
  p.maxPasses = 1000000;  // only the program's absence can end these loops
  setAutoConfirmPacing(p);
  const std::string shell = "env PS1='$ ' bash --norc --noprofile -i";
  paneRow("w-6");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-6", "-n", "main", shell}).has_value());
  paneRow("w-7");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-7", "-n", "main", shell}).has_value());
  test::LogCapture logs;
  runClaudeAutoConfirmLoop("w-6:main.0", true);
  EXPECT_TRUE(logs.contains("[claude-auto-confirm] w-6:main.0 stop: claude is not running in the pane")) << logs.text();
  runCodexAutoConfirmLoop("w-7:main.0");
  EXPECT_TRUE(logs.contains("[codex-auto-confirm] w-7:main.0 stop: codex is not running in the pane")) << logs.text();
}

}  // namespace
}  // namespace zanu
