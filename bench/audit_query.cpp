// Reading stored events; prints one table.
//
//   build/bench_audit_query [--mb 48]
//
// Writes seven day files of the index (about --mb MB in all, half the events outbound), then:
// QueryIn with direction=outbound (what GET /api/audit/events?direction=outbound runs) in MB/s
// against `rg -c '"direction":"outbound"'` over the same files (best of three runs each, the files
// in the page cache); GetEventByIDIn of the oldest event against rg searching its id.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audit/event.h"
#include "audit/queries.h"
#include "audit/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace zanu::audit;

double querySecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  double totalMB = 48;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--mb")) totalMB = std::atof(argv[i + 1]);

  std::string tmpl = (fs::current_path() / "bench_audit_query.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const std::string auditRoot = dir + "/audit", workersRoot = dir + "/workers";
  fs::create_directories(auditRoot + "/index");

  // Days 6..0 back from now; each day's events an hour apart from its start, oldest first.
  const auto now = std::chrono::system_clock::now();
  const size_t perDay = static_cast<size_t>(totalMB * 1024 * 1024 / 7);
  std::string oldestID;
  long events = 0;
  for (int back = 6; back >= 0; back--) {
    auto dayStart = now - std::chrono::hours(24 * back) - std::chrono::hours(2);
    std::string path = indexPathForDay(auditRoot, dayStart);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    size_t written = 0;
    for (long i = 0; written < perDay; i++, events++) {
      Envelope env;
      env.AgentID = "w-" + std::to_string(1000 + i % 8);
      env.AgentType = "claude";
      env.SourceChannel = "mitm";
      env.Provider = "anthropic";
      env.Model = "claude-sonnet";
      env.Direction = i % 2 ? "inbound" : "outbound";
      env.Payload = "x";
      env.submitWallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (dayStart + std::chrono::milliseconds(i)).time_since_epoch())
                             .count();
      env.eventID = newEventID();
      Event e = buildEvent("host_0123456789abcdef", "sha256:bench", env);
      e.findings.push_back({"secret.jwt", "1", "high", "secret", 1,
                            {{0, 3, "eyJ***", "messages[0].content", std::string(900, 'c')}}});
      if (oldestID.empty()) oldestID = e.id;
      std::string line = encodeEventLine(e);
      if (line.empty() || line.back() != '\n') line += '\n';
      out << line;
      written += line.size();
    }
  }
  uintmax_t bytes = 0;
  for (auto& e : fs::directory_iterator(auditRoot + "/index")) bytes += e.file_size();
  double mb = bytes / (1024.0 * 1024.0);

  QueryOptions q;
  q.Direction = "outbound";
  // Best of three runs, as for rg below (the files are in the page cache for both).
  auto t0 = Clock::now();
  auto r = QueryIn(auditRoot, workersRoot, q);
  double qt = querySecondsSince(t0);
  const double firstRun = qt;
  for (int run = 0; run < 2; run++) {
    t0 = Clock::now();
    r = QueryIn(auditRoot, workersRoot, q);
    qt = std::min(qt, querySecondsSince(t0));
  }
  std::string cmd = "rg -c '\"direction\":\"outbound\"' '" + auditRoot + "/index' >/dev/null";
  int rc = 0;
  double rt = 1e9;
  for (int run = 0; run < 3; run++) {
    t0 = Clock::now();
    rc = std::system(cmd.c_str());
    rt = std::min(rt, querySecondsSince(t0));
  }

  std::printf("%ld events in 7 day files\n", events);
  std::printf("%-40s %8s %10s %10s\n", "case", "MB", "seconds", "MB/s");
  std::printf("%-40s %8.1f %10.3f %10.1f  (total %lld)\n", "QueryIn direction=outbound", mb, qt, mb / qt,
              r ? static_cast<long long>(r->total) : -1LL);
  std::printf("%-40s %8.1f %10.3f %10.1f  (rc %d)\n", "rg -c '\"direction\":\"outbound\"'", mb, rt, mb / rt, rc);
  std::printf("QueryIn / rg: %.2f (best of three each; QueryIn's first run %.3f s)\n\n", rt / qt, firstRun);

  t0 = Clock::now();
  auto found = GetEventByIDIn(auditRoot, oldestID);
  double gt = querySecondsSince(t0);
  cmd = "rg -c '" + oldestID + "' '" + auditRoot + "/index' >/dev/null";
  t0 = Clock::now();
  rc = std::system(cmd.c_str());
  rt = querySecondsSince(t0);
  std::printf("%-40s %10s\n", "case (oldest event)", "ms");
  std::printf("%-40s %10.1f  (%s)\n", "GetEventByIDIn", gt * 1e3, found ? "found" : "NOT FOUND");
  std::printf("%-40s %10.1f  (rc %d)\n", "rg its id", rt * 1e3, rc);

  fs::remove_all(dir);
  return 0;
}
