// The inline preventive check; prints one table.
//
//   build/bench_audit_preventive [--iters 200]
//
// Rows: PreventiveCheck on 10 KB and 200 KB payloads without a finding against ScanInline alone
// over the same bytes (p50 ratio); then with one AWS access key id inside (a redaction: the
// sealed pre-redaction copy and the event in both chains) against ScanInline plus Store::Append
// of one event (the two chain appends) in a store of its own. Last, a burst of 1,000 envelopes
// through SubmitMitmEvent (the pipeline made by Init, as at start-up), half of them with a
// finding: the threads of the process (/proc/self/task) sampled every millisecond from before
// the burst until every event is stored, against the count before the burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/pipeline.h"
#include "audit/policy.h"
#include "audit/scanner.h"
#include "audit/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace zanu::audit;

struct Pcts {
  double p50 = 0, p99 = 0;
};

template <typename F>
Pcts measure(int iters, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < iters; i++) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::string cleanPayload(size_t size) {
  std::string text;
  while (text.size() < size)
    text += "Please refactor the handler so that validation happens first; for i := 0; i < n; i++ { use(i) } ";
  text.resize(size);
  return R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
}

Envelope preventiveEnvelope(std::string payload) {
  Envelope env;
  env.AgentID = "w-1002";
  env.AgentType = "claude";
  env.SourceChannel = "mitm";
  env.Provider = "anthropic";
  env.Model = "claude-sonnet";
  env.Direction = "outbound";
  env.Payload = std::move(payload);
  return env;
}

int threadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

// The check and its baseline in turns, so both meet the same state of the disk (a journal
// commit or writeback in progress slows whichever runs beside it).
template <typename F, typename G>
std::pair<Pcts, Pcts> measurePair(int iters, F&& f, G&& g) {
  std::vector<double> a, b;
  auto timed = [](auto& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (int i = 0; i < iters; i++) {
    a.push_back(timed(f));
    b.push_back(timed(g));
  }
  auto pcts = [](std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return Pcts{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
  };
  return {pcts(a), pcts(b)};
}

void row(const char* name, Pcts a, Pcts b) {
  std::printf("%-44s %10.0f %10.0f %10.0f %10.0f %8.2f\n", name, a.p50, a.p99, b.p50, b.p99, a.p50 / b.p50);
}

}  // namespace

int main(int argc, char** argv) {
  int iters = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--iters")) iters = std::atoi(argv[i + 1]);

  // On the disk, as the real store is.
  std::string tmpl = (fs::current_path() / "bench_audit_preventive.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  setenv("HOME", dir.c_str(), 1);

  auto policy = decodePolicy(R"({"preventive":{"enabled":true}})");
  if (!policy) {
    std::fprintf(stderr, "policy: %s\n", policy.error().message.c_str());
    return 1;
  }
  auto scanner = std::make_shared<BuiltinScanner>();
  auto pipe = NewPipeline(dir + "/p/audit", dir + "/p/workers", scanner, &*policy);
  if (!pipe) {
    std::fprintf(stderr, "pipeline: %s\n", pipe.error().message.c_str());
    return 1;
  }
  auto store = NewStore(dir + "/s/audit", dir + "/s/workers");
  if (!store) return 1;
  BuiltinScanner bare;

  std::printf("%-44s %10s %10s %10s %10s %8s\n", "case (check | baseline)", "p50 us", "p99 us", "base p50",
              "base p99", "ratio");
  for (size_t size : {size_t(10) << 10, size_t(200) << 10}) {
    std::string clean = cleanPayload(size);
    auto d = (*pipe)->PreventiveCheck(preventiveEnvelope(clean));
    if (d.Action != "none") std::fprintf(stderr, "unexpected action %s\n", d.Action.c_str());
    Pcts check = measure(iters, [&] { (*pipe)->PreventiveCheck(preventiveEnvelope(clean)); });
    Pcts base = measure(iters, [&] { bare.ScanInline(clean, "outbound", &*policy); });
    row(("no finding, " + std::to_string(size >> 10) + " KB | ScanInline").c_str(), check, base);
  }
  // Each redaction appends and flushes; fewer rounds keep the run short.
  int slow = std::max(10, iters / 2);
  for (size_t size : {size_t(10) << 10, size_t(200) << 10}) {
    std::string body = cleanPayload(size);
    body.insert(body.size() / 2, " key=AKIAIOSFODNN7EXAMPLE ");
    auto d = (*pipe)->PreventiveCheck(preventiveEnvelope(body));
    if (d.Action != "redact") std::fprintf(stderr, "unexpected action %s (%s)\n", d.Action.c_str(), d.Reason.c_str());
    auto [check, base] = measurePair(
        slow, [&] { (*pipe)->PreventiveCheck(preventiveEnvelope(body)); },
        [&] {
          auto f = bare.ScanInline(body, "outbound", &*policy);
          Event e = buildEvent((*pipe)->machineID(), policy->Hash, preventiveEnvelope(body));
          e.findings = std::move(f);
          (void)(*store)->Append(std::move(e));
        });
    row(("one key id, " + std::to_string(size >> 10) + " KB | ScanInline+Append").c_str(), check, base);
  }

  // The burst. The sampler's own thread is running before the first count.
  const int beforeInit = threadCount();
  if (auto st = Init(); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message.c_str());
    return 1;
  }
  auto def = defaultPipeline();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      int n = threadCount();
      for (int seen = peak.load(); n > seen && !peak.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int before = threadCount();
  peak = before;
  const int kBurst = 1000;
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3";
  std::string clean = cleanPayload(2 << 10);
  auto t0 = Clock::now();
  for (int i = 0; i < kBurst; i++) {
    Envelope env = preventiveEnvelope(i % 2 ? clean : clean + " token " + jwt);
    env.AgentID = "w-" + std::to_string(2000 + i % 16);
    SubmitMitmEvent(env);
  }
  double submitMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::string index = indexPathForDay(def->store().auditRoot(), std::chrono::system_clock::now());
  size_t stored = 0;
  while ((stored = lineCount(index)) < static_cast<size_t>(kBurst) &&
         Clock::now() - t0 < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double doneMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  PipelineOptions pools;
  std::printf("\nburst of %d async envelopes: submitted in %.0f ms, %zu stored in %.0f ms\n", kBurst, submitMs, stored,
              doneMs);
  std::printf("threads: %d before Init, %d after it (its pools of %d+%d workers, two file watchers, the sampler)\n",
              beforeInit, before, pools.processWorkers, pools.dispatchWorkers);
  std::printf("peak during the burst %d: %s\n", peak.load(),
              peak.load() == before ? "stays at the pools' size" : "GREW");

  pipe->reset();
  // The default pipeline's workers may still be writing the last chain state: try again
  // until the folder is gone.
  for (int i = 0; i < 100; i++) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(dir, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
