// The workspace watch channel: 1,000 single writes, each timed from write(2) returning to the
// WebSocket client's receipt of its "modified" event (once through the server's own WebSocket
// client, once through a plain blocking socket read on the calling thread), beside 1,000 round
// trips of /api/ping on the same server; then a burst of 10,000 file creations towards a client that has stopped
// reading, with the process's resident size before and after. Prints one table.
//
//   build/bench_fs_watch [--writes 1000] [--burst 10000]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/entry.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/server_process.h"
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

// A WebSocket client read on the calling thread from a blocking socket: like curl's ping, no
// client-side task stands between the socket and the reader, so the two figures compare the
// server's paths alone.
class PlainWs {
 public:
  ~PlainWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!sendAll("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n")) {
      return false;
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    bool upgraded = buf_.compare(0, 12, "HTTP/1.1 101") == 0;
    buf_.erase(0, end + 4);
    return upgraded;
  }
  // One masked text frame (or pong), as a client must send.
  bool send(std::string_view text, uint8_t opcode = 0x1) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    }
    f.append(4, '\0');  // a zero mask leaves the payload as it is
    f += text;
    return sendAll(f);
  }
  // The next text message; pings answered on the way; nothing once the connection ends.
  std::optional<std::string> read() {
    for (;;) {
      while (buf_.size() < 2) if (!fill()) return std::nullopt;
      const uint8_t op = buf_[0] & 0x0f;
      uint64_t len = buf_[1] & 0x7f;
      size_t off = 2;
      if (len >= 126) {
        const size_t ext = len == 126 ? 2 : 8;
        while (buf_.size() < 2 + ext) if (!fill()) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < ext; i++) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
        off += ext;
      }
      while (buf_.size() < off + len) if (!fill()) return std::nullopt;
      std::string payload = buf_.substr(off, len);
      buf_.erase(0, off + len);
      if (op == 0x8) return std::nullopt;
      if (op == 0x9) {
        if (!send(payload, 0xA)) return std::nullopt;
        continue;
      }
      if (op == 0x1) return payload;
    }
  }

 private:
  bool sendAll(std::string_view data) { return zanu::sendAll(fd_, data); }
  bool fill() { return zanu::test::recvAppend(fd_, buf_); }
  int fd_ = -1;
  std::string buf_;
};

// Times `writes` single writes to ws/<dir>/f<i> (files made beforehand), each until the
// client's read gives its "modified" event.
template <typename ReadFn>
bool timeWrites(const std::string& ws, const std::string& dir, int writes, ReadFn readUntilEvent,
                std::vector<double>& us) {
  for (int i = 0; i < writes; i++) {
    const std::string rel = dir + "/f" + std::to_string(i);
    int fd = ::open((ws + "/" + rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, "x", 1);
    auto t0 = Clock::now();
    bool seen = n == 1 && readUntilEvent(rel);
    auto t1 = Clock::now();
    ::close(fd);
    if (!seen) {
      std::fprintf(stderr, "no event for %s\n", rel.c_str());
      return false;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return true;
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
  if (!mkdirAll(ws + "/w").has_value() || !mkdirAll(ws + "/p").has_value() || !mkdirAll(ws + "/burst").has_value()) {
    return 1;
  }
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
    for (const char* dir : {"/w/f", "/p/f"}) {
      if (!writeFileDirect(ws + dir + std::to_string(i), "", 0644, false).has_value()) return 1;
    }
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

  std::vector<double> watchUs, plainUs, pingUs;
  if (!timeWrites(ws, "w", writes, [&](const std::string& rel) { return readUntil(c, rel, "modified"); }, watchUs)) {
    return 1;
  }

  // The same through a client without tasks of its own, on a folder of its own.
  PlainWs plain;
  if (!plain.open(server.port(), "/api/fs/watch?agent_id=w-5002&token=" + token) ||
      !plain.send(R"({"type":"subscribe","path":"p"})") || !plain.send(R"({"type":"ping"})")) {
    std::fprintf(stderr, "plain client: upgrade or subscribe failed\n");
    return 1;
  }
  for (;;) {
    auto m = plain.read();
    if (!m) return 1;
    if (m->find("pong") != std::string::npos) break;
  }
  auto plainUntil = [&](const std::string& rel) {
    for (;;) {
      auto m = plain.read();
      if (!m) return false;
      auto frame = parseJSON(*m);
      if (frame && frame->is_object() && getString(*frame, "path") == rel && getString(*frame, "type") == "modified") {
        return true;
      }
    }
  };
  if (!timeWrites(ws, "p", writes, plainUntil, plainUs)) return 1;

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
  std::printf("%-34s %10.0f %10.0f\n", "write -> watch event, plain client", pct(plainUs, 50), pct(plainUs, 99));
  std::printf("watch p99 / ping p99: %.2fx (target <= 2x); plain client: %.2fx\n",
              pct(watchUs, 99) / std::max(1.0, pct(pingUs, 99)), pct(plainUs, 99) / std::max(1.0, pct(pingUs, 99)));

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
