#include "workspace/resource_sampler.h"

#include <fcntl.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/permissions.h"
#include "core/bind_route.h"
#include "hub/chat_hub.h"
#include "hub/runtime_events.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "workspace/workspace_routes.h"

namespace zanu {
namespace {

std::string procFixture(const std::string& name) {
  return std::string(test::sourceRootPath()) + "/tests/fixtures/proc/" + name;
}

ResourceSources fixtureSources(const std::string& stat) {
  ResourceSources s;
  s.stat = stat;
  s.meminfo = procFixture("meminfo");
  s.loadavg = procFixture("loadavg");
  s.diskPath = "/";
  return s;
}

const char* kRFC3339UTC = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST(ResourceSampler, CPUPercentBetweenTwoSamples) {
  test::TempHome home;
  std::string stat = home.root() + "/stat";
  ASSERT_TRUE(writeFileAtomic(stat, *readFile(procFixture("stat_first"))));
  systemResourceHub hub(fixtureSources(stat));
  hub.prime();
  systemResourceSnapshot first = hub.getLatest();
  EXPECT_EQ(first.CPUUsagePct, 0);  // the first sample has no earlier counters
  EXPECT_EQ(first.MemTotalBytes, 400u * 1024);

  ASSERT_TRUE(writeFileAtomic(stat, *readFile(procFixture("stat_second"))));
  ASSERT_TRUE(hub.tick());
  EXPECT_DOUBLE_EQ(hub.getLatest().CPUUsagePct, 20);

  // Three numbers after "cpu" fail the sample: the last good one stays.
  ASSERT_TRUE(writeFileAtomic(stat, *readFile(procFixture("stat_three_numbers"))));
  int pushed = 0;
  EXPECT_FALSE(hub.tick([&](const systemResourceSnapshot&) { ++pushed; }));
  EXPECT_EQ(pushed, 0);
  EXPECT_DOUBLE_EQ(hub.getLatest().CPUUsagePct, 20);
}

TEST(ResourceSampler, CPUCounterReadings) {
  auto four = readCPUCounters(procFixture("stat_first"));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->total, 100u);
  EXPECT_EQ(four->idle, 80u);  // no input-output wait field
  auto withWait = readCPUCounters(procFixture("stat_iowait"));
  ASSERT_TRUE(withWait.has_value());
  EXPECT_EQ(withWait->total, 107u);
  EXPECT_EQ(withWait->idle, 85u);
  auto three = readCPUCounters(procFixture("stat_three_numbers"));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message, "invalid argument");
  EXPECT_FALSE(readCPUCounters(procFixture("no-such-file")).has_value());

  struct Case {
    CPUCounters prev, cur;
    double want;
  };
  const std::vector<Case> cases = {
      {{80, 100}, {160, 200}, 20},
      {{0, 0}, {160, 200}, 0},     // no earlier reading
      {{90, 100}, {80, 200}, 0},   // idle went backwards
      {{80, 200}, {90, 200}, 0},   // total did not grow
      {{10, 100}, {200, 150}, 0},  // more idle than time passed
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuUsagePercent(c.prev, c.cur), c.want);
}

TEST(ResourceSampler, MemoryAndLoadReadings) {
  for (const char* file : {"meminfo", "meminfo_no_available"}) {
    auto m = readMemorySnapshot(procFixture(file));
    ASSERT_TRUE(m.has_value()) << file;
    EXPECT_EQ(m->totalBytes, 400u * 1024) << file;
    EXPECT_EQ(m->usedBytes, 300u * 1024) << file;
    EXPECT_DOUBLE_EQ(m->pct, 75) << file;
  }
  EXPECT_FALSE(readMemorySnapshot(procFixture("meminfo_no_total")).has_value());

  auto load = readLoadAverage(procFixture("loadavg"));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->load1, 0.5);
  EXPECT_EQ(load->load5, 1.25);
  EXPECT_EQ(load->load15, 2.0);
  EXPECT_FALSE(readLoadAverage(procFixture("loadavg_short")).has_value());

  auto disk = readDiskSnapshot("/");
  ASSERT_TRUE(disk.has_value());
  EXPECT_GT(disk->totalBytes, 0u);
  EXPECT_LE(disk->usedBytes, disk->totalBytes);
  EXPECT_FALSE(readDiskSnapshot("/no/such/volume").has_value());
}

// A program the server starts inherits none of the sampler's files. A reading of a FIFO holds
// its descriptor open until the test has written: long enough to look at its flags.
TEST(ResourceSampler, ReadingsCloseOnExec) {
  test::TempHome home;
  const std::string fifo = home.root() + "/proc-file";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(fifo.c_str(), real), nullptr);
  struct Case {
    const char* file;
    std::function<bool()> read;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"stat", [&] { return readCPUCounters(fifo).has_value(); }, "cpu 10 0 10 80\n"},
      {"meminfo", [&] { return readMemorySnapshot(fifo).has_value(); }, "MemTotal: 400 kB\nMemAvailable: 100 kB\n"},
      {"loadavg", [&] { return readLoadAverage(fifo).has_value(); }, "0.50 1.25 2.00 1/99 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reading = std::async(std::launch::async, c.read);
    // Returns once the reading has the FIFO open.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    int readerFd = -1;
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const int fd = std::atoi(e.path().filename().c_str());
        if (fd != writer.get() && std::filesystem::read_symlink(e.path(), ec) == real) readerFd = fd;
      }
      return readerFd >= 0;
    }));
    const int flags = ::fcntl(readerFd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << readerFd << " flags " << flags;
    ASSERT_TRUE(writeAll(writer.get(), c.content));
    writer.reset();
    EXPECT_TRUE(reading.get());
  }
}

TEST(ResourceSampler, PlaceholderBeforeTheFirstSample) {
  systemResourceHub hub(fixtureSources(procFixture("no-such-file")));
  hub.prime();  // every sample fails without the stat file
  Json j = systemResourceSnapshotToJSON(hub.getLatest());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage_pct", "cpu_cores", "mem_usage_pct",
                                            "mem_total_bytes", "mem_used_bytes", "disk_usage_pct",
                                            "disk_total_bytes", "disk_used_bytes", "load_1",
                                            "load_5", "load_15", "updated_at"}));
  auto nproc = runProcess({"nproc"});
  EXPECT_EQ(j["cpu_cores"], std::stoll(trimSpace(nproc.out)));
  EXPECT_TRUE(RE2::FullMatch(j["updated_at"].get<std::string>(), kRFC3339UTC));
  for (const char* k : {"cpu_usage_pct", "mem_total_bytes", "disk_total_bytes", "load_1"}) {
    EXPECT_EQ(j[k], 0) << k;
  }
}

TEST(ResourceSampler, SlowSubscriberLosesItsOldestFrames) {
  systemResourceHub hub(fixtureSources(procFixture("stat_first")));
  auto client = std::make_shared<systemResourceClient>(2);
  hub.addClient(client);
  for (double load : {1.0, 2.0, 3.0}) {
    systemResourceSnapshot s;
    s.Load1 = load;
    hub.broadcast(s);
  }
  hub.removeClient(client);
  hub.broadcast(systemResourceSnapshot{});
  auto a = parseJSON(client->send.tryPop().value_or(""));
  auto b = parseJSON(client->send.tryPop().value_or(""));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["load_1"], 2);
  EXPECT_EQ((*b)["load_1"], 3);
  EXPECT_EQ(client->send.tryPop(), std::nullopt);
}

TEST(ResourceSampler, RouteAnswersGetOnly) {
  test::TestServer server(handleSystemResources);
  auto got = test::httpGet(server.url("/api/system/resources"));
  EXPECT_EQ(got.status, 200);
  auto j = parseJSON(got.body);
  ASSERT_TRUE(j.has_value()) << got.body;
  EXPECT_TRUE(j->contains("cpu_cores"));
  auto posted = test::httpPost(server.url("/api/system/resources"), "{}");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.body, "{\"detail\":\"method not allowed\"}\n");
}

TEST(ResourceSampler, RouteBoundBehindTheTokenCheckForReaders) {
  Router router;
  registerWorkspaceRoutes(router);
  bool bound = false;
  for (const auto& r : boundRoutes()) {
    if (r.pattern == "/api/system/resources") bound = r.cls == RouteClass::WA;
  }
  EXPECT_TRUE(bound);
  RoutePermission need = routePermission("/api/system/resources");
  for (const char* p : {"termd_read", "termd_write", "prompt"}) {
    EXPECT_TRUE(permsAllow({p}, need, "GET")) << p;
    EXPECT_FALSE(permsAllow({p}, need, "POST")) << p;
  }
  EXPECT_FALSE(permsAllow({"pane_manage"}, need, "GET"));
}

// The running sampler pushes each sample to every browser client, with no runtime event.
TEST(ResourceSampler, EachSampleReachesEveryBrowserClient) {
  test::TempHome home;
  home.initDatabase();
  resetRuntimeEventsForTests();
  auto a = std::make_shared<chatClient>(nullptr, "w-1001", "a");
  auto b = std::make_shared<chatClient>(nullptr, "w-1002", "b");
  ASSERT_TRUE(theChatHub().registerClient(a));
  ASSERT_TRUE(theChatHub().registerClient(b));
  startSystemResourceMonitor();
  for (auto* c : {a.get(), b.get()}) {
    ChatFrame frame;
    ASSERT_EQ(c->send.take(frame, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              ChatFrameQueue::Took::Frame);
    auto v = parseJSON(*frame).value_or(Json());
    EXPECT_EQ(getString(v, "type"), "system_resources");
    EXPECT_TRUE(RE2::FullMatch(getString(v["data"], "updated_at"), kRFC3339UTC)) << *frame;
  }
  EXPECT_TRUE(listRuntimeEvents("w-1001", "").empty());
  theChatHub().resetForTests();
}

}  // namespace
}  // namespace zanu
