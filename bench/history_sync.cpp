// History sync over a recorded conversation of 10,000 turns (question, thinking, a tool call
// and its result, answer; current.json of about 10 MB) with its reply.json, beside the floor
// of any such view: reading both files and parsing them once. Sync without a cursor, with
// the newest cursor, and a current-history page should each stay within about three times
// that floor.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "history/history_routes.h"
#include "net/response_recorder.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

constexpr const char* kAgent = "w-9100";

struct SyncSetup {
  test::TempHome home;
  std::string dir, cursor;
  SyncSetup() {
    Json msgs = Json::array();
    int64_t id = 0;
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      msgs.push_back({{"id", ++id}, {"role", "user"}, {"content", "Please fix failing test number " + n + " in the suite"}});
      msgs.push_back({{"id", ++id},
                      {"role", "assistant"},
                      {"content", Json::array({{{"type", "thinking"}, {"thinking", "I should run the tests first to see what fails in case " + n +
                                                                 ", then read the parser around the failing assertion and check "
                                                                 "how the tokenizer treats the trailing comma before changing it."}},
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
    Json current{{"turn_id", "t-last"}, {"conversation_id", "c-bench"}, {"model", "claude-sonnet-4-6"},
                 {"provider", "anthropic"}, {"status", "completed"}, {"timestamp", "2026-01-01T00:00:00Z"},
                 {"max_history_id", id}, {"body", {{"messages", msgs}}}};
    test::writeHistoryFile(kAgent, "current.json", toJSON(current));
    test::writeHistoryFile(kAgent, "reply.json",
                           R"({"turn_id":"t-last","conversation_id":"c-bench","status":"completed","started_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:05Z","answer":"Test 9999 passes now; the fix was in the parser.","models":["claude-sonnet-4-6"]})");
    dir = test::historyFolder(kAgent);
    cursor = lastCursor();
  }

  std::string lastCursor() {
    auto r = call("/api/agents/history-sync/w-9100?limit=1");
    auto parsed = parseJSON(r);
    return parsed ? (*parsed)["cursor"].get<std::string>() : "";
  }

  static std::string call(const std::string& target) {
    auto req = newInProcessRequest("GET", "http://127.0.0.1" + target, "");
    if (!req) return "";
    ResponseRecorder rec;
    std::string path = req->path;
    if (path.starts_with("/api/agents/history-sync/")) {
      handleAgentHistorySyncByPane(rec, *req);
    } else {
      handleAgentCurrentHistoryByPane(rec, *req);
    }
    return rec.code == 200 ? rec.body : "";
  }
};

SyncSetup& setup() {
  static SyncSetup s;
  return s;
}

void BM_Baseline_ReadAndParseBoth(benchmark::State& state) {
  const std::string dir = setup().dir;
  for (auto _ : state) {
    auto cur = readFile(dir + "/current.json");
    auto rep = readFile(dir + "/reply.json");
    auto a = parseJSON(cur.value_or(""));
    auto b = parseJSON(rep.value_or(""));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.counters["current_json_MB"] = static_cast<double>(readFile(dir + "/current.json").value_or("").size()) / 1e6;
}

void BM_SyncNoCursor(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (SyncSetup::call("/api/agents/history-sync/w-9100").empty()) return state.SkipWithError("sync failed");
  }
}

void BM_SyncNewestCursor(benchmark::State& state) {
  const std::string target = "/api/agents/history-sync/w-9100?cursor=" + setup().cursor;
  for (auto _ : state) {
    if (SyncSetup::call(target).empty()) return state.SkipWithError("sync failed");
  }
}

void BM_CurrentHistoryPage(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (SyncSetup::call("/api/agents/current-history/w-9100?limit=20").empty()) return state.SkipWithError("page failed");
  }
}

}  // namespace

BENCHMARK(BM_Baseline_ReadAndParseBoth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyncNoCursor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyncNewestCursor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentHistoryPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
