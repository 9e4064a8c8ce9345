// Event hub: `publishAgent` events per second to 10 and 50 subscribers (the runtime event append
// included) beside `appendRuntimeEvent` alone in the same run; the publish rate should stay at
// half of the append rate or better. BM_PublishAgent counts the publisher's work only (the
// queues are emptied between rounds with the clock stopped); BM_PublishAgentWithWriters adds
// one writer thread per subscriber, so each frame also pays for waking that thread. Then resident memory after 1M "ai_chunk" events over 50
// agents against the figure after the first 10k: both the per-session log (200 events) and the
// client queues (64 frames) are bounded, so the second should stay within twice the first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hub/chat_hub.h"
#include "hub/runtime_events.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

test::TempHome& home() {
  static auto* h = [] {
    auto* t = new test::TempHome();
    t->initDatabase();
    return t;
  }();
  return *h;
}

const Json& chunk() {
  static const Json data = {{"delta", "a streamed piece of a reply, about as long as a real one"}};
  return data;
}

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Subscribed clients whose queues are emptied by one writer thread each, as browsers read them.
struct Subscribers {
  std::vector<std::shared_ptr<chatClient>> clients;
  std::vector<std::thread> writers;
  Subscribers(int n, const std::string& agent) {
    for (int i = 0; i < n; i++) {
      auto c = std::make_shared<chatClient>(nullptr, "w-1001", "bench-" + std::to_string(i));
      theChatHub().registerClient(c);
      theChatHub().registerClientAgent(c->clientID, agent);
      clients.push_back(c);
      writers.emplace_back([c] {
        ChatFrame f;
        while (c->send.take(f, std::chrono::steady_clock::time_point::max()) == ChatFrameQueue::Took::Frame) {
          benchmark::DoNotOptimize(f);
        }
      });
    }
  }
  ~Subscribers() {
    for (auto& c : clients) theChatHub().unregister(c);
    for (auto& t : writers) t.join();
  }
};

void BM_AppendRuntimeEventAlone(benchmark::State& state) {
  home();
  for (auto _ : state) {
    runtimeEvent e = appendRuntimeEvent("w-1001", "ai_chunk", chunk());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PublishAgent(benchmark::State& state) {
  home();
  std::vector<std::shared_ptr<chatClient>> subs;
  for (int i = 0; i < state.range(0); i++) {
    auto c = std::make_shared<chatClient>(nullptr, "w-1001", "quiet-" + std::to_string(i));
    theChatHub().registerClient(c);
    theChatHub().registerClientAgent(c->clientID, "w-1001");
    subs.push_back(c);
  }
  int64_t n = 0;
  for (auto _ : state) {
    theChatHub().publishAgent("w-1001:main.0", "ai_chunk", chunk());
    if (++n % 32 == 0) {
      state.PauseTiming();
      ChatFrame f;
      for (auto& c : subs) {
        while (c->send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& c : subs) theChatHub().unregister(c);
}

void BM_PublishAgentWithWriters(benchmark::State& state) {
  home();
  Subscribers subs(static_cast<int>(state.range(0)), "w-1001");
  for (auto _ : state) theChatHub().publishAgent("w-1001:main.0", "ai_chunk", chunk());
  state.SetItemsProcessed(state.iterations());
}

void BM_ResidentMemoryOver1MEvents(benchmark::State& state) {
  home();
  constexpr int kAgents = 50;
  std::vector<std::shared_ptr<chatClient>> watchers;  // never read: their queues stay full
  for (int i = 0; i < kAgents; i++) {
    auto c = std::make_shared<chatClient>(nullptr, "w-1001", "mem-" + std::to_string(i));
    theChatHub().registerClient(c);
    theChatHub().registerClientAgent(c->clientID, "w-" + std::to_string(3000 + i));
    watchers.push_back(c);
  }
  std::vector<std::string> agents;
  for (int i = 0; i < kAgents; i++) agents.push_back("w-" + std::to_string(3000 + i) + ":main.0");
  double after10k = 0, after1M = 0;
  for (auto _ : state) {
    for (int n = 0; n < 1'000'000; n++) {
      theChatHub().publishAgent(agents[n % kAgents], "ai_chunk", chunk());
      if (n + 1 == 10'000) after10k = residentMB();
    }
    after1M = residentMB();
  }
  state.counters["rss_10k_mb"] = after10k;
  state.counters["rss_1m_mb"] = after1M;
  state.counters["rss_ratio"] = after10k > 0 ? after1M / after10k : 0;
  for (auto& c : watchers) theChatHub().unregister(c);
}

BENCHMARK(BM_AppendRuntimeEventAlone);
BENCHMARK(BM_PublishAgent)->Arg(10)->Arg(50);
BENCHMARK(BM_PublishAgentWithWriters)->Arg(10)->Arg(50)->UseRealTime();
BENCHMARK(BM_ResidentMemoryOver1MEvents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
