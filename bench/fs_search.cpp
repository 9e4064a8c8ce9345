// Content search through /api/fs/grep against ripgrep run directly with the same arguments,
// over a generated source tree of about 200 MB: a query with a few hundred matches and one with
// none. The route should reach at least half of rg's speed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "workspace/fs_search.h"
#include "workspace/workspace_routes.h"

namespace {

using namespace zanu;

struct SearchSetup {
  test::TempHome home;
  Router router;
  std::unique_ptr<test::TestServer> server;
  std::string token, ws;
  bool ok = true;
  SearchSetup() {
    home.initDatabase();
    ws = home.home() + "/ws";
    // 2,000 files of 100 KB: plain code-like lines, a rare marker in one line of every tenth file.
    std::string line = "static int compute_value(int a, int b) { return a * 31 + b; } // filler text\n";
    std::string body;
    while (body.size() < 100 * 1024) body += line;
    for (int i = 0; ok && i < 2000; i++) {
      std::string dir = ws + "/src/m" + std::to_string(i / 100);
      ok = mkdirAll(dir).has_value();
      std::string text = body;
      if (i % 10 == 0) text += "const char* marker = \"needle_marker\";\n";
      ok = ok && writeFileDirect(dir + "/f" + std::to_string(i) + ".c", text, 0644, false).has_value();
    }
    ok = ok && db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)", {ws})
                   .has_value();
    setFsSearchBudgetsForTesting({std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)});
    ::unsetenv("ZANU_API_TOKEN");
    token = getFirstToken();
    registerWorkspaceRoutes(router);
    server = std::make_unique<test::TestServer>(router.asHandler());
  }
};

SearchSetup& setup() {
  static SearchSetup s;
  return s;
}

void grepRoute(benchmark::State& state, const std::string& q) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  HttpClientRequest req;
  req.url = setup().server->url("/api/fs/grep?agent_id=w-5002&limit=1000&q=" + q);
  req.headers.set("Authorization", "Bearer " + setup().token);
  req.timeout = std::chrono::seconds(120);
  for (auto _ : state) {
    auto r = httpDo(req);
    if (!r || r->status != 200) return state.SkipWithError("grep failed");
    benchmark::DoNotOptimize(r->body);
  }
}

void rgDirect(benchmark::State& state, const std::string& q) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto r = runProcess({"rg", "--json", "--max-count", "10", "--no-messages", "--glob", "!.git", "--glob",
                         "!node_modules", "--ignore-case", "--fixed-strings", "--", q, setup().ws});
    benchmark::DoNotOptimize(r.out);
  }
}

void BM_GrepRouteFewHundred(benchmark::State& s) { grepRoute(s, "needle_marker"); }
void BM_RgDirectFewHundred(benchmark::State& s) { rgDirect(s, "needle_marker"); }
void BM_GrepRouteNone(benchmark::State& s) { grepRoute(s, "absent_word_xyz"); }
void BM_RgDirectNone(benchmark::State& s) { rgDirect(s, "absent_word_xyz"); }

BENCHMARK(BM_GrepRouteFewHundred)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RgDirectFewHundred)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepRouteNone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RgDirectNone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
