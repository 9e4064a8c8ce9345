#pragma once
// A browser test's surroundings: Chromium and the page scripts' npm packages present, and a
// home of its own whose tmux server and folder go when the test ends, however it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    if (!fileExists(dir_ + "/node_modules/playwright-core")) {
      auto ci = runProcess({"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"},
                           {.timeout = std::chrono::minutes(5), .cwd = dir_, .mergeStderr = true});
      ASSERT_TRUE(ci.ok()) << ci.out << ci.error;
    }
    char tmpl[] = "/tmp/zanu-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    tmuxEnv_.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
  }
  void TearDown() override {
    if (home_.empty()) return;
    tmux({"kill-server"});
    removeTestDir(home_);
  }
  // tmux on the server's private socket.
  ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    return runProcess(args, tmuxEnv_);
  }

  const std::string dir_ = std::string(sourceRootPath()) + "/tests/browser";  // the page scripts
  std::string home_;
  ProcessOptions tmuxEnv_;
};

}  // namespace zanu::test
