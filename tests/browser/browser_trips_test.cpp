// What a new user tripped on, in a real browser against the real binary: Chat shows only the
// chosen agent's conversation while another agent's answer is still coming in; the Chat draft
// survives a trip to another view; System asks only for the outside programs that exist; the
// public address is checked as an address; the pane settings tell providers apart and say when
// recording through interception cannot take effect; the provider table at phone and desk width.
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace zanu::test {
namespace {

class BrowserTrips : public BrowserTest {};

// The server with two fake model upstreams: one answers at once, the other sends the start of
// its answer and holds the rest until the page script asks the release address. No outside
// proxy programs on the server's PATH, interception off.
class TripsRun {
 public:
  explicit TripsRun(const std::string& dir, const std::string& home) : dir_(dir), home_(home) {
    FakeTurn quick;
    quick.model = "claude-sonnet-4-6";
    quick.text = {"Bravo answer ", "from the quick upstream"};
    quick.usage = FakeUsage{.prompt = 900, .completion = 20, .cached = 0};
    quick_.script({FakeUpstream::turnReply(quick)});
    FakeTurn slow;
    slow.model = "claude-sonnet-4-6";
    slow.text = {"Alpha early words ", "alpha late words"};
    slow.usage = FakeUsage{.prompt = 900, .completion = 20, .cached = 0};
    FakeReply held = FakeUpstream::turnReply(slow);
    // The message start, its text block's start and the first words go out; the rest waits.
    held.holdAfterChunks = 3;
    held_.script({held});
  }
  ~TripsRun() { held_.release(); }

  ProcessResult run(const std::string& part, std::string& serverLog) {
    const std::string bin = home_ + "/empty-bin";
    AppServer server;
    if (!startAppServer(home_, bin, server, serverLog)) return {};
    const char* shots = std::getenv("ZANU_TRIPS_SHOTS");  // screenshots to look at, when set
    auto r = runProcess({"node", dir_ + "/app_trips.mjs", server.base, server.token, home_ + "/chromium-profile", quick_.url(),
                         held_.url(), releaser_.url("/release"), part, shots ? shots : ""},
                        {.timeout = std::chrono::minutes(8), .cwd = dir_, .mergeStderr = true});
    held_.release();
    serverLog = server.process->stderrText();
    return r;
  }

 private:
  std::string dir_, home_;
  FakeUpstream quick_, held_;
  TestServer releaser_{[this](ResponseWriter& w, Request&) {
    held_.release();
    w.writeHeader(200);
  }};
};

TEST_F(BrowserTrips, ChatKeepsToTheChosenAgentAndItsDraft) {
  TripsRun trips(dir_, home_);
  std::string log;
  auto run = trips.run("chat", log);
  expectSteps(run, log, {"switched while the other answer came in: only the chosen agent shown",
                         "back to the first agent: its own conversation with the late answer",
                         "draft kept across History at 1440", "draft kept across History at 390"});
}

TEST_F(BrowserTrips, SystemAsksOnlyForWhatIsInstalled) {
  TripsRun trips(dir_, home_);
  std::string log;
  auto run = trips.run("system", log);
  expectSteps(run, log, {"system at 1440: no failing request, programs not installed said with how",
                         "system at 390: no failing request, programs not installed said with how",
                         "check again: still not installed, no raw error"});
}

TEST_F(BrowserTrips, SettingsAndProviders) {
  TripsRun trips(dir_, home_);
  std::string log;
  auto run = trips.run("settings", log);
  expectSteps(run, log, {"not a url refused beside the field, nothing sent",
                         "an address saved", "pane providers told apart",
                         "interception not running said beside its setting",
                         "provider cards name their fields at 390", "provider rows line up at 1440"});
}

}  // namespace
}  // namespace zanu::test
