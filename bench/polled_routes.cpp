// The routes the page asks again and again about one pane, on a pane used for days: 300,000
// model calls in its usage and composition logs and 300,000 delivered rows in the queue table
// (with two still pending), beside a conversation of its last 100 turns. Each should cost what
// its answer holds, not what the pane has ever done: compare with the same routes on a pane of
// 300 calls and 300 rows ("small").
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "history/history_cache.h"
#include "history/history_routes.h"
#include "history/usage_logs.h"
#include "net/response_recorder.h"
#include "net/router.h"
#include "queue/queue_routes.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

constexpr int kTurnsShown = 100;

Json conversation() {
  Json msgs = Json::array();
  for (int i = 0; i < kTurnsShown; ++i) {
    std::string n = std::to_string(i);
    msgs.push_back({{"role", "user"}, {"content", "Please fix failing test number " + n + " in the suite"}});
    msgs.push_back({{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Test " + n + " passes now."}}})}});
  }
  return msgs;
}

// One pane's files: `calls` usage and composition lines, the newest 2 x kTurnsShown of them the
// calls of the conversation in current.json; `rows` delivered queue rows and two pending ones.
void buildPane(const std::string& agent, int calls, int rows) {
  Json msgs = conversation();
  const std::string firstHash = hashJSON(msgs[0]);
  std::string usage, composition;
  usage.reserve(static_cast<size_t>(calls) * 380);
  composition.reserve(static_cast<size_t>(calls) * 260);
  const int conversationFrom = calls - 2 * kTurnsShown;
  for (int i = 0; i < calls; ++i) {
    std::string id = "req_" + std::to_string(1000000 + i);
    int sec = i % 60, min = (i / 60) % 60, hour = (i / 3600) % 24;
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-12-%02dT%02d:%02d:%02d+08:00", 1 + (i / 86400) % 28, hour, min, sec);
    const std::string stamp(ts);
    agentUsageLogRecord u;
    u.ts = stamp;
    u.conversation_id = "conv-0f3c2a";
    u.turn_id = "turn_" + std::to_string(i);
    u.request_id = id;
    u.provider = "anthropic";
    u.model = "claude-sonnet-4-6";
    u.status = "completed";
    u.status_code = 200;
    u.reply_start_ms = 850;
    u.latency_ms = 4200;
    u.input_tokens = 48000 + i % 1000;
    u.output_tokens = 700;
    u.cache_read_input_tokens = 45000;
    u.cache_creation_input_tokens = 1200;
    u.total_tokens = u.input_tokens + u.output_tokens;
    u.cost_credit = 0.0312;
    usage += u.toLine();
    usage += '\n';
    agentCompositionRecord c;
    c.ts = stamp;
    c.request_id = id;
    bool ours = i >= conversationFrom;
    c.system_hash = "9a1c0e44b2d7f310";
    c.tools_hash = "44b2d7f3109a1c0e";
    c.first_msg_hash = ours ? firstHash : "0000000000000000";
    c.tools_count = 18;
    c.msg_count = ours ? (i - conversationFrom) + 1 : 1 + i % 400;
    c.system_est = 3100;
    c.tools_est = 9800;
    c.history_est = 35000;
    c.input_tokens = u.input_tokens;
    c.cache_read_input_tokens = u.cache_read_input_tokens;
    c.hit_rate = 0.93;
    composition += c.toLine();
    composition += '\n';
  }
  test::writeHistoryFile(agent, "usage.jsonl", usage);
  test::writeHistoryFile(agent, "composition.jsonl", composition);
  Json current = {{"turn_id", "turn_last"}, {"conversation_id", "conv-0f3c2a"}, {"model", "claude-sonnet-4-6"},
                  {"provider", "anthropic"}, {"status", "completed"}, {"timestamp", "2026-12-20T10:00:00+08:00"},
                  {"body", {{"messages", msgs}}}};
  test::writeHistoryFile(agent, "current.json", toJSON(current));
  test::writeHistoryFile(agent, "reply.json",
                         R"({"turn_id":"turn_last","status":"completed","updated_at":"2026-12-20T10:00:05+08:00","answer":"ok","models":["claude-sonnet-4-6"]})");
  (void)db()->withConn([&](SQLite::Database& conn) {
    SQLite::Transaction tx(conn);
    SQLite::Statement q(conn, "INSERT INTO agent_queue (pane_id, message, type, status, target_pane_id) VALUES (?, ?, 'message', ?, ?)");
    for (int i = 0; i < rows + 2; ++i) {
      q.bind(1, agent + ":main.0");
      q.bind(2, "Run the nightly check number " + std::to_string(i) + " and report what failed");
      q.bind(3, i < rows ? "sent" : "pending");
      q.bind(4, agent);
      q.exec();
      q.reset();
    }
    tx.commit();
  });
}

struct Setup {
  test::TempHome home;
  Router router;
  Handler handler;
  std::string token;
  Setup() {
    home.initDatabase();
    buildPane("w-9300", 300000, 300000);
    buildPane("w-9301", 2 * kTurnsShown + 100, 300);
    registerHistoryRoutes(router);
    registerQueueRoutes(router);
    handler = router.asHandler();
    token = getFirstToken();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The route's answer in process, through its real wrappers; its size, or -1 when it failed.
int64_t serve(const std::string& target) {
  auto& s = setup();
  auto req = newInProcessRequest("GET", "http://127.0.0.1" + target, "");
  if (!req) return -1;
  req->header.set("Authorization", "Bearer " + s.token);
  ResponseRecorder rec;
  s.handler(rec, *req);
  return rec.code == 200 ? static_cast<int64_t>(rec.body.size()) : -1;
}

void run(benchmark::State& state, const std::string& pathFor9300, bool big) {
  std::string target = pathFor9300;
  if (!big) target.replace(target.find("w-9300"), 6, "w-9301");
  setup();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = serve(target);
    if (bytes < 0) return state.SkipWithError("route failed");
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_UsageLogLimit1(benchmark::State& s) { run(s, "/api/agents/usage-log/w-9300?limit=1", s.range(0)); }
void BM_UsageLogLimit50(benchmark::State& s) { run(s, "/api/agents/usage-log/w-9300?limit=50", s.range(0)); }
void BM_UsageLogLimit200(benchmark::State& s) { run(s, "/api/agents/usage-log/w-9300?limit=200", s.range(0)); }
void BM_CurrentReply(benchmark::State& s) { run(s, "/api/agents/current-reply/w-9300", s.range(0)); }
void BM_UsageAnalysis(benchmark::State& s) { run(s, "/api/agents/usage-analysis/w-9300", s.range(0)); }
void BM_QueuePending(benchmark::State& s) { run(s, "/api/queue/list?pane=w-9300&status=pending", s.range(0)); }
// The history view as served again (its kept text), and as built afresh.
void BM_HistoryView(benchmark::State& s) { run(s, "/api/agents/history-view/w-9300", s.range(0)); }
void BM_HistoryViewMiss(benchmark::State& state) {
  std::string target = state.range(0) ? "/api/agents/history-view/w-9300" : "/api/agents/history-view/w-9301";
  setup();
  for (auto _ : state) {
    state.PauseTiming();
    agentInspectorClearHistoryCache();
    state.ResumeTiming();
    if (serve(target) < 0) return state.SkipWithError("route failed");
  }
}

}  // namespace

// Argument 1: the pane of 300,000 calls and rows; 0: the small pane.
#define POLLED(fn) BENCHMARK(fn)->ArgName("big")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)
POLLED(BM_UsageLogLimit1);
POLLED(BM_UsageLogLimit50);
POLLED(BM_UsageLogLimit200);
POLLED(BM_CurrentReply);
POLLED(BM_UsageAnalysis);
POLLED(BM_QueuePending);
POLLED(BM_HistoryView);
POLLED(BM_HistoryViewMiss);
BENCHMARK_MAIN();
