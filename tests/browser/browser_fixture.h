#pragma once
// A browser test's surroundings: Chromium and the page scripts' npm packages present, and a
// home of its own whose tmux server and folder go when the test ends, however it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {

// A model call that never answers until the test ends: a turn to cancel.
inline FakeReply hungReply() {
  FakeTurn turn;
  turn.text = {"never sent"};
  FakeReply r = FakeUpstream::turnReply(turn);
  r.holdAfterChunks = 0;
  return r;
}

// A reply of these pieces of text, delay before each, with a small usage record.
inline FakeReply sayingReply(std::vector<std::string> text, std::chrono::milliseconds delay = {}) {
  FakeTurn turn;
  turn.text = std::move(text);
  turn.usage = FakeUsage{.prompt = 900, .completion = 20, .cached = 0};
  FakeReply r = FakeUpstream::turnReply(turn);
  r.chunkDelay = delay;
  return r;
}

// The real binary in home with bin first on its PATH and interception off, as a new user
// without the outside proxy programs has it; its address and the master token.
struct AppServer {
  std::unique_ptr<ServerProcess> process;
  std::string base, token;
  // How it was started, so that it starts again the same way.
  std::string home;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int port = 0;
  std::string earlierLog;  // what the servers stopped before this one said

  void stop() {
    process->signal(SIGTERM);
    process->wait();
    earlierLog += process->stderrText();
  }
  // Again on the same port, with the same home and environment.
  bool startAgain() {
    process = std::make_unique<ServerProcess>(home, args, env);
    return process->start() && process->waitReady("127.0.0.1", port);
  }
  std::string log() const { return earlierLog + (process ? process->stderrText() : ""); }
};
// False when the server did not come up; serverLog then holds what it said. extraEnv adds to
// (or overrides) the server's environment.
inline bool startAppServer(const std::string& home, const std::string& bin, AppServer& out, std::string& serverLog,
                           const std::map<std::string, std::string>& extraEnv = {}) {
  if (!mkdirAll(bin, 0755) || !mkdirAll(home + "/zanu-ai/mitm", 0755) ||
      !writeFileAtomic(home + "/zanu-ai/mitm/config.json", "{\"enabled\": false}\n")) {
    return false;
  }
  const char* path = std::getenv("PATH");
  int port = 0;
  for (int attempt = 1;; attempt++) {
    port = freeLoopbackPort();
    std::map<std::string, std::string> env{{"PORT", std::to_string(port)},
                                           {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    out.home = home;
    out.args = {"--port", std::to_string(port)};
    out.env = env;
    out.port = port;
    if (out.startAgain()) break;
    serverLog = out.process->stderrText();
    // Tests run side by side: another one can take a free port between its choice and the
    // server's listen. New ports then, a few times.
    if (attempt < 5 && serverLog.find("already in use") != std::string::npos) continue;
    return false;
  }
  auto cfg = parseJSON(readFile(home + "/zanu-ai/global.json").value_or("")).value_or(Json::object());
  out.token = cfg.value("api_token", "");
  out.base = "http://127.0.0.1:" + std::to_string(port);
  return true;
}

// The server (extraEnv added to its environment) with a fake model upstream that answers one
// plain turn, and the folder first on its PATH where page scripts put stand-in agent programs;
// runs one part of a page script with (base, token, profile, upstream, bin, part).
class PageScriptRun {
 public:
  PageScriptRun(std::string dir, std::string home, std::string script, std::map<std::string, std::string> extraEnv = {})
      : dir_(std::move(dir)), home_(std::move(home)), script_(std::move(script)), extraEnv_(std::move(extraEnv)) {
    FakeTurn turn;
    turn.model = "claude-sonnet-4-6";
    turn.text = {"Hello from ", "the fake upstream"};
    turn.usage = FakeUsage{.prompt = 1200, .completion = 80, .cached = 0};
    upstream_.script({FakeUpstream::turnReply(turn)});
  }
  ProcessResult run(const std::string& part, std::string& serverLog) {
    const std::string bin = home_ + "/fake-bin";
    AppServer server;
    if (!startAppServer(home_, bin, server, serverLog, extraEnv_)) return {};
    auto r = runProcess({"node", dir_ + "/" + script_, server.base, server.token, home_ + "/chromium-profile",
                         upstream_.url(), bin, part},
                        {.timeout = std::chrono::minutes(8), .cwd = dir_, .mergeStderr = true});
    serverLog = server.process->stderrText();
    return r;
  }

 private:
  std::string dir_, home_, script_;
  std::map<std::string, std::string> extraEnv_;
  FakeUpstream upstream_;
};

// What a page script's run asks of its caller: once the script has printed the word, the
// action is taken (the script waits for its effect).
struct ScriptCue {
  std::string word;
  std::function<void()> action;
};
// Runs a page script, taking the cues' actions in their order as it prints their words; a cue
// the script never prints ends the watch. What the script printed is in out and the result's
// out.
inline ProcessResult runWithCues(const std::vector<std::string>& args, ProcessOptions o, const std::vector<ScriptCue>& cues,
                                 std::string& out) {
  std::mutex mu;
  std::atomic<bool> done{false};
  ProcessResult run;
  o.onOutput = [&](int, std::string_view bytes) {
    std::lock_guard lock(mu);
    out.append(bytes);
  };
  std::thread script([&] {
    run = runProcess(args, o);
    done = true;
  });
  auto saw = [&](const std::string& word) {
    std::lock_guard lock(mu);
    return out.find(word) != std::string::npos;
  };
  for (const auto& cue : cues) {
    if (!eventually([&] { return saw(cue.word) || done; }, std::chrono::minutes(4)) || !saw(cue.word)) break;
    cue.action();
  }
  script.join();
  std::lock_guard lock(mu);
  run.out = out;
  return run;
}

// A page script's run ended well and printed each step.
inline void expectSteps(const ProcessResult& run, const std::string& log, std::initializer_list<const char*> steps) {
  EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << log;
  for (const char* step : steps) EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
}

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
  // Runs the page script against the server with (base, token, profile) and then args, taking
  // the actions it cues; env adds to the script's environment.
  ProcessResult runScript(const AppServer& server, const std::string& script, std::vector<std::string> args,
                          const std::vector<ScriptCue>& cues = {}, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {"node", dir_ + "/" + script, server.base, server.token, home_ + "/chromium-profile"});
    ProcessOptions o{.timeout = std::chrono::minutes(6), .cwd = dir_, .mergeStderr = true};
    o.env = env;
    std::string out;
    return runWithCues(args, o, cues, out);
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
