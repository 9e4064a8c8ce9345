// The history view over the 10,000-turn recorded conversation of bench/history_sync, beside the
// floor of reading current.json and reply.json and parsing them once: the first view (a cache
// miss) should stay within about three times that floor, repeated views (hits) within two, and
// the inspector GET within two. Also reports the cache's memory for 100 panes of 2,000 records
// (the records, and the view texts kept beside them).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "gateway/reply_loader.h"
#include "history/chat_turns.h"
#include "history/history_cache.h"
#include "history/inspector_current.h"
#include "history/inspector_routes.h"
#include "net/response_recorder.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

constexpr const char* kAgent = "w-9200";

Json conversation(int turns) {
  Json msgs = Json::array();
  int64_t id = 0;
  for (int i = 0; i < turns; ++i) {
    std::string n = std::to_string(i);
    msgs.push_back({{"id", ++id}, {"role", "user"}, {"content", "Please fix failing test number " + n + " in the suite"}});
    msgs.push_back({{"id", ++id},
                    {"role", "assistant"},
                    {"content", Json::array({{{"type", "thinking"},
                                              {"thinking", "I should run the tests first to see what fails in case " + n +
                                                               ", then read the parser around the failing assertion."}},
                                             {{"type", "tool_use"}, {"id", "tool-" + n}, {"name", "Bash"},
                                              {"input", {{"command", "make test TEST=" + n}}}}})}});
    msgs.push_back({{"id", ++id},
                    {"role", "user"},
                    {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tool-" + n},
                                              {"content", "ok: 42 passed, 0 failed in suite " + n}}})}});
    msgs.push_back({{"id", ++id},
                    {"role", "assistant"},
                    {"content", Json::array({{{"type", "text"}, {"text", "Test " + n + " passes now; the fix was in the parser."}}})}});
  }
  return Json{{"turn_id", "t-last"}, {"conversation_id", "c-bench"}, {"model", "claude-sonnet-4-6"},
              {"provider", "anthropic"}, {"status", "completed"}, {"timestamp", "2026-01-01T00:00:00Z"},
              {"max_history_id", id}, {"body", {{"messages", msgs}}}};
}

struct ViewSetup {
  test::TempHome home;
  std::string dir;
  ViewSetup() {
    home.initDatabase();
    test::writeHistoryFile(kAgent, "current.json", toJSON(conversation(10000)));
    test::writeHistoryFile(kAgent, "reply.json",
                           R"({"turn_id":"t-last","status":"completed","updated_at":"2026-01-01T00:00:05Z","answer":"ok","models":["claude-sonnet-4-6"]})");
    dir = test::historyFolder(kAgent);
  }
};

ViewSetup& setup() {
  static ViewSetup s;
  return s;
}

std::string serve(void (*h)(ResponseWriter&, Request&), const std::string& target) {
  auto req = newInProcessRequest("GET", "http://127.0.0.1" + target, "");
  if (!req) return "";
  ResponseRecorder rec;
  h(rec, *req);
  return rec.code == 200 ? rec.body : "";
}

void BM_Baseline_ReadAndParseBoth(benchmark::State& state) {
  const std::string dir = setup().dir;
  for (auto _ : state) {
    auto a = parseJSON(readFile(dir + "/current.json").value_or(""));
    auto b = parseJSON(readFile(dir + "/reply.json").value_or(""));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// A miss: the route with the cache emptied before each call (the emptying is not timed).
void BM_HistoryViewMiss(benchmark::State& state) {
  setup();
  size_t before = agentInspectorHistoryRebuilds();
  for (auto _ : state) {
    state.PauseTiming();
    agentInspectorClearHistoryCache();
    state.ResumeTiming();
    if (serve(handleAgentHistoryViewByPane, "/api/agents/history-view/w-9200").empty()) {
      return state.SkipWithError("view failed");
    }
  }
  state.counters["rebuilds"] = static_cast<double>(agentInspectorHistoryRebuilds() - before);
}

void BM_HistoryViewHit(benchmark::State& state) {
  setup();
  serve(handleAgentHistoryViewByPane, "/api/agents/history-view/w-9200");
  size_t before = agentInspectorHistoryRebuilds();
  for (auto _ : state) {
    if (serve(handleAgentHistoryViewByPane, "/api/agents/history-view/w-9200").empty()) {
      return state.SkipWithError("view failed");
    }
  }
  state.counters["rebuilds"] = static_cast<double>(agentInspectorHistoryRebuilds() - before);
}

void BM_InspectorGet(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (serve(handleAgentInspectorByPane, "/api/agents/inspector/w-9200").empty()) {
      return state.SkipWithError("inspector failed");
    }
  }
}

// Memory held by the cache for 100 panes of 2,000 records each: the records, then the view
// texts kept beside them.
void BM_CacheMemory100Panes(benchmark::State& state) {
  aiGatewayCurrentSnapshot current = aiGatewayCurrentSnapshot::fromJson(conversation(2000));
  for (auto _ : state) {
    agentInspectorClearHistoryCache();
    auto records = agentInspectorCollapseHistoryRecords(agentInspectorBuildSnapshotHistory(current, {}));
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    for (int p = 0; p < 100; ++p) agentInspectorStoreCachedHistory("mem-" + std::to_string(p), "k", records);
    size_t afterRecords = mallinfo2().uordblks;
    agentInspectorClearHistoryCache();
    malloc_trim(0);
    size_t base = mallinfo2().uordblks;
    std::vector<std::shared_ptr<const std::string>> texts;
    for (int p = 0; p < 100; ++p) texts.push_back(agentInspectorHistoryViewText("v-" + std::to_string(p), current, {}));
    agentInspectorClearHistoryCache();  // the records go; the texts stay held here
    malloc_trim(0);
    size_t afterTexts = mallinfo2().uordblks;
    state.counters["records_per_pane"] = static_cast<double>(records.size());
    state.counters["cache_MB"] = static_cast<double>(afterRecords - before) / 1e6;
    state.counters["view_text_MB"] = static_cast<double>(afterTexts - base) / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_Baseline_ReadAndParseBoth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryViewMiss)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryViewHit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InspectorGet)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CacheMemory100Panes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
