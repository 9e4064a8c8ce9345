// The opening-prompt queue over fake ready screens and a virtual clock: sleeps advance the
// clock at once, except the collection window, which lasts until the test has queued its batch.
#include "launch/startup_prompts.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace zanu {
namespace {

using std::chrono::milliseconds;

struct Typed {
  std::string pane, text;
  milliseconds at;
};

// Shared with the worker, which may outlive the test's scope by a moment.
struct Rig {
  std::mutex mu;
  std::condition_variable cv;
  bool windowOpen = true;  // the collection window lasts while this holds
  milliseconds clock{0};
  std::vector<Typed> typed;
  std::map<std::string, std::string> screens;  // pane -> what capture-pane shows

  std::vector<Typed> typedSoFar() {
    std::lock_guard lk(mu);
    return typed;
  }
  void closeWindow() {
    std::lock_guard lk(mu);
    windowOpen = false;
    cv.notify_all();
  }
};

StartupPromptQueueOptions optionsFor(const std::shared_ptr<Rig>& rig) {
  StartupPromptQueueOptions o;
  o.sleep = [rig](milliseconds d) {
    std::unique_lock lk(rig->mu);
    if (d == milliseconds(5000)) rig->cv.wait(lk, [&] { return !rig->windowOpen; });
    rig->clock += d;
  };
  o.capture = [rig](const std::string& pane) -> Result<std::string> {
    std::lock_guard lk(rig->mu);
    auto it = rig->screens.find(pane);
    if (it == rig->screens.end()) return fail("can't find pane: " + pane);
    return it->second;
  };
  o.send = [rig](const std::string& pane, const std::string& text) {
    std::lock_guard lk(rig->mu);
    rig->typed.push_back({pane, text, rig->clock});
  };
  return o;
}

const std::string kReady = "  ┃ Ask anything\n  ctrl+p commands\n";  // an OpenCode input line

TEST(StartupPrompts, BatchServedInWorkerOrderWithCooldown) {
  auto rig = std::make_shared<Rig>();
  rig->screens = {{"w-1003:main.0", kReady}, {"w-1001:main.0", kReady}};
  test::LogCapture log;
  StartupPromptQueue q(optionsFor(rig));
  q.enqueueText("w-1003:main.0", "opencode", "third");
  q.enqueueText("w-1001:main.0", "opencode", "");
  rig->closeWindow();
  ASSERT_TRUE(test::eventually([&] { return rig->typedSoFar().size() == 2; }, std::chrono::minutes(1)));
  auto typed = rig->typedSoFar();
  EXPECT_EQ(typed[0].pane, "w-1001:main.0");
  EXPECT_EQ(typed[0].text, "reply in chinese");
  EXPECT_EQ(typed[1].pane, "w-1003:main.0");
  EXPECT_EQ(typed[1].text, "third");
  EXPECT_GE(typed[1].at - typed[0].at, milliseconds(15000));
  EXPECT_TRUE(log.contains("[startup-prompt] batch window 5s collecting pending panes"));
  EXPECT_TRUE(log.contains("[startup-prompt] w-1001:main.0 send opening prompt"));
  EXPECT_TRUE(log.contains("[startup-prompt] w-1001:main.0 cooldown 15s before next pane"));
}

TEST(StartupPrompts, NewerRequestReplacesWaitingOne) {
  auto rig = std::make_shared<Rig>();
  rig->screens = {{"w-1002:main.0", kReady}};
  StartupPromptQueue q(optionsFor(rig));
  q.enqueueText("w-1002:main.0", "opencode", "first");
  q.enqueueText("w-1002:main.0", "opencode", "second");
  rig->closeWindow();
  ASSERT_TRUE(test::eventually([&] { return !rig->typedSoFar().empty(); }, std::chrono::minutes(1)));
  // The queue is empty now; a late extra typing would show up with the worker's next sleep.
  {
    std::lock_guard lk(rig->mu);
    rig->screens["w-9999:main.0"] = kReady;
  }
  q.enqueueText("w-9999:main.0", "opencode", "marker");
  ASSERT_TRUE(test::eventually([&] { return rig->typedSoFar().size() == 2; }, std::chrono::minutes(1)));
  auto typed = rig->typedSoFar();
  EXPECT_EQ(typed[0].pane, "w-1002:main.0");
  EXPECT_EQ(typed[0].text, "second");
  EXPECT_EQ(typed[1].text, "marker");
}

// A pane that is never ready (no detector for gemini) times out; the next pane follows at once.
TEST(StartupPrompts, TimeoutThenNextPaneWithoutPause) {
  auto rig = std::make_shared<Rig>();
  rig->screens = {{"w-1004:main.0", "Gemini CLI\n> Type your message\n"}, {"w-1005:main.0", kReady}};
  test::LogCapture log;
  StartupPromptQueue q(optionsFor(rig));
  q.enqueueText("w-1004:main.0", "gemini", "hi");
  q.enqueueText("w-1005:main.0", "opencode", "next");
  rig->closeWindow();
  ASSERT_TRUE(test::eventually([&] { return rig->typedSoFar().size() == 1; }, std::chrono::minutes(1)));
  auto typed = rig->typedSoFar();
  EXPECT_EQ(typed[0].pane, "w-1005:main.0");
  // Window, 360 attempts of 500 ms for w-1004, then one attempt and the final wait for w-1005.
  EXPECT_EQ(typed[0].at, milliseconds(5000 + 360 * 500 + 500 + 800));
  EXPECT_TRUE(log.contains("[startup-prompt] w-1004:main.0 timeout waiting for gemini"));
  EXPECT_FALSE(log.contains("w-1004:main.0 cooldown"));
}

TEST(StartupPrompts, Order) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"w-1001:main.0", 1001}, {"w-6001", 6001},         {"w-12x:main.0", 12},
      {"w-:main.0", 1 << 30},  {"helper:main.0", 1 << 30}, {"", 1 << 30},
      {"w-7:main.0:main.0", 7},
  };
  for (const auto& [pane, want] : cases) EXPECT_EQ(paneStartupPromptOrder(pane), want) << pane;
  auto task = [](std::string pane) { return startupPromptTask{std::move(pane), "claude", 1, ""}; };
  EXPECT_TRUE(startupPromptLess(task("w-999:main.0"), task("w-1001:main.0")));
  EXPECT_TRUE(startupPromptLess(task("w-1001:main.0"), task("abc")));
  EXPECT_TRUE(startupPromptLess(task("abc"), task("abd")));
  EXPECT_FALSE(startupPromptLess(task("abd"), task("abc")));
}

}  // namespace
}  // namespace zanu
