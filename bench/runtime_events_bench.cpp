// Runtime event appends per second for a pane without queued tasks while `agent_queue` holds
// 10k and 100k rows of other panes, beside the rate of one prepared
// `SELECT machine_id FROM agent_config WHERE pane_id=?` on the same database. Each append makes
// two look-ups, so a rate of about a third of the single SELECT or better means neither scans.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/db.h"
#include "hub/runtime_events.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

struct QueueDB {
  std::unique_ptr<test::TempHome> home;
  int64_t rows = -1;
  void fill(int64_t n) {
    if (rows == n) return;
    home.reset();
    home = std::make_unique<test::TempHome>();
    home->initDatabase();
    (void)db()->exec("INSERT INTO agent_config (pane_id, termd_port, machine_id) VALUES ('w-1001:main.0', 1, 2)");
    (void)db()->withTransaction(TxMode::Immediate, [&](SQLite::Database& c) -> Status {
      SQLite::Statement ins(c,
                            "INSERT INTO agent_queue (pane_id, message, target_pane_id, workspace_id) "
                            "VALUES (?, 'm', ?, 'ws')");
      for (int64_t i = 0; i < n; ++i) {
        std::string pane = "w-" + std::to_string(2000 + i % 500);
        ins.bind(1, pane + ":main.0");
        ins.bind(2, pane);
        ins.exec();
        ins.reset();
      }
      return {};
    });
    rows = n;
  }
};

QueueDB& queueDB() {
  static QueueDB q;
  return q;
}

void BM_AppendRuntimeEvent(benchmark::State& state) {
  queueDB().fill(state.range(0));
  for (auto _ : state) {
    runtimeEvent e = appendRuntimeEvent("w-1001", "ai_chunk", "x");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PreparedMachineSelect(benchmark::State& state) {
  queueDB().fill(state.range(0));
  (void)db()->withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT machine_id FROM agent_config WHERE pane_id=?");
    for (auto _ : state) {
      q.bind(1, "w-1001:main.0");
      bool row = q.executeStep();
      benchmark::DoNotOptimize(row);
      q.reset();
    }
  });
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AppendRuntimeEvent)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PreparedMachineSelect)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
