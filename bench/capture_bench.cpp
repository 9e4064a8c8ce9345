// Latency of POST /api/tmux/capture for a local pane that printed 300 lines, beside one
// `tmux capture-pane` run of the same pane on the same private server: the route adds a row
// lookup and the HTTP round trip, and should stay within about 1.5 times that run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "lifecycle/tmux_routes.h"
#include "net/http_client.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace {

using namespace zanu;

struct CaptureSetup {
  test::TempHome home;
  std::unique_ptr<test::TestServer> server;
  bool ok = true;
  CaptureSetup() {
    home.initDatabase();
    ok = runTmux({"new-session", "-d", "-s", "w-1002", "-n", "main", "seq 1 300; exec cat"}).has_value() &&
         db()->run("INSERT INTO agent_config (pane_id, termd_port) VALUES ('w-1002:main.0', 1002)").has_value() &&
         test::eventually([] {
           return runTmux({"capture-pane", "-p", "-t", "w-1002:main.0"}).value_or("").find("300") !=
                  std::string::npos;
         });
    server = std::make_unique<test::TestServer>(handleCapture);
  }
};

CaptureSetup& setup() {
  static CaptureSetup s;
  return s;
}

void BM_CaptureRoute(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  HttpClientRequest req;
  req.method = "POST";
  req.url = setup().server->url("/api/tmux/capture");
  req.body = R"({"pane_id":"w-1002","lines":100})";
  req.timeout = std::chrono::seconds(20);
  for (auto _ : state) {
    auto r = httpDo(req);
    if (!r || r->status != 200) return state.SkipWithError("capture failed");
  }
}

void BM_TmuxCapturePane(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto out = runTmux({"capture-pane", "-t", "w-1002:main.0", "-p", "-S", "-100"});
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_CaptureRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TmuxCapturePane)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
