// The browser application's keyboard paths, phone layout and the states it tells, in a real
// browser against the real binary: the terminal left by its key with its focus shown, the
// prompt focused after a pane opened by keyboard, drafts kept per pane, the file viewer closed
// with Esc; the current menu item in sight and a checkbox beside its label at 390 px;
// interception enabled with its port taken told apart from "off"; a cancelled turn labelled so
// in History, which follows new turns; a built-in agent's failed model calls shown with their
// reason while it retries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "browser/browser_fixture.h"

namespace zanu::test {
namespace {

class BrowserEdges : public BrowserTest {
 protected:
  // Starts the server with env added, runs app_edges.mjs's part with the extra arguments and
  // returns its output; onOutput sees the output as it grows.
  ProcessResult runPart(const std::string& part, std::vector<std::string> extra = {},
                        std::map<std::string, std::string> env = {},
                        const std::function<void(const std::string&)>& onOutput = nullptr) {
    const int port = freeLoopbackPort();
    env.emplace("PORT", std::to_string(port));
    env.emplace("ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort()));
    ServerProcess server(home_, {"--port", std::to_string(port)}, env);
    if (!server.start() || !server.waitReady("127.0.0.1", port)) {
      ADD_FAILURE() << server.stderrText();
      return {};
    }
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or("")).value_or(Json::object());
    std::vector<std::string> argv{"node", dir_ + "/app_edges.mjs", "http://127.0.0.1:" + std::to_string(port),
                                  cfg.value("api_token", ""), home_ + "/chromium-profile", part};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessOptions o{.timeout = std::chrono::minutes(6), .cwd = dir_, .mergeStderr = true};
    std::mutex mu;
    std::string seen;
    if (onOutput) {
      o.onOutput = [&](int, std::string_view bytes) {
        std::string now;
        {
          std::lock_guard lock(mu);
          seen.append(bytes);
          now = seen;
        }
        onOutput(now);
      };
    }
    auto r = runProcess(argv, o);
    if (onOutput) r.out = seen;  // handed to the callback as it came
    log_ = server.stderrText();
    return r;
  }
  void expectSteps(const ProcessResult& r, std::initializer_list<const char*> steps) {
    EXPECT_TRUE(r.ok()) << r.out << r.error << "\n" << log_;
    for (const char* step : steps) EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
  }
  std::string log_;
};

TEST_F(BrowserEdges, KeyboardTerminalPromptDraftsAndFileViewer) {
  auto r = runPart("keyboard");
  expectSteps(r, {"enter on a row: focus in its prompt", "drafts kept per pane",
                  "terminal holds Tab, Shift+Tab and Esc, with its focus shown", "Ctrl+] left the terminal",
                  "file viewer opened by keyboard closed with Esc"});
}

TEST_F(BrowserEdges, PhoneMenuAndCheckbox) {
  auto r = runPart("phone");
  expectSteps(r, {"phone menu: the current item in sight", "phone settings: checkbox beside its label"});
}

// Interception enabled while another program holds its port: System tells that it failed to
// start, with the reason, instead of telling how to switch it on.
TEST_F(BrowserEdges, SystemTellsInterceptionFailedToStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/mitm", 0755));
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/mitm/config.json", "{\"enabled\": true}\n"));
  auto r = runPart("system", {}, {{"ZANU_MITM_HTTP_PORT", std::to_string(taken)}});
  ::close(fd);
  expectSteps(r, {"system: enabled but not running: "});
  EXPECT_NE(r.out.find(std::to_string(taken)), std::string::npos) << r.out;
}

// The first turn hangs upstream and is cancelled from Chat while History is open in another
// window; the upstream is then let go, and a second turn completes.
TEST_F(BrowserEdges, HistoryLabelsACancelledTurnAndFollowsNewOnes) {
  FakeUpstream upstream;
  FakeTurn turn;
  turn.model = "claude-sonnet-4-6";
  turn.text = {"Hello from ", "the fake upstream"};
  turn.usage = FakeUsage{.prompt = 1200, .completion = 80, .cached = 0};
  FakeReply held = FakeUpstream::turnReply(turn);
  held.holdAfterChunks = 2;
  upstream.script({held});
  const std::string flag = home_ + "/upstream-released";
  std::atomic<bool> released{false};
  auto r = runPart("history", {upstream.url(), flag}, {}, [&](const std::string& out) {
    if (!released && out.find("RELEASE-UPSTREAM") != std::string::npos) {
      released = true;
      upstream.release();
      writeFileAtomic(flag, "released\n");
    }
  });
  expectSteps(r, {"history: a new turn shown while open", "history: the cancelled turn labelled cancelled from its usage record",
                  "history: the cancelled turn labelled cancelled, the next one completed, without a reload"});
}

// A provider nobody answers at: the pane's card and Chat show why the model call failed while
// the agent tries again.
TEST_F(BrowserEdges, FailedModelCallShownWhileTheAgentRetries) {
  RefusedPort nobody;
  auto r = runPart("failure", {nobody.url()});
  expectSteps(r, {"chat: last failure: ", "pane card: last failure: ", "chat: retrying with the reason shown"});
}

// A built-in agent on an OpenAI-protocol provider whose first call hangs and whose next one is
// answered with one plain "chat.completion" body to the streaming request: the wait counted
// with Cancel on the pane and in Chat (also one opened mid-turn), the cancel read as cancelled
// everywhere, the JSON reply shown.
class BrowserWaiting : public BrowserEdges {
 protected:
  void runAt(const char* width) {
    FakeUpstream upstream;
    FakeTurn turn;
    turn.model = "gpt-fake";
    turn.text = {"never sent"};
    FakeReply hung = FakeUpstream::turnReply(turn);
    hung.holdAfterChunks = 0;
    upstream.script({hung, FakeUpstream::json(200,
                                              R"({"id":"c1","object":"chat.completion","model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":"Plain JSON answer"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3}})",
                                              {{"Content-Type", "application/json"}})});
    auto r = runPart("waiting", {upstream.url(), "", width});
    upstream.release();
    expectSteps(r, {"pane: waiting for the model with Cancel", "chat: waiting for the model with Cancel",
                    "late chat: joined the turn in flight", "chat: the turn reads cancelled",
                    "late chat: the turn reads cancelled", "pane: the turn reads cancelled",
                    "history: the turn reads cancelled", "json: the reply shown in Chat and History"});
  }
};

TEST_F(BrowserWaiting, HungModelCallAndJSONReplyAtDeskWidth) { runAt("1440"); }
TEST_F(BrowserWaiting, HungModelCallAndJSONReplyAtPhoneWidth) { runAt("390"); }

}  // namespace
}  // namespace zanu::test
