// What the file gate costs, side by side in one run with other builds of the server (an older
// commit, the build before a change): each server in a home of its own, one after another.
//
//   build/bench_gate_cost --server old=/path/to/zanu-code [--server name=path ...]
//                         [--seconds 5] [--rounds 5] [--files 300000] [--reads 300]
//
// (1) The model path: one Claude pane, 16 connections, a 1 KB non-streaming Messages request
//     that the server translates to Chat Completions for its provider (a fake in its own
//     process): turns per second and the server's CPU per turn. The turn recorder reads its
//     own files on each turn through the gate. All servers run at once, idle but for the one
//     measured; each round measures every server once, in an order that turns each round, so
//     that a shared machine's slow spells fall on all of them alike; the median of the rounds
//     is the figure.
// (2) The hard-link check: with --files files under a worker's audit snapshots, a termd_read
//     token reads a plain workspace file and a file hard-linked into a package store, one
//     request at a time: mean and p50 of each, and their ratio.
// This build's server is always among them, as "this".
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/fd.h"
#include "base/strings.h"
#include "gateway_bench_setup.h"
#include "support/server_process.h"

#include "support/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using zanu::Json;

// The provider: a Chat Completions answer of 900 characters.
void serveFake(zanu::ResponseWriter& w, zanu::Request& r) {
  (void)r;
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(zanu::toJSON(gateway_bench::chatCompletionReply()));
}

// A keep-alive HTTP/1.1 connection: content-length and chunked replies.
class Conn {
 public:
  explicit Conn(int port) { fd_ = zanu::test::connectLoopback(port); }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::pair<int, std::string>> call(const std::string& method, const std::string& path,
                                                  const std::string& body,
                                                  const std::vector<std::pair<std::string, std::string>>& headers) {
    if (fd_ < 0) return std::nullopt;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!zanu::sendAll(fd_, req)) return std::nullopt;
    return readReply();
  }

 private:
  bool fill() { return zanu::test::recvAppend(fd_, buf_); }
  std::optional<std::pair<int, std::string>> readReply() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    std::string lower = zanu::toLowerASCII(head);
    std::string body;
    if (lower.find("transfer-encoding: chunked") == std::string::npos) {
      size_t len = 0;
      if (auto k = lower.find("content-length:"); k != std::string::npos) len = std::strtoul(lower.c_str() + k + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      body = buf_.substr(0, len);
      buf_.erase(0, len);
      return std::make_pair(status, body);
    }
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      buf_.erase(0, nl + 2);
      while (buf_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return std::make_pair(status, body);
    }
  }
  int fd_ = -1;
  std::string buf_;
};

// The server's CPU time in microseconds (user and system, threads that ended included).
int64_t cpuMicros(int pid) { return zanu::test::processCpuTicks(pid) * 1'000'000 / ::sysconf(_SC_CLK_TCK); }

struct Server {
  std::string name, binary, home;
  int port = 0;
  pid_t pid = -1;
};

bool startServer(Server& s, const std::string& fakeURL) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zanu-gate-bench-XXXXXX";
  s.home = ::mkdtemp(tmpl.data());
  // Claude panes use an OpenAI-protocol provider: each Messages turn is translated.
  Json cfg = {{"providers",
               {{"default", {{"claude", "fake-oai"}, {"codex", "fake-oai"}}},
                {"items", Json::array({Json{{"key", "fake-oai"}, {"name", "fake-oai"}, {"protocol", "openai"},
                                            {"url", fakeURL + "/v1"}, {"apiKey", "bench-provider-key"}}})}}}};
  (void)zanu::mkdirAll(s.home + "/zanu-ai", 0700);
  if (!zanu::writeFileAtomic(s.home + "/zanu-ai/global.json", zanu::toJSON(cfg))) return false;
  zanu::test::seedSSHKeyPair(s.home);
  s.port = zanu::test::freeLoopbackPort();
  const std::string tmuxDir = zanu::test::serverTmuxDir(s.home);
  ::mkdir(tmuxDir.c_str(), 0700);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((s.home + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::closefrom(3);
    ::setenv("HOME", s.home.c_str(), 1);
    ::setenv("TMUX_TMPDIR", tmuxDir.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("ZANU_API_TOKEN");
    ::unsetenv("PORT");
    std::string port = std::to_string(s.port);
    std::vector<char*> argv = {s.binary.data(), const_cast<char*>("--port"), port.data(), nullptr};
    ::execv(s.binary.c_str(), argv.data());
    ::_exit(127);
  }
  s.pid = pid;
  const auto until = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < until) {
    Conn c(s.port);
    if (auto r = c.call("GET", "/api/ping", "", {}); r && r->first == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void stopServer(Server& s) {
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  s.pid = -1;
  if (s.home.empty()) return;
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(s.home));
  zanu::test::removeTestDir(s.home);
  s.home.clear();
}

// The pane w-9001 (Claude, its workspace home/ws) and a termd_read token.
std::optional<std::string> seedServer(const Server& s) {
  const std::string token = "gate-bench-reader-" + std::to_string(s.port);
  try {
    SQLite::Database db(s.home + "/zanu-ai/db/data.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-9001:main.0', 9001, "
            "'claude', '" + s.home + "/ws')");
    SQLite::Statement q(db, "INSERT INTO tokens (token, perms, note) VALUES (?, 'termd_read', '')");
    q.bind(1, token);
    q.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: seeding failed: %s\n", s.name.c_str(), e.what());
    return std::nullopt;
  }
  return token;
}

struct TurnFigures {
  double turnsPerSecond = 0, cpuMsPerTurn = 0;
  size_t errors = 0;
};

TurnFigures modelPath(const Server& s, double seconds) {
  const std::string body = zanu::toJSON(
      Json{{"model", "claude-bench"},
           {"max_tokens", 64},
           {"metadata", Json{{"session_id", "bench-session"}}},
           {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q')}}})}});
  const std::string path = "/api/ai-gateway/anthropic/w-9001/v1/messages";
  // The session header a Claude client sends: every turn lands in one conversation's folder.
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-Key", "ykyzez-omhk-izf-te"},
                                                                    {"X-Claude-Code-Session-Id", "bench-session"}};
  auto run = [&](double secs, TurnFigures* out) {
    std::atomic<size_t> turns{0}, errors{0};
    const auto until = Clock::now() + std::chrono::duration<double>(secs);
    const int64_t cpuBefore = cpuMicros(s.pid);
    std::vector<std::thread> threads;
    for (int c = 0; c < 16; ++c) {
      threads.emplace_back([&] {
        auto conn = std::make_unique<Conn>(s.port);
        while (Clock::now() < until) {
          auto r = conn->call("POST", path, body, headers);
          if (!r || r->first != 200) {
            ++errors;
            conn = std::make_unique<Conn>(s.port);
            continue;
          }
          ++turns;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (out != nullptr) {
      out->turnsPerSecond = static_cast<double>(turns) / secs;
      out->cpuMsPerTurn = turns ? static_cast<double>(cpuMicros(s.pid) - cpuBefore) / 1000.0 / static_cast<double>(turns) : 0;
      out->errors = errors;
    }
  };
  run(1.0, nullptr);  // warm: the conversation's files made, connections up
  TurnFigures f;
  run(seconds, &f);
  return f;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct ReadFigures {
  double plainMean = 0, plainP50 = 0, linkedMean = 0, linkedP50 = 0;
  int plainStatus = 0, linkedStatus = 0;
  double firstLinkedMs = 0;  // the first read after the files appeared
};

double meanOf(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}
double p50Of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ReadFigures hardLinkedReads(const Server& s, const std::string& token, int files, int reads) {
  ReadFigures f;
  const std::string ws = s.home + "/ws";
  (void)zanu::mkdirAll(ws, 0755);
  (void)zanu::mkdirAll(s.home + "/store", 0755);
  const std::string text(1024, 'p');
  (void)zanu::writeFileDirect(ws + "/plain.txt", text, 0644, false);
  (void)zanu::writeFileDirect(ws + "/pkg.txt", text, 0644, false);
  ::link((ws + "/pkg.txt").c_str(), (s.home + "/store/pkg.txt").c_str());
  // The server keeps its snapshots side by side in the one folder.
  const std::string snapshots = s.home + "/zanu-ai/workers/w-9001/.zanu/history/snapshots";
  (void)zanu::mkdirAll(snapshots, 0700);
  for (int i = 0; i < files; i++) {
    int fd = ::open((snapshots + "/evt_" + std::to_string(i) + ".json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  Conn conn(s.port);
  auto timed = [&](const std::string& name, int* status) {
    const auto t0 = Clock::now();
    auto r = conn.call("GET", "/api/fs/read?agent_id=w-9001&path=" + name, "", auth);
    *status = r ? r->first : 0;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  f.firstLinkedMs = timed("pkg.txt", &f.linkedStatus);
  std::vector<double> plain, linked;
  for (int i = 0; i < reads; i++) {
    plain.push_back(timed("plain.txt", &f.plainStatus));
    linked.push_back(timed("pkg.txt", &f.linkedStatus));
  }
  f.plainMean = meanOf(plain);
  f.plainP50 = p50Of(plain);
  f.linkedMean = meanOf(linked);
  f.linkedP50 = p50Of(linked);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int files = 300000, reads = 300, rounds = 5;
  std::vector<Server> servers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") seconds = std::atof(v.c_str());
    if (k == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (k == "--files") files = std::atoi(v.c_str());
    if (k == "--reads") reads = std::atoi(v.c_str());
    if (k == "--server" && v.find('=') != std::string::npos) {
      servers.push_back(Server{v.substr(0, v.find('=')), v.substr(v.find('=') + 1), "", 0, -1});
    }
  }
  servers.push_back(Server{"this", zanu::test::zanuBinaryPath(), "", 0, -1});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  auto fake = gateway_bench::forkFake(serveFake);
  if (!fake) return 1;

  std::printf("gate cost: one pane, 16 connections, %d rounds of %.1f s per server; then %d files under a worker's "
              "audit snapshots and %d reads of each file by a termd_read token\n\n",
              rounds, seconds, files, reads);
  struct Running {
    Server* server;
    std::string token;
    std::vector<TurnFigures> rounds;
  };
  std::vector<Running> running;
  for (Server& s : servers) {
    if (!startServer(s, fake->url())) {
      std::printf("%-8s did not start (%s)\n", s.name.c_str(), s.binary.c_str());
      stopServer(s);
      continue;
    }
    auto token = seedServer(s);
    if (!token) {
      stopServer(s);
      continue;
    }
    running.push_back(Running{&s, *token, {}});
  }
  // The start-up's own work (provisioning, first syncs) settles before anything is measured:
  // at most 50 ms of CPU in a second for each, or 40 s.
  for (int i = 0; i < 40; i++) {
    std::vector<int64_t> before;
    for (auto& r : running) before.push_back(cpuMicros(r.server->pid));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool settled = true;
    for (size_t k = 0; k < running.size(); k++) settled &= cpuMicros(running[k].server->pid) - before[k] < 50'000;
    if (settled) break;
  }
  std::printf("%-8s %5s %10s %12s %7s\n", "server", "round", "turns/s", "CPU ms/turn", "errors");
  for (int round = 0; round < rounds; round++) {
    for (size_t k = 0; k < running.size(); k++) {
      Running& r = running[(k + static_cast<size_t>(round)) % running.size()];
      TurnFigures t = modelPath(*r.server, seconds);
      r.rounds.push_back(t);
      std::printf("%-8s %5d %10.0f %12.3f %7zu\n", r.server->name.c_str(), round + 1, t.turnsPerSecond, t.cpuMsPerTurn,
                  t.errors);
    }
  }
  std::printf("\n%-8s %10s %12s %7s | %10s %10s %10s %10s %7s %12s\n", "server", "turns/s", "CPU ms/turn", "errors",
              "plain ms", "plain p50", "linked ms", "linked p50", "ratio", "first linked");
  for (Running& run : running) {
    Server& s = *run.server;
    std::vector<double> tps, cpu;
    size_t errors = 0;
    for (const auto& t : run.rounds) {
      tps.push_back(t.turnsPerSecond);
      cpu.push_back(t.cpuMsPerTurn);
      errors += t.errors;
    }
    ReadFigures r = hardLinkedReads(s, run.token, files, reads);
    std::printf("%-8s %10.0f %12.3f %7zu | %10.3f %10.3f %10.3f %10.3f %7.2f %10.1f ms", s.name.c_str(), medianOf(tps),
                medianOf(cpu), errors, r.plainMean, r.plainP50, r.linkedMean, r.linkedP50,
                r.plainMean > 0 ? r.linkedMean / r.plainMean : 0.0, r.firstLinkedMs);
    if (r.plainStatus != 200 || r.linkedStatus != 200) std::printf("  (status plain %d, linked %d)", r.plainStatus, r.linkedStatus);
    std::printf("\n");
  }
  for (Server& s : servers) {
    stopServer(s);
  }
  ::kill(fake->pid, SIGKILL);
  ::waitpid(fake->pid, nullptr, 0);
  return 0;
}
