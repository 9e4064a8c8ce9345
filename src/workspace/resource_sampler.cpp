#include "workspace/resource_sampler.h"

#include <charconv>
#include <map>
#include <sched.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/proc_file.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "hub/chat_hub.h"
#include "net/frame.h"

namespace zanu {

namespace {

constexpr size_t kMaxStatLine = 64 * 1024;
constexpr auto kSamplePeriod = std::chrono::seconds(1);

std::unexpected<Error> invalidArgument() { return fail("invalid argument"); }

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::unexpected<Error> numberError(std::string_view field) {
  return fail("invalid number " + quoteQ(field));
}

}  // namespace

Json systemResourceSnapshotToJSON(const systemResourceSnapshot& s) {
  Json j = Json::object();
  j["cpu_usage_pct"] = s.CPUUsagePct;
  j["cpu_cores"] = s.CPUCores;
  j["mem_usage_pct"] = s.MemUsagePct;
  j["mem_total_bytes"] = s.MemTotalBytes;
  j["mem_used_bytes"] = s.MemUsedBytes;
  j["disk_usage_pct"] = s.DiskUsagePct;
  j["disk_total_bytes"] = s.DiskTotalBytes;
  j["disk_used_bytes"] = s.DiskUsedBytes;
  j["load_1"] = s.Load1;
  j["load_5"] = s.Load5;
  j["load_15"] = s.Load15;
  j["updated_at"] = s.UpdatedAt;
  return j;
}

// The readings go through readProcFile and readFile, which open close-on-exec like every
// descriptor of the server (a file stream would not).
Result<CPUCounters> readCPUCounters(const std::string& path) {
  // Only the first line is read, and at most 64 KiB of it.
  auto head = readProcFile(path, kMaxStatLine + 1);
  if (!head) return fail("open " + path + ": " + errnoText(errno));
  const size_t newline = head->find('\n');
  if ((newline == std::string::npos || newline >= kMaxStatLine) && head->size() > kMaxStatLine) {
    return fail("first line of " + path + " too long");
  }
  const std::string line = head->substr(0, newline);
  auto fields = splitFields(line);
  if (fields.size() <= 4 || fields[0] != "cpu") return invalidArgument();
  CPUCounters out;
  std::vector<uint64_t> nums;
  for (size_t i = 1; i < fields.size(); ++i) {
    auto n = parseUnsigned(fields[i]);
    if (!n) return numberError(fields[i]);
    nums.push_back(*n);
    out.total += *n;
  }
  out.idle = nums[3];
  if (nums.size() > 4) out.idle += nums[4];
  return out;
}

Result<MemoryFigures> readMemorySnapshot(const std::string& path) {
  auto data = readFile(path);  // own-place: /proc, the kernel's
  if (!data) return fail("open " + path + ": " + errnoText(errno));
  std::map<std::string, uint64_t, std::less<>> values;
  for (const auto& line : splitString(*data, "\n")) {
    auto fields = splitFields(line);
    if (fields.size() < 2) continue;
    std::string key = fields[0];
    if (key.ends_with(':')) key.pop_back();
    if (auto v = parseUnsigned(fields[1])) values[key] = *v * 1024;
  }
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = values.find(k);
    return it == values.end() ? 0 : it->second;
  };
  MemoryFigures m;
  m.totalBytes = get("MemTotal");
  if (m.totalBytes == 0) return invalidArgument();
  uint64_t available = get("MemAvailable");
  if (available == 0) available = get("MemFree") + get("Buffers") + get("Cached");
  m.usedBytes = m.totalBytes - std::min(m.totalBytes, available);
  m.pct = static_cast<double>(m.usedBytes) * 100 / static_cast<double>(m.totalBytes);
  return m;
}

Result<DiskFigures> readDiskSnapshot(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return fail("statvfs " + path + ": " + errnoText(errno));
  DiskFigures d;
  uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  if (size == 0) return d;
  // What an unprivileged caller may still write, as df's "Avail".
  uint64_t freeForCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  d.totalBytes = size;
  d.usedBytes = size - std::min(size, freeForCaller);
  d.pct = static_cast<double>(d.usedBytes) * 100 / static_cast<double>(size);
  return d;
}

Result<LoadAverage> readLoadAverage(const std::string& path) {
  auto data = readFile(path);  // own-place: /proc, the kernel's
  if (!data) return fail("open " + path + ": " + errnoText(errno));
  auto fields = splitFields(*data);
  if (fields.size() < 3) return invalidArgument();
  double v[3];
  for (int i = 0; i < 3; ++i) {
    auto f = parseFloat(fields[i]);
    if (!f) return numberError(fields[i]);
    v[i] = *f;
  }
  return LoadAverage{v[0], v[1], v[2]};
}

double cpuUsagePercent(CPUCounters prev, CPUCounters cur) {
  if (prev.total == 0 || cur.total <= prev.total || cur.idle < prev.idle) return 0;
  uint64_t dTotal = cur.total - prev.total;
  uint64_t dIdle = cur.idle - prev.idle;
  if (dIdle > dTotal) return 0;
  return static_cast<double>(dTotal - dIdle) * 100 / static_cast<double>(dTotal);
}

int64_t usableCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

Result<ResourceSample> sampleSystemResources(CPUCounters prev, const ResourceSources& src) {
  auto cpu = readCPUCounters(src.stat);
  if (!cpu) return std::unexpected(cpu.error());
  auto mem = readMemorySnapshot(src.meminfo);
  if (!mem) return std::unexpected(mem.error());
  auto disk = readDiskSnapshot(src.diskPath);
  if (!disk) return std::unexpected(disk.error());
  auto load = readLoadAverage(src.loadavg);
  if (!load) return std::unexpected(load.error());

  ResourceSample out;
  systemResourceSnapshot& s = out.snapshot;
  s.CPUUsagePct = cpuUsagePercent(prev, *cpu);
  s.CPUCores = usableCPUCount();
  s.MemUsagePct = mem->pct;
  s.MemTotalBytes = mem->totalBytes;
  s.MemUsedBytes = mem->usedBytes;
  s.DiskUsagePct = disk->pct;
  s.DiskTotalBytes = disk->totalBytes;
  s.DiskUsedBytes = disk->usedBytes;
  s.Load1 = load->load1;
  s.Load5 = load->load5;
  s.Load15 = load->load15;
  s.UpdatedAt = formatRFC3339(nowTime());
  out.counters = *cpu;
  return out;
}

void systemResourceClient::enqueue(const systemResourceSnapshot& s) {
  std::string frame = toJSON(systemResourceSnapshotToJSON(s));
  if (send.tryPush(frame)) return;
  (void)send.tryPop();
  (void)send.tryPush(std::move(frame));
}

systemResourceSnapshot systemResourceHub::getLatest() const {
  if (auto latest = latest_.load()) return *latest;
  systemResourceSnapshot empty;
  empty.CPUCores = usableCPUCount();
  empty.UpdatedAt = formatRFC3339(nowTime());
  return empty;
}

void systemResourceHub::broadcast(const systemResourceSnapshot& s) {
  std::shared_lock lock(mu_);
  for (const auto& c : clients_) c->enqueue(s);
}

void systemResourceHub::addClient(const std::shared_ptr<systemResourceClient>& c) {
  std::unique_lock lock(mu_);
  clients_.insert(c);
}

void systemResourceHub::removeClient(const std::shared_ptr<systemResourceClient>& c) {
  std::unique_lock lock(mu_);
  clients_.erase(c);
}

void systemResourceHub::prime() {
  auto cpu = readCPUCounters(src_.stat);
  prev_ = cpu ? *cpu : CPUCounters{};
  if (auto sample = sampleSystemResources(prev_, src_)) {
    latest_.store(std::make_shared<const systemResourceSnapshot>(sample->snapshot));
    prev_ = sample->counters;
  }
}

bool systemResourceHub::tick(const std::function<void(const systemResourceSnapshot&)>& onSample) {
  auto sample = sampleSystemResources(prev_, src_);
  if (!sample) return false;
  latest_.store(std::make_shared<const systemResourceSnapshot>(sample->snapshot));
  broadcast(sample->snapshot);
  if (onSample) onSample(sample->snapshot);
  prev_ = sample->counters;
  return true;
}

void systemResourceHub::loop(std::chrono::milliseconds period,
                             std::function<void(const systemResourceSnapshot&)> onSample) {
  prime();
  for (;;) {
    std::this_thread::sleep_for(period);
    tick(onSample);
  }
}

systemResourceHub& resourceHub() {
  static systemResourceHub hub;
  return hub;
}

void startSystemResourceMonitor() {
  spawnTask("resource-sampler", [] {
    resourceHub().loop(std::chrono::duration_cast<std::chrono::milliseconds>(kSamplePeriod),
                       [](const systemResourceSnapshot& s) {
                         theChatHub().broadcastAll("system_resources", systemResourceSnapshotToJSON(s));
                       });
  });
}

void handleSystemResources(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  J(w, systemResourceSnapshotToJSON(resourceHub().getLatest()));
}

}  // namespace zanu
