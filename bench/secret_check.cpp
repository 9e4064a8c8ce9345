// What the secret list costs a lesser token's request: the lookup of a path (as every read asks
// it, and a listing asks it for each entry), and the whole check of an opened file (its place,
// and for a file that holds no key by name, its first bytes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "core/request_file.h"
#include "core/secret_paths.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

struct Setup {
  test::TempHome home;
  std::vector<std::string> paths;
  std::string plain;
  Setup() {
    const std::string h = home.home();
    // A listing of a project's folder, files deep in a workspace, and a few home files.
    for (int i = 0; i < 200; i++) paths.push_back(h + "/zanu-ai/workers/w-1001/src/module_" + std::to_string(i) + ".cpp");
    for (const char* p : {"/projects/app/node_modules/react/cjs/react.development.js", "/projects/app/README.md",
                          "/projects/app/.env.example", "/projects/app/config/settings.json", "/.claude/CLAUDE.md",
                          "/.codex/prompts/fix.md", "/.local/share/nvim/site/init.lua", "/notes/2026-01-02.txt"}) {
      paths.push_back(h + p);
    }
    plain = h + "/ws/notes.txt";
    (void)mkdirAll(h + "/ws");
    (void)writeFileDirect(plain, std::string(16384, 'x'), 0644, false);
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_CoversPath(benchmark::State& state) {
  const auto& paths = setup().paths;
  auto list = SecretPaths::kept();
  size_t n = 0, hits = 0;
  for (auto _ : state) {
    hits += list->covers(paths[n++ % paths.size()]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CoversPath);

void BM_CredentialFileName(benchmark::State& state) {
  const std::vector<std::string> names = {"module_17.cpp", "README.md", "package.json", ".npmrc.bak2",
                                          "id_rsa.pub",    "notes.1",   ".env.example", "settings.json"};
  size_t n = 0, hits = 0;
  for (auto _ : state) hits += isCredentialFileName(names[n++ % names.size()]) ? 1 : 0;
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_CredentialFileName);

void BM_CheckOpenedPlainFile(benchmark::State& state) {
  int fd = ::open(setup().plain.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto st = checkRequestFile(fd, setup().plain, FileReadRules{});
    benchmark::DoNotOptimize(st);
  }
  ::close(fd);
}
BENCHMARK(BM_CheckOpenedPlainFile);

}  // namespace

BENCHMARK_MAIN();
