// The files API against the tools a user would compare it with: listing a 100,000-entry folder
// through /api/fs/list beside `find -maxdepth 1 -printf` on the same folder (the route should
// reach at least half of find's speed), and a 1 GiB download with its throughput and the
// server's resident-memory growth (the body streams from the file: growth stays under 16 MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "workspace/workspace_routes.h"

namespace {

using namespace zanu;

int64_t rssKiB() { return test::procStatusField(0, "VmRSS"); }

struct FsSetup {
  test::TempHome home;
  Router router;
  std::unique_ptr<test::TestServer> server;
  std::string token, ws, big;
  bool ok = true;
  FsSetup() {
    home.initDatabase();
    ws = home.home() + "/ws";
    ok = mkdirAll(ws + "/many").has_value();
    for (int i = 0; ok && i < 100000; i++) {
      int fd = ::open((ws + "/many/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      ok = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    big = ws + "/big.bin";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ok = ok && fd >= 0 && ::ftruncate(fd, 1LL << 30) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)", {ws})
                   .has_value();
    ::setenv("ZANU_FS_LIST_MAX_ENTRIES", "200000", 1);
    ::unsetenv("ZANU_API_TOKEN");
    token = getFirstToken();
    registerWorkspaceRoutes(router);
    server = std::make_unique<test::TestServer>(router.asHandler());
  }
};

FsSetup& setup() {
  static FsSetup s;
  return s;
}

void BM_ListRoute100k(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  HttpClientRequest req;
  req.url = setup().server->url("/api/fs/list?agent_id=w-5002&path=many");
  req.headers.set("Authorization", "Bearer " + setup().token);
  req.timeout = std::chrono::seconds(60);
  for (auto _ : state) {
    auto r = httpDo(req);
    if (!r || r->status != 200) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r->body);
  }
}

void BM_FindMaxdepth100k(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto r = runProcess({"find", setup().ws + "/many", "-maxdepth", "1", "-printf", "%f %s %T@ %M\n"});
    if (!r.ok()) return state.SkipWithError("find failed");
    benchmark::DoNotOptimize(r.out);
  }
}

void BM_Download1GiB(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  int64_t before = rssKiB(), peak = before;
  uint64_t bytes = 0;
  for (auto _ : state) {
    HttpClientRequest req;
    req.url = setup().server->url("/api/fs/download?agent_id=w-5002&path=big.bin");
    req.headers.set("Authorization", "Bearer " + setup().token);
    req.timeout = std::chrono::seconds(300);
    uint64_t got = 0;
    req.onData = [&](std::string_view chunk) {
      got += chunk.size();
      if ((got & ((64u << 20) - 1)) < chunk.size()) peak = std::max(peak, rssKiB());
      return true;
    };
    auto r = httpDo(req);
    if (!r || r->status != 200 || got != (1ULL << 30)) return state.SkipWithError("download failed");
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
}

BENCHMARK(BM_ListRoute100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindMaxdepth100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
