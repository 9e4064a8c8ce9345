// Latency of GET /api/poll for a master pane with 50 bound agents (ten of them with a live
// tmux session on a private server), beside one `tmux list-sessions` run on the same server:
// the poll reads the kept session list and runs no tmux itself, so it should stay well below
// that run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/pane_bindings.h"
#include "app/poll_data.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "net/http_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace {

using namespace zanu;

struct PollSetup {
  test::TempHome home;
  std::unique_ptr<test::TestServer> server;
  bool ok = true;
  PollSetup() {
    home.initDatabase();
    for (int i = 0; i < 50; ++i) {
      std::string agent = "w-" + std::to_string(2000 + i);
      ok = ok && bindAgentCore("w-1001", agent, false, "").has_value();
      if (i % 5 == 0) ok = ok && runTmux({"new-session", "-d", "-s", agent, "cat"}).has_value();
    }
    server = std::make_unique<test::TestServer>(handlePoll);
  }
};

PollSetup& setup() {
  static PollSetup s;
  return s;
}

void BM_PollFiftyAgents(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  HttpClientRequest req;
  req.url = setup().server->url("/api/poll?pane_id=w-1001");
  req.timeout = std::chrono::seconds(20);
  for (auto _ : state) {
    auto r = httpDo(req);
    if (!r || r->status != 200) return state.SkipWithError("poll failed");
  }
}

void BM_TmuxListSessions(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto out = runTmux({"list-sessions", "-F", "#{session_name}"});
    benchmark::DoNotOptimize(out);
  }
}

// Without the HTTP round trip, for comparison.
void BM_BuildPollDataFiftyAgents(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) benchmark::DoNotOptimize(buildPollData("w-1001"));
}

BENCHMARK(BM_PollFiftyAgents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildPollDataFiftyAgents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TmuxListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
