// A plain diff of a sound repository through /api/fs/diff: a 200 KiB file with 60 committed
// versions (packed by git gc, so its texts are deltas) against HEAD and against the index, and a
// small loose file. What the reader's bounds and turns cost on a repository that needs none.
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
#include "workspace/workspace_routes.h"

namespace {

using namespace zanu;

bool git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.email=b@b", "-c", "user.name=b"});
  return runProcess(args).ok();
}

struct DiffSetup {
  test::TempHome home;
  Router router;
  std::unique_ptr<test::TestServer> server;
  std::string token, ws;
  bool ok = true;
  DiffSetup() {
    home.initDatabase();
    ws = home.home() + "/ws";
    ok = mkdirAll(ws + "/src/deep").has_value() && git(ws, {"init", "-q"});
    std::string text;
    for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i) + " of a source file that grows and changes\n";
    for (int v = 0; ok && v < 60; v++) {
      text.replace(static_cast<size_t>(v) * 997 % (text.size() - 20), 8, "version" + std::to_string(v % 10));
      ok = writeFileDirect(ws + "/src/deep/big.txt", text, 0644, false).has_value();
      for (int f = 0; ok && f < 20; f++) {
        ok = writeFileDirect(ws + "/src/f" + std::to_string(f) + ".txt", std::to_string(v * f), 0644, false).has_value();
      }
      ok = ok && git(ws, {"add", "-A"}) && git(ws, {"commit", "-q", "-m", "v" + std::to_string(v)});
    }
    ok = ok && git(ws, {"gc", "-q"});
    ok = ok && writeFileDirect(ws + "/src/deep/big.txt", text + "staged\n", 0644, false).has_value() &&
         git(ws, {"add", "src/deep/big.txt"});
    ok = ok && writeFileDirect(ws + "/small.txt", "small\n", 0644, false).has_value() && git(ws, {"add", "small.txt"});
    ok = ok && db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)", {ws})
                   .has_value();
    ::unsetenv("ZANU_API_TOKEN");
    token = getFirstToken();
    registerWorkspaceRoutes(router);
    server = std::make_unique<test::TestServer>(router.asHandler());
  }
};

DiffSetup& setup() {
  static DiffSetup s;
  return s;
}

void diff(benchmark::State& state, const std::string& query) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  HttpClientRequest req;
  req.url = setup().server->url("/api/fs/diff?agent_id=w-5002&" + query);
  req.headers.set("Authorization", "Bearer " + setup().token);
  req.timeout = std::chrono::seconds(30);
  for (auto _ : state) {
    auto r = httpDo(req);
    if (!r || r->status != 200 || r->body.find("\"a\":\"\"") != std::string::npos) {
      return state.SkipWithError("diff failed or came back empty");
    }
    benchmark::DoNotOptimize(r->body);
  }
}

void BM_DiffPackedHead(benchmark::State& state) { diff(state, "path=src/deep/big.txt&base=head"); }
void BM_DiffPackedIndex(benchmark::State& state) { diff(state, "path=src/deep/big.txt&base=index"); }
void BM_DiffLooseIndex(benchmark::State& state) { diff(state, "path=small.txt&base=index"); }

BENCHMARK(BM_DiffPackedHead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_DiffPackedIndex)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_DiffLooseIndex)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
