#pragma once
// The host resource sampler: CPU, memory, disk and load once a second, the latest sample
// kept for the browser.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include "base/error.h"
#include "base/json.h"
#include "core/pubsub.h"
#include "net/http.h"

namespace zanu {

struct systemResourceSnapshot {
  double CPUUsagePct = 0;
  int64_t CPUCores = 0;
  double MemUsagePct = 0;
  uint64_t MemTotalBytes = 0;
  uint64_t MemUsedBytes = 0;
  double DiskUsagePct = 0;
  uint64_t DiskTotalBytes = 0;
  uint64_t DiskUsedBytes = 0;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  std::string UpdatedAt;  // UTC, RFC 3339 to the second
};

Json systemResourceSnapshotToJSON(const systemResourceSnapshot& s);

// Where a sample reads from (the Linux files and the volume of the disk figures).
struct ResourceSources {
  std::string stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string loadavg = "/proc/loadavg";
  std::string diskPath = "/";
};

struct CPUCounters {
  uint64_t idle = 0, total = 0;
};
struct MemoryFigures {
  uint64_t totalBytes = 0, usedBytes = 0;
  double pct = 0;
};
struct DiskFigures {
  uint64_t totalBytes = 0, usedBytes = 0;
  double pct = 0;
};
struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};

Result<CPUCounters> readCPUCounters(const std::string& path = "/proc/stat");
Result<MemoryFigures> readMemorySnapshot(const std::string& path = "/proc/meminfo");
Result<DiskFigures> readDiskSnapshot(const std::string& path);
Result<LoadAverage> readLoadAverage(const std::string& path = "/proc/loadavg");
// Busy share of the CPU time between two counter readings; 0 when they do not make sense.
double cpuUsagePercent(CPUCounters prev, CPUCounters cur);
// Logical CPUs this process may run on.
int64_t usableCPUCount();

struct ResourceSample {
  systemResourceSnapshot snapshot;
  CPUCounters counters;  // the previous counters of the next sample
};
// One sample; the first failing read fails it.
Result<ResourceSample> sampleSystemResources(CPUCounters prev, const ResourceSources& src = {});

// A direct subscriber: a bounded queue of encoded samples that never blocks the sampler.
class systemResourceClient {
 public:
  explicit systemResourceClient(size_t capacity = 8) : send(capacity) {}
  // Full queue: the oldest frame makes room; if that fails too the new one is dropped.
  void enqueue(const systemResourceSnapshot& s);
  MessageQueue send;
};

class systemResourceHub {
 public:
  explicit systemResourceHub(ResourceSources src = {}) : src_(std::move(src)) {}

  // The latest sample; before the first, CPU count and the current time only.
  systemResourceSnapshot getLatest() const;
  void broadcast(const systemResourceSnapshot& s);
  void addClient(const std::shared_ptr<systemResourceClient>& c);
  void removeClient(const std::shared_ptr<systemResourceClient>& c);

  // Reads the counters and takes the first sample (not pushed).
  void prime();
  // One sample from the kept counters; on success stores it, offers it to the direct
  // subscribers and calls onSample. A failed sample changes nothing.
  bool tick(const std::function<void(const systemResourceSnapshot&)>& onSample = {});
  // prime, then tick every period; never returns.
  [[noreturn]] void loop(std::chrono::milliseconds period,
                         std::function<void(const systemResourceSnapshot&)> onSample);

 private:
  ResourceSources src_;
  std::atomic<std::shared_ptr<const systemResourceSnapshot>> latest_;
  CPUCounters prev_;  // only the sampling task touches it
  mutable std::shared_mutex mu_;
  std::set<std::shared_ptr<systemResourceClient>> clients_;
};

systemResourceHub& resourceHub();

// Starts the process-wide sampler in its own task and returns.
void startSystemResourceMonitor();

// GET "/api/system/resources": the latest sample.
void handleSystemResources(ResponseWriter& w, Request& r);

}  // namespace zanu
