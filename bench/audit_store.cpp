// The audit store on this machine's disk; prints one table.
//
//   build/bench_audit_store [--seconds 3] [--verify-mb 200]
//
// Rows: Store::Append events/s with 1 and 8 agents (one thread per agent) against a baseline
// of one thread appending one line to one file with fsync after each, in the same run; then
// VerifyAll MB/s over a store of about --verify-mb MB against sha256sum of the same files.
// The verify store is written with a plain (not flushed) line writer so it builds quickly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audit/event.h"
#include "audit/store.h"
#include "audit/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace zanu::audit;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Event benchEvent(const std::string& agent, size_t payloadBytes) {
  Envelope env;
  env.AgentID = agent;
  env.AgentType = "claude";
  env.SourceChannel = "mitm";
  env.Provider = "anthropic";
  env.Model = "claude-sonnet";
  env.Direction = "outbound";
  env.Payload = std::string(payloadBytes, 'x');
  Event e = buildEvent("host_0123456789abcdef", "sha256:bench", env);
  e.findings.push_back({"secret.jwt", "1", "high", "secret", 1, {{0, 3, "eyJ***", "messages[0].content", ""}}});
  return e;
}

std::string makeTempRoot() {
  // Under the build folder: /tmp may be a memory file system elsewhere, and this measures the disk.
  std::string tmpl = (fs::current_path() / "bench_audit_store.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

double appendRate(const std::string& root, int agents, double seconds) {
  auto store = NewStore(root + "/audit", root + "/workers");
  if (!store) {
    std::fprintf(stderr, "NewStore: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int a = 0; a < agents; a++) {
    ts.emplace_back([&, a] {
      std::string id = "w-" + std::to_string(1000 + a);
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!(*store)->Append(benchEvent(id, 512))) {
          std::fprintf(stderr, "Append failed\n");
          std::exit(1);
        }
        n++;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return total.load() / secondsSince(t0);
}

double baselineRate(const std::string& root, double seconds) {
  std::string path = root + "/baseline.ndjson";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::string line = encodeEventLine(benchEvent("w-1000", 512)) + "\n";
  long n = 0;
  auto t0 = Clock::now();
  while (secondsSince(t0) < seconds) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
      std::perror("write");
      std::exit(1);
    }
    n++;
  }
  double rate = n / secondsSince(t0);
  ::close(fd);
  return rate;
}

uintmax_t treeBytes(const std::string& root, std::vector<std::string>* files) {
  uintmax_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    total += e.file_size();
    if (files) files->push_back(e.path().string());
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  double verifyMB = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--verify-mb")) verifyMB = std::atof(argv[i + 1]);
  }
  std::string root = makeTempRoot();

  double base = baselineRate(root, seconds);
  std::printf("%-34s %12s %10s\n", "case", "events/s", "vs base");
  std::printf("%-34s %12.0f %10s\n", "baseline line+fsync, 1 file", base, "1.00");
  for (int agents : {1, 8}) {
    std::string r = root + "/append" + std::to_string(agents);
    double rate = appendRate(r, agents, seconds);
    std::printf("%-34s %12.0f %10.2f\n", ("Append, " + std::to_string(agents) + " agent(s)").c_str(), rate, rate / base);
  }

  // The verify store: 8 agents, ~2 KB events, plain writes.
  std::string vr = root + "/verify";
  {
    auto store = NewStore(vr + "/audit", vr + "/workers");
    if (!store) return 1;
    (*store)->setLineWriterForTest([](const std::string& path, std::string_view line) -> zanu::Status {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(zanu::Error{"open " + path});
      bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!ok) return std::unexpected(zanu::Error{"write " + path});
      return {};
    });
    const uintmax_t want = static_cast<uintmax_t>(verifyMB * 1024 * 1024);
    std::vector<std::string> agents;
    for (int a = 0; a < 8; a++) agents.push_back("w-" + std::to_string(2000 + a));
    Event proto = benchEvent("w-2000", 0);
    for (auto& f : proto.findings) f.spans[0].preview = std::string(1500, 'p');  // ~2 KB lines
    long n = 0;
    while (true) {
      if (n % 1000 == 0 && treeBytes(vr, nullptr) >= want) break;
      Event e = proto;
      e.id = newEventID();
      e.identity.agent_id = agents[n % agents.size()];
      if (!(*store)->Append(std::move(e))) return 1;
      n++;
    }
  }
  std::vector<std::string> files;
  double mb = treeBytes(vr, &files) / (1024.0 * 1024.0);
  auto t0 = Clock::now();
  auto reports = VerifyAll(vr + "/audit", vr + "/workers");
  double vt = secondsSince(t0);
  size_t errors = 0;
  if (reports)
    for (auto& r : *reports) errors += r.Errors.size();
  std::string cmd = "sha256sum";
  for (auto& f : files) cmd += " '" + f + "'";
  cmd += " >/dev/null";
  t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double st = secondsSince(t0);
  std::printf("\n%-34s %10s %10s %10s\n", "case", "MB", "seconds", "MB/s");
  std::printf("%-34s %10.1f %10.2f %10.1f  (%s, %zu errors)\n", "audit verify (VerifyAll)", mb, vt, mb / vt,
              reports ? "ok" : "failed", errors);
  std::printf("%-34s %10.1f %10.2f %10.1f  (rc %d)\n", "sha256sum same files", mb, st, mb / st, rc);
  std::printf("verify / sha256sum: %.2f\n", (mb / vt) / (mb / st));

  fs::remove_all(root);
  return 0;
}
