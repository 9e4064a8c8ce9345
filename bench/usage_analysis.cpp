// The usage-analysis report over the 10,000-turn recorded history of bench/history_sync with
// usage.jsonl and composition.jsonl of 10,000 lines each, beside the floor of reading the four
// files and parsing current.json and reply.json once; and one usage block. The report should
// stay within about four times that floor, the block within one and a half.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "history/usage_analysis.h"
#include "history/usage_diagnosis.h"
#include "net/response_recorder.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

constexpr const char* kAgent = "w-9300";

struct AnalysisSetup {
  test::TempHome home;
  std::string dir;
  AnalysisSetup() {
    home.initDatabase();
    Json msgs = Json::array();
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      msgs.push_back({{"role", "user"}, {"content", "Please fix failing test number " + n + " in the suite"}});
      msgs.push_back({{"role", "assistant"},
                      {"content", Json::array({{{"type", "thinking"}, {"thinking", "run the tests first for case " + n}},
                                               {{"type", "tool_use"}, {"id", "tool-" + n}, {"name", "Bash"},
                                                {"input", {{"command", "make test TEST=" + n}}}}})}});
      msgs.push_back({{"role", "user"},
                      {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tool-" + n},
                                                {"content", "ok: 42 passed, 0 failed in suite " + n}}})}});
      msgs.push_back({{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Test " + n + " passes."}}})}});
    }
    Json current{{"model", "claude-sonnet-4-6"}, {"provider", "anthropic"},
                 {"body", {{"system", "You are a coding agent."}, {"tools", Json::array()}, {"messages", msgs}}}};
    test::writeHistoryFile(kAgent, "current.json", toJSON(current));
    test::writeHistoryFile(kAgent, "reply.json", R"({"turn_id":"t","status":"completed","input_tokens":120000,"output_tokens":300})");
    std::string usage, comp;
    for (int i = 0; i < 10000; ++i) {
      usage += fmt::format(R"({{"ts":"2026-01-01T00:{:02}:{:02}Z","turn_id":"t{}","model":"claude-sonnet-4-6","input_tokens":{},"output_tokens":300,"cache_read_input_tokens":{}}})",
                           (i / 60) % 60, i % 60, i / 3, 100000 + i, 90000) + "\n";
      comp += fmt::format(R"({{"ts":"2026-01-01T00:{:02}:{:02}Z","system_hash":"a","tools_hash":"b","first_msg_hash":"c","input_tokens":{},"hit_rate":0.75}})",
                          (i / 60) % 60, i % 60, 100000 + i) + "\n";
    }
    test::writeHistoryFile(kAgent, "usage.jsonl", usage);
    test::writeHistoryFile(kAgent, "composition.jsonl", comp);
    dir = test::historyFolder(kAgent);
  }
};

AnalysisSetup& setup() {
  static AnalysisSetup s;
  return s;
}

void BM_Baseline_ReadFourParseTwo(benchmark::State& state) {
  const std::string dir = setup().dir;
  for (auto _ : state) {
    auto a = parseJSON(readFile(dir + "/current.json").value_or(""));
    auto b = parseJSON(readFile(dir + "/reply.json").value_or(""));
    auto c = readFile(dir + "/usage.jsonl");
    auto d = readFile(dir + "/composition.jsonl");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
  }
}

void BM_UsageAnalysis(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(toJSON(computeUsageAnalysis(kAgent)));
}

void BM_UsageBlock(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    auto req = newInProcessRequest("GET", "http://127.0.0.1/api/agents/usage-block/w-9300?idx=20000", "");
    if (!req) return state.SkipWithError("request");
    ResponseRecorder rec;
    handleAgentUsageBlockByPane(rec, *req);
    if (rec.code != 200) return state.SkipWithError("block failed");
  }
}

}  // namespace

BENCHMARK(BM_Baseline_ReadFourParseTwo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UsageAnalysis)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UsageBlock)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
