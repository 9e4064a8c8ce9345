// Route throughput of the built server in its own process, driven by an in-process load
// generator over kept-alive connections; prints one table.
//
//   build/bench_http_routes [--seconds 4] [--connections 1,16,64,256] [--crowd 5000]
//                           [--cases ping,health,...]   (names as in the table, "" for all)
//
// Rows: ping, health, the tokens list with the environment's token, the token from
// global.json and a token row, ping gzipped, and "/api/tmux/status" (the token check alone)
// with each of the three tokens: req/s, p50/p99 latency and the server's CPU time per request. Then a crowd run: that many connections at once against a server
// held to 1,024 descriptors, reporting answers, refusals, peak threads, descriptors and RSS,
// and how soon /health answers afterwards.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using zanu::test::ServerProcess;

// Reads one reply (Content-Length or chunked) off a blocking socket; its status, or -1.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  int next() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    std::string head = zanu::toLowerASCII(buf_.substr(0, end));
    int status = std::atoi(head.c_str() + 9);
    buf_.erase(0, end + 4);
    if (auto cl = head.find("content-length:"); cl != std::string::npos) {
      size_t n = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < n) {
        if (!fill()) return -1;
      }
      buf_.erase(0, n);
      return status;
    }
    if (head.find("transfer-encoding: chunked") == std::string::npos) return status;
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return -1;
      }
      size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) {
        if (!fill()) return -1;
      }
      buf_.erase(0, eol + 2 + n + 2);
      if (n == 0) return status;
    }
  }

 private:
  bool fill() { return zanu::test::recvAppend(fd_, buf_); }
  int fd_;
  std::string buf_;
};

std::map<std::string, int64_t> procStatus(int pid) {
  std::map<std::string, int64_t> out;
  std::string text = zanu::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  for (const auto& line : zanu::splitString(text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atoll(zanu::trimSpace(line.substr(colon + 1)).c_str());
  }
  return out;
}

struct Result {
  double rps = 0, p50us = 0, p99us = 0, cpuUsPerReq = 0;
  int64_t errors = 0;
};

std::string requestText(const std::string& path, const std::string& token, bool gzip) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (gzip) r += "Accept-Encoding: gzip\r\n";
  return r + "\r\n";
}

Result load(int pid, int port, const std::string& request, int connections, double seconds) {
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<uint32_t>> lat(connections);
  std::vector<int64_t> errors(connections, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = zanu::test::connectLoopback(port);
      if (fd < 0) {
        ++errors[i];
        return;
      }
      ReplyReader reader(fd);
      lat[i].reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()) ||
            reader.next() != 200) {
          ++errors[i];
          ::close(fd);
          fd = zanu::test::connectLoopback(port);
          if (fd < 0) return;
          reader = ReplyReader(fd);
          continue;
        }
        if (measuring.load(std::memory_order_relaxed)) {
          lat[i].push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  int64_t cpu0 = zanu::test::processCpuTicks(pid);
  auto t0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t cpu1 = zanu::test::processCpuTicks(pid);
  stop = true;
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all;
  Result r;
  for (int i = 0; i < connections; ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    r.errors += errors[i];
  }
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / elapsed;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  double cpuUs = static_cast<double>(cpu1 - cpu0) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  r.cpuUsPerReq = cpuUs / static_cast<double>(all.size());
  return r;
}

// A client over curl for set-up calls.
std::string curl(const std::string& method, const std::string& url, const std::string& token,
                 const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-X", method, "-H",
                                   "Authorization: Bearer " + token};
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
  }
  argv.push_back(url);
  return zanu::runProcess(argv, {.timeout = std::chrono::seconds(15)}).out;
}

std::string makeHome() {
  char tmpl[] = "/tmp/zanu-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void removeHome(const std::string& home) {
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(home));
  zanu::runProcess({"rm", "-rf", home});
}

void raiseOwnLimit() {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// crowd connections at once, each asking for /api/ping and then staying open.
void crowdRun(int crowd) {
  std::string home = makeHome();
  int port = zanu::test::freeLoopbackPort();
  ServerProcess server(home, {"--port", std::to_string(port)});
  if (!server.start() || !server.waitReady("127.0.0.1", port)) {
    std::printf("crowd: server did not start\n%s\n", server.stderrText().c_str());
    return;
  }
  int pid = server.pid();
  rlimit tight{1024, 1024};  // as `ulimit -n 1024` in the shell that starts it
  ::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr);
  int idle = zanu::test::openDescriptorCount(pid);

  const std::string req = requestText("/api/ping", "", false);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  int connectFailures = 0;
  for (int i = 0; i < crowd; ++i) {
    int fd = zanu::test::connectLoopback(port);
    if (fd < 0) {
      ++connectFailures;
      continue;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  int answered = 0, closed = 0;
  int64_t peakThreads = 0, peakRSS = 0, peakFds = 0;
  std::map<int, bool> done;
  auto until = Clock::now() + std::chrono::seconds(10);
  epoll_event evs[256];
  while (Clock::now() < until && answered + closed < static_cast<int>(fds.size())) {
    int n = ::epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (done[fd]) continue;
      char buf[4096];
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k > 0 && std::string_view(buf, static_cast<size_t>(k)).starts_with("HTTP/1.1 200")) {
        ++answered;
      } else if (k <= 0) {
        ++closed;
      }
      done[fd] = true;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
    auto st = procStatus(pid);
    peakThreads = std::max(peakThreads, st["Threads"]);
    peakRSS = std::max(peakRSS, st["VmRSS"]);
    peakFds = std::max<int64_t>(peakFds, zanu::test::openDescriptorCount(pid));
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
  bool alive = server.running();
  auto ended = Clock::now();
  double healthAfterMs = -1;
  while (Clock::now() - ended < std::chrono::seconds(10)) {
    int fd = zanu::test::connectLoopback(port);
    if (fd >= 0) {
      std::string h = requestText("/health", "", false);
      ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
      ReplyReader rr(fd);
      bool ok = rr.next() == 200;
      ::close(fd);
      if (ok) {
        healthAfterMs = std::chrono::duration<double, std::milli>(Clock::now() - ended).count();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int settled = zanu::test::openDescriptorCount(pid);
  for (int i = 0; i < 100 && settled > idle + 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settled = zanu::test::openDescriptorCount(pid);
  }
  std::printf(
      "\ncrowd of %d connections, server limit 1024 descriptors:\n"
      "  answered 200: %d, closed by the server: %d, no answer in 10 s: %d, connect failed: %d\n"
      "  server alive: %s; peak threads %lld, peak descriptors %lld, peak RSS %lld KB\n"
      "  /health answered %.0f ms after the crowd left; descriptors %d (idle %d)\n",
      crowd, answered, closed, static_cast<int>(fds.size()) - answered - closed, connectFailures,
      alive ? "yes" : "NO", static_cast<long long>(peakThreads), static_cast<long long>(peakFds),
      static_cast<long long>(peakRSS), healthAfterMs, settled, idle);
  server.signal(SIGTERM);
  server.wait();
  removeHome(home);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  std::vector<int> levels = {1, 16, 64, 256};
  int crowd = 5000;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--crowd") crowd = std::atoi(argv[i + 1]);
    if (a == "--cases") only = zanu::splitString(argv[i + 1], ",");
    if (a == "--connections") {
      levels.clear();
      for (const auto& p : zanu::splitString(argv[i + 1], ",")) levels.push_back(std::atoi(p.c_str()));
    }
  }
  raiseOwnLimit();

  // One server reads its token from global.json; the other has it in ZANU_API_TOKEN.
  std::string homeFile = makeHome(), homeEnv = makeHome();
  int portFile = zanu::test::freeLoopbackPort();
  ServerProcess fileServer(homeFile, {"--port", std::to_string(portFile)}, {{"ZANU_API_TOKEN", ""}});
  if (!fileServer.start() || !fileServer.waitReady("127.0.0.1", portFile)) {
    std::fprintf(stderr, "server did not start\n%s\n", fileServer.stderrText().c_str());
    return 1;
  }
  int portEnv = zanu::test::freeLoopbackPort();
  ServerProcess envServer(homeEnv, {"--port", std::to_string(portEnv)},
                          {{"ZANU_API_TOKEN", "bench_env_token_0123456789abcdef"}});
  if (!envServer.start() || !envServer.waitReady("127.0.0.1", portEnv)) {
    std::fprintf(stderr, "server did not start\n%s\n", envServer.stderrText().c_str());
    return 1;
  }
  auto cfg = zanu::parseJSON(zanu::readFile(homeFile + "/.zanu-code/global.json").value_or(""));
  std::string fileToken;
  if (!cfg) {
    // The state root may differ; find global.json under the home.
    auto found = zanu::runProcess({"find", homeFile, "-name", "global.json"});
    auto lines = zanu::splitString(zanu::trimSpace(found.out), "\n");
    if (!lines.empty()) cfg = zanu::parseJSON(zanu::readFile(lines[0]).value_or(""));
  }
  if (cfg && cfg->contains("api_token")) fileToken = (*cfg)["api_token"].get<std::string>();
  // The same five rows on both servers, so every tokens list has the same length; the last
  // one is the row token's.
  auto addRows = [](int port, const std::string& token) {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 4; ++i) {
      curl("POST", base + "/api/auth/tokens", token, "{\"note\":\"bench " + std::to_string(i) + "\"}");
    }
    auto created = zanu::parseJSON(curl("POST", base + "/api/auth/tokens", token,
                                        "{\"perms\":[\"api_full\"],\"note\":\"bench row\"}"));
    return created && created->contains("token") ? (*created)["token"].get<std::string>() : "";
  };
  addRows(portEnv, "bench_env_token_0123456789abcdef");
  std::string rowToken = addRows(portFile, fileToken);
  if (fileToken.empty() || rowToken.empty()) {
    std::fprintf(stderr, "could not get the tokens (file %s, row %s)\n", fileToken.c_str(), rowToken.c_str());
    return 1;
  }

  struct Case {
    std::string name;
    const ServerProcess* server;
    int port;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"ping", &fileServer, portFile, requestText("/api/ping", "", false)},
      {"health", &fileServer, portFile, requestText("/health", "", false)},
      {"tokens (env token)", &envServer, portEnv,
       requestText("/api/auth/tokens", "bench_env_token_0123456789abcdef", false)},
      {"tokens (global.json)", &fileServer, portFile, requestText("/api/auth/tokens", fileToken, false)},
      {"tokens (token row)", &fileServer, portFile, requestText("/api/auth/tokens", rowToken, false)},
      {"ping gzip", &fileServer, portFile, requestText("/api/ping", "", true)},
      {"tmux status (env)", &envServer, portEnv,
       requestText("/api/tmux/status", "bench_env_token_0123456789abcdef", false)},
      {"tmux status (global)", &fileServer, portFile, requestText("/api/tmux/status", fileToken, false)},
      {"tmux status (row)", &fileServer, portFile, requestText("/api/tmux/status", rowToken, false)},
  };
  std::printf("%-22s %6s %11s %9s %9s %11s %7s\n", "route", "conns", "req/s", "p50 us", "p99 us",
              "cpu us/req", "errors");
  std::map<int, double> pingRPS, pingCPU;
  for (int conns : levels) {
    for (const auto& c : cases) {
      // Ping always runs: the other rows are measured against it.
      if (c.name != "ping" && !only.empty() &&
          std::find(only.begin(), only.end(), c.name) == only.end()) {
        continue;
      }
      Result r = load(c.server->pid(), c.port, c.request, conns, seconds);
      if (c.name == "ping") {
        pingRPS[conns] = r.rps;
        pingCPU[conns] = r.cpuUsPerReq;
      }
      double ratio = pingRPS[conns] > 0 ? r.rps / pingRPS[conns] : 0;
      double cpuRatio = pingCPU[conns] > 0 ? r.cpuUsPerReq / pingCPU[conns] : 0;
      std::printf("%-22s %6d %11.0f %9.0f %9.0f %11.1f %7lld   %.2fx ping, %.2fx its CPU\n",
                  c.name.c_str(), conns, r.rps, r.p50us, r.p99us, r.cpuUsPerReq,
                  static_cast<long long>(r.errors), ratio, cpuRatio);
      std::fflush(stdout);
    }
  }
  if (zanu::runProcess({"sh", "-c", "command -v nginx"}).ok()) {
    std::printf("(nginx is installed: compare with a `return 200` location by hand)\n");
  } else {
    std::printf("(nginx not installed: no `return 200` column)\n");
  }
  fileServer.signal(SIGTERM);
  envServer.signal(SIGTERM);
  fileServer.wait();
  envServer.wait();
  removeHome(homeFile);
  removeHome(homeEnv);

  if (crowd > 0) crowdRun(crowd);
  return 0;
}
