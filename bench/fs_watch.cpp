// The workspace watch channel: 1,000 single writes, each timed from write(2) returning to the
// WebSocket client's receipt of its "modified" event, beside 1,000 round trips of /api/ping on
// the same server; then a burst of 10,000 file creations towards a client that has stopped
// reading, with the process's resident size before and after. Prints one table.
//
//   build/bench_fs_watch [--writes 1000] [--burst 10000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/entry.h"
#include "base/files.h"
#include "base/json.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "net/websocket.h"
#include "workspace/workspace_routes.h"

namespace {

using namespace zanu;
using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p / 100))];
}

uint64_t residentBytes() {
  std::string statm = readFile("/proc/self/statm").value_or("0 0");
  unsigned long long size = 0, resident = 0;
  std::sscanf(statm.c_str(), "%llu %llu", &size, &resident);
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Reads frames until one reports path with type; false on a read failure.
bool readUntil(WebSocket& ws, const std::string& path, const std::string& type) {
  for (;;) {
    auto m = ws.read();
    if (!m) return false;
    auto frame = parseJSON(m->data);
    if (frame && frame->is_object() && getString(*frame, "path") == path && getString(*frame, "type") == type) {
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int writes = 1000, burst = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--writes") == 0) writes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--burst") == 0) burst = std::atoi(argv[i + 1]);
  }
  test::TempHome home;
  home.initDatabase();
  const std::string ws = home.home() + "/ws";
  if (!mkdirAll(ws + "/w").has_value() || !mkdirAll(ws + "/burst").has_value()) return 1;
  if (!db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)", {ws})) {
    return 1;
  }
  ::unsetenv("ZANU_API_TOKEN");
  const std::string token = getFirstToken();
  Router router;
  registerWorkspaceRoutes(router);
  bindRoute(router, "/api/ping", RouteClass::W, handlePing);
  test::TestServer server(router.asHandler());

  // The files exist before the watch starts: each write then yields one "modified" event.
  for (int i = 0; i < writes; i++) {
    if (!writeFileDirect(ws + "/w/f" + std::to_string(i), "", 0644, false).has_value()) return 1;
  }
  auto dialed = dialWebSocket("ws://127.0.0.1:" + std::to_string(server.port()) +
                              "/api/fs/watch?agent_id=w-5002&token=" + token);
  if (!dialed) {
    std::fprintf(stderr, "dial: %s\n", dialed.error().message.c_str());
    return 1;
  }
  WebSocket& c = **dialed;
  if (!c.write(R"({"type":"subscribe","path":"w"})") || !c.write(R"({"type":"ping"})")) return 1;
  for (;;) {
    auto m = c.read();
    if (!m) return 1;
    if (m->data.find("pong") != std::string::npos) break;
  }

  std::vector<double> watchUs, pingUs;
  for (int i = 0; i < writes; i++) {
    const std::string rel = "w/f" + std::to_string(i);
    int fd = ::open((ws + "/" + rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t n = ::write(fd, "x", 1);
    auto t0 = Clock::now();
    bool seen = n == 1 && readUntil(c, rel, "modified");
    auto t1 = Clock::now();
    ::close(fd);
    if (!seen) {
      std::fprintf(stderr, "no event for %s\n", rel.c_str());
      return 1;
    }
    watchUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  HttpClientRequest ping;
  ping.url = server.url("/api/ping");
  for (int i = 0; i < writes; i++) {
    auto t0 = Clock::now();
    auto r = httpDo(ping);
    auto t1 = Clock::now();
    if (!r || r->status != 200) return 1;
    pingUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  std::printf("%-34s %10s %10s\n", "figure", "p50 us", "p99 us");
  std::printf("%-34s %10.0f %10.0f\n", "write -> watch event", pct(watchUs, 50), pct(watchUs, 99));
  std::printf("%-34s %10.0f %10.0f\n", "/api/ping round trip", pct(pingUs, 50), pct(pingUs, 99));
  std::printf("watch p99 / ping p99: %.2fx (target <= 2x)\n", pct(watchUs, 99) / std::max(1.0, pct(pingUs, 99)));

  // A client that no longer reads: the server's queue for it is bounded, whatever the burst.
  if (!c.write(R"({"type":"subscribe","path":"burst"})")) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before = residentBytes();
  for (int i = 0; i < burst; i++) {
    if (!writeFileDirect(ws + "/burst/b" + std::to_string(i), "", 0644, false).has_value()) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the notifier drain what came
  const uint64_t after = residentBytes();
  std::printf("burst of %d creations, client not reading: RSS %.1f -> %.1f MiB (%+.1f MiB, target < 8)\n", burst,
              before / 1048576.0, after / 1048576.0, (static_cast<double>(after) - before) / 1048576.0);
  return 0;
}
