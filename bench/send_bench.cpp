// Deliveries per second into a plain bash pane on a private tmux server, straight and through
// the pane's send worker (the difference is the worker's added latency), for a short text and a
// 10 KB one. The pauses of the paste modes are the real ones, so the figures are what a caller
// sees.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "panes/send_text.h"
#include "panes/send_worker.h"
#include "platform/tmux.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

const char* kPane = "w-1002";

struct BashPane {
  test::TempHome home;  // private HOME and tmux socket; the server dies with it
  bool ok = false;
  BashPane() {
    ok = runTmux({"new-session", "-d", "-s", kPane, "-n", "main", "-x", "200", "-y", "50",
                  "bash --norc --noprofile"})
             .has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let bash draw its prompt
  }
};

BashPane& pane() {
  static BashPane p;
  return p;
}

// ":" runs nothing, so the pane stays a quiet bash prompt however often it is typed into.
std::string benchText(int64_t kind) {
  if (kind == 0) return ": short";
  return ": " + std::string(10 * 1024 - 2, 'x');
}

void run(benchmark::State& state, bool throughWorker) {
  if (!pane().ok) {
    state.SkipWithError("tmux session could not be started");
    return;
  }
  const std::string text = benchText(state.range(0));
  for (auto _ : state) {
    SendResult r = throughWorker ? sendTextToPane(kPane, text, true)
                                 : sendTextToPaneDirect(kPane, text);
    if (!r) {
      state.SkipWithError(r.error().Message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(state.range(0) == 0 ? "short" : "10KB");
}

void BM_DeliverDirect(benchmark::State& state) { run(state, false); }
void BM_DeliverThroughWorker(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_DeliverDirect)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverThroughWorker)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
