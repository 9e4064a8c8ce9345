#include <gtest/gtest.h>

#include <future>

#include "base/base64.h"
#include "base/process.h"
#include "platform/local_command.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "terminal/fake_tty.h"
#include "terminal/run_webtty.h"

namespace zanu {
namespace {

using test::eventually;

std::string tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(10);
  std::string out = runProcess(argv, opts).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The settings a pane's agent terminal runs with.
RunOptions paneTerminal(const std::string& title) {
  HtermPrefernces prefs;
  prefs.CopyOnSelect = true;
  prefs.UseDefaultWindowCopy = true;
  prefs.CtrlCCopy = true;
  prefs.CtrlVPaste = true;
  prefs.FontSize = 10;
  prefs.ForegroundColor = "#c0c0c0";
  return RunOptions{title, true, true, 30, prefs};
}

TEST(HtermPreferences, EmptyFieldsLeftOutInFieldOrder) {
  HtermPrefernces p;
  EXPECT_EQ(toJSON(toJSONValue(p)), "{}");
  p.UserCss = "x";
  p.AltGrMode = "";  // set, though empty
  p.EnableBold = false;
  p.CursorBlinkCycle = {500, 0};
  p.ColorPaletteOverrides = {std::nullopt, "#fff"};
  p.Keybindings = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(toJSON(toJSONValue(p)),
            R"({"alt-gr-mode":"","cursor-blink-cycle":[500,0],"color-palette-overrides":[null,"#fff"],)"
            R"("enable-bold":false,"keybindings":{"a":"1","b":"2"},"user-css":"x"})");
}

TEST(RunWebTTY, BackendThatCannotStart) {
  test::TempHome home;
  auto master = std::make_shared<test::FakeMaster>();
  auto factory = localCommandFactory(localcommand::NewFactory("tmux", {"attach", "-t", "w-1:main.0"}, {1, -1}));
  localcommand::failNextStartForTest("no pty left");
  Context ctx;
  Error err = RunWebTTY(ctx, master, *factory, paneTerminal("w-1"));
  EXPECT_EQ(err.message, "failed to create backend: failed to start command `tmux` under pty: no pty left");
  EXPECT_EQ(master->sent.size(), 0u);  // no WebTTY ran
}

class PaneTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "w-3", "-n", "main", "-x", "150", "-y", "40", "bash", "--norc",
                    "--noprofile"}),
              "");
    factory_ = localCommandFactory(localcommand::NewFactory("tmux", {"attach", "-t", "w-3:main.0"}, {1, -1}));
    result_ = std::async(std::launch::async,
                         [this, c = ctx_] { return RunWebTTY(c, master_, *factory_, paneTerminal("w-3")); });
  }
  void TearDown() override {
    ctx_.cancel();
    master_->incoming.close();
    if (result_.valid()) result_.wait();
  }
  // Every output message so far, decoded and joined.
  std::string output() {
    std::string all;
    for (const auto& m : master_->sent.items()) {
      if (m.starts_with("1")) all += base64Decode(m.substr(1)).value_or("");
    }
    return all;
  }
  std::string clientSizes() { return tmux({"list-clients", "-F", "#{client_width}x#{client_height}"}); }

  test::TempHome home_;
  test::LogCapture logs_;
  std::shared_ptr<test::FakeMaster> master_ = std::make_shared<test::FakeMaster>();
  std::shared_ptr<BackendFactory> factory_;
  Context ctx_;
  std::future<Error> result_;
};

TEST_F(PaneTerminal, InitFramesThenLiveTerminal) {
  ASSERT_TRUE(eventually([&] { return master_->sent.size() >= 4; }));
  auto sent = master_->sent.items();
  EXPECT_EQ(sent[0], "3w-3");
  EXPECT_EQ(sent[1], "530");
  EXPECT_EQ(sent[2],
            R"(4{"copy-on-select":true,"use-default-window-copy":true,"ctrl-c-copy":true,"ctrl-v-paste":true,"font-size":10,"foreground-color":"#c0c0c0"})");
  EXPECT_TRUE(sent[3].starts_with("1"));
  EXPECT_TRUE(eventually([&] { return clientSizes() == "120x32"; })) << clientSizes();

  master_->incoming.push("1echo hi\r");
  EXPECT_TRUE(eventually([&] {
    std::string screen = tmux({"capture-pane", "-p", "-t", "w-3:main.0"});
    return screen.find("\nhi\n") != std::string::npos;
  })) << tmux({"capture-pane", "-p", "-t", "w-3:main.0"});
  EXPECT_TRUE(eventually([&] { return output().find("hi") != std::string::npos; }));
  EXPECT_TRUE(logs_.contains(R"([webtty-input] len=8 raw="echo hi\r")")) << logs_.text();

  master_->incoming.push(R"(3{"columns":100,"rows":30})");
  EXPECT_TRUE(eventually([&] { return clientSizes() == "100x30"; })) << clientSizes();

  // Ending the terminal ends its tmux client only.
  ctx_.cancel();
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result_.get().message, "context canceled");
  EXPECT_EQ(clientSizes(), "");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "w-3");
}

TEST_F(PaneTerminal, KilledSessionEndsTheTerminal) {
  ASSERT_TRUE(eventually([&] { return clientSizes() == "120x32"; }));
  tmux({"kill-session", "-t", "w-3"});
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result_.get().message, "slave closed");
}

}  // namespace
}  // namespace zanu
