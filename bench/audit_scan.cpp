// The scanner over model-request bodies; prints one table.
//
//   build/bench_audit_scan [--corpus-mb 32]
//
// Rows: Scan with the default rule set in MB/s over a corpus of JSON request bodies (code, prose,
// base64 images, a few secrets), one body per line, against `rg --count-matches` over the same
// file with the rule set's own patterns; then ScanInline p50/p99 (wall) and p50 (thread CPU) on
// 10 KB, 200 KB and 2 MB bodies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audit/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace zanu::audit;

double scanSecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char* kCode =
    "func (s *Server) handle(w http.ResponseWriter, r *http.Request) {\\n\\tif err := s.check(r); err != nil {\\n"
    "\\t\\thttp.Error(w, err.Error(), 400)\\n\\t\\treturn\\n\\t}\\n\\tfor i := 0; i < len(s.items); i++ {\\n"
    "\\t\\tfmt.Fprintf(w, \\\"%d: %s\\\\n\\\", i, s.items[i].Name)\\n\\t}\\n}\\n";
const char* kProse =
    "Please refactor the request handler so that validation happens before the loop, and explain "
    "why the earlier version returned partial output when the client disconnected halfway. ";

std::string base64Blob(std::mt19937& rng, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; i++) s += a[rng() % 64];
  return s;
}

// One request body of about `size` bytes; `secret` puts a few credentials in the prose.
std::string requestBody(std::mt19937& rng, size_t size, bool secret) {
  std::string text;
  while (text.size() < size * 6 / 10) {
    text += kCode;
    text += kProse;
  }
  if (secret) {
    text += " my key is AKIAIOSFODNN7EXAMPLE and the token ghp_" + base64Blob(rng, 36) +
            " and sk-ant-api03-" + base64Blob(rng, 80) + " ";
  }
  std::string img = base64Blob(rng, size * 4 / 10);
  for (auto& c : img)
    if (c == '+' || c == '/') c = 'A';
  return R"({"model":"claude-sonnet","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":")" +
         text + R"("},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + img +
         R"("}}]}]})";
}

// This thread's CPU time: unlike wall time, it does not count the time other processes of a
// busy machine hold the core.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void latency(BuiltinScanner& sc, size_t size, int iters) {
  std::mt19937 rng(7);
  std::string body = requestBody(rng, size, false);
  std::vector<double> us, cpu;
  for (int i = 0; i < iters; i++) {
    auto t0 = Clock::now();
    double c0 = threadCPUSeconds();
    auto f = sc.ScanInline(body, "outbound", nullptr);
    cpu.push_back((threadCPUSeconds() - c0) * 1e6);
    us.push_back(scanSecondsSince(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  std::sort(cpu.begin(), cpu.end());
  auto pct = [&](const std::vector<double>& v, double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
  };
  std::printf("%-26s %8d %12.0f %12.0f %12.0f\n", ("ScanInline " + std::to_string(size / 1024) + " KB").c_str(), iters,
              pct(us, 0.50), pct(us, 0.99), pct(cpu, 0.50));
}

}  // namespace

int main(int argc, char** argv) {
  double corpusMB = 32;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--corpus-mb")) corpusMB = std::atof(argv[i + 1]);

  std::string tmpl = (fs::temp_directory_path() / "bench_audit_scan.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;

  std::mt19937 rng(42);
  std::vector<std::string> bodies;
  size_t total = 0;
  for (int i = 0; total < corpusMB * 1024 * 1024; i++) {
    size_t size = std::vector<size_t>{4 << 10, 32 << 10, 128 << 10, 512 << 10}[i % 4];
    bodies.push_back(requestBody(rng, size, i % 10 == 0));
    total += bodies.back().size();
  }
  {
    std::ofstream out(dir + "/corpus.ndjson", std::ios::binary);
    for (auto& b : bodies) out << b << '\n';
  }

  BuiltinScanner sc;
  auto set = sc.currentSet();
  {
    std::ofstream pats(dir + "/patterns.txt");
    for (auto& r : set->Rules)
      if (!r.prefilter.empty()) pats << r.prefilter << '\n';
  }

  size_t findings = 0;
  auto t0 = Clock::now();
  for (auto& b : bodies) findings += sc.Scan(b, "outbound", nullptr).size();
  double st = scanSecondsSince(t0);
  double mb = total / (1024.0 * 1024.0);

  std::string cmd = "rg --count-matches -f '" + dir + "/patterns.txt' '" + dir + "/corpus.ndjson' >/dev/null";
  t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double rt = scanSecondsSince(t0);

  std::printf("%zu rules (%d with a pattern given to rg), %zu bodies\n", set->Rules.size(),
              static_cast<int>(std::count_if(set->Rules.begin(), set->Rules.end(),
                                             [](auto& r) { return !r.prefilter.empty(); })),
              bodies.size());
  std::printf("%-26s %8s %12s %12s\n", "case", "MB", "seconds", "MB/s");
  std::printf("%-26s %8.1f %12.2f %12.1f  (%zu findings)\n", "Scan, default rules", mb, st, mb / st, findings);
  std::printf("%-26s %8.1f %12.2f %12.1f  (rc %d)\n", "rg --count-matches", mb, rt, mb / rt, rc);
  std::printf("Scan / rg: %.2f\n\n", (mb / st) / (mb / rt));

  std::printf("%-26s %8s %12s %12s %12s\n", "case", "iters", "p50 us", "p99 us", "p50 cpu us");
  latency(sc, 10 << 10, 200);
  latency(sc, 200 << 10, 50);
  latency(sc, 2 << 20, 10);

  fs::remove_all(dir);
  return 0;
}
