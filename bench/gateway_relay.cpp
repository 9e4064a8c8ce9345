// The model gateway's cost: the real server relays to a fake provider in its own process,
// and the same requests also go to the fake directly; prints one table.
//
//   build/bench_gateway_relay [--seconds 3] [--only a|a2|b|c] [--body conversation|question]
//
// (a) A 1 KB non-streaming Messages request: p50/p99 and req/s at 1 and 16 connections,
//     direct and through the recording gateway, and the gateway's added p50. "gateway" is one
//     agent's turns on one conversation; "agents" gives each of the 16 connections its own
//     agent.
// (a2) A plain Chat Completions turn of one pane without a session id (a new conversation per
//     request): the server's CPU time per turn at 1 and 16 connections.
// (b) Answers of 200, 2,000 and 20,000 deltas sent 1 ms apart, each stamped with its send
//     time: per-chunk delay (receipt minus stamp) direct and through the gateway, the server's
//     CPU time per turn, and its bytes written to files per turn (/proc/<pid>/io wchar: write(2)
//     calls, which the sockets do not use) beside the final reply.json.
// (c) A 64 MB request body three times on one conversation: the gateway's time per turn beside
//     one parse and one write of the same JSON with the project's JSON library, and beside
//     nginx relaying the same body.
// With nginx on the path, a proxy_pass to the fake is measured beside them.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "gateway_bench_setup.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using zanu::Json;

using gateway_bench::monoNanos;

// ---- the fake provider (its own process) ----

void serveFake(zanu::ResponseWriter& w, zanu::Request& r) {
  Json body = zanu::parseJSON(r.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  if (!body.value("stream", false)) {
    const bool chat = r.path.ends_with("/chat/completions");
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(zanu::toJSON(chat ? gateway_bench::chatCompletionReply() : gateway_bench::messagesReply()));
    return;
  }
  gateway_bench::writeMessagesStream(w, body.value("bench_deltas", 0), true);
}

// ---- a small keep-alive HTTP/1.1 client ----

struct Reply {
  int status = 0;
  std::string body;
  std::vector<int64_t> chunkDelaysNs;  // receipt minus stamp, per stamped event
};

class Conn {
 public:
  explicit Conn(int port) : port_(port) { fd_ = zanu::test::connectLoopback(port); }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::optional<Reply> post(const std::string& path, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!sendAll(req)) return std::nullopt;
    return readReply();
  }

 private:
  bool sendAll(std::string_view data) { return zanu::sendAll(fd_, data); }
  bool fill() { return zanu::test::recvAppend(fd_, buf_); }
  // Body bytes as they arrive: stamps are read from each complete event line at once.
  void take(Reply& r, std::string_view bytes) {
    const int64_t now = monoNanos();
    size_t from = r.body.size();
    r.body.append(bytes);
    size_t lineStart = r.body.rfind('\n', from == 0 ? 0 : from - 1);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    for (;;) {
      size_t nl = r.body.find('\n', lineStart);
      if (nl == std::string::npos) break;
      std::string_view line(r.body.data() + lineStart, nl - lineStart);
      if (auto k = line.find("\"sent_ns\":"); k != std::string_view::npos) {
        r.chunkDelaysNs.push_back(now - std::strtoll(line.data() + k + 10, nullptr, 10));
      }
      lineStart = nl + 1;
    }
  }
  std::optional<Reply> readReply() {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::atoi(head.c_str() + 9);
    std::string lower = zanu::toLowerASCII(head);
    bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    if (!chunked) {
      size_t len = 0;
      if (auto k = lower.find("content-length:"); k != std::string::npos) len = std::strtoul(lower.c_str() + k + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      take(r, std::string_view(buf_).substr(0, len));
      buf_.erase(0, len);
      return r;
    }
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      buf_.erase(0, nl + 2);
      if (size == 0) {
        while (buf_.find("\r\n") == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        buf_.erase(0, buf_.find("\r\n") + 2);
        return r;
      }
      size_t left = size;
      while (left > 0) {
        if (buf_.empty() && !fill()) return std::nullopt;
        size_t n = std::min(left, buf_.size());
        take(r, std::string_view(buf_).substr(0, n));
        buf_.erase(0, n);
        left -= n;
      }
      while (buf_.size() < 2) {
        if (!fill()) return std::nullopt;
      }
      buf_.erase(0, 2);
    }
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

double percentileMs(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1e6;
}

struct Target {
  std::string name;
  int port;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int cpuPid = -1;  // whose CPU time is shown beside the row: the server's, or nginx's
  // Each connection its own agent (w-9001, w-9002, ...), as a team of agents relays; else all
  // connections are one agent's turns on one conversation.
  bool agentPerConnection = false;
};

// A process's CPU time: the on-CPU nanoseconds of each live thread
// (/proc/<pid>/task/*/schedstat), finer than the clock ticks of /proc/<pid>/stat, and those
// ticks, which also hold what threads that ended had used.
struct CpuSample {
  std::map<std::string, int64_t> threadNs;  // by thread id
  int64_t ticks = 0;
};

void addCpuOf(int pid, CpuSample& s) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    auto text = zanu::readFile(task.path().string() + "/schedstat").value_or("");
    s.threadNs[task.path().filename().string()] = std::atoll(text.c_str());
  }
  s.ticks += zanu::test::processCpuTicks(pid);
}

// The server's sample, or nginx's: its master and the workers it forked.
CpuSample cpuSample(int pid, bool withChildren) {
  CpuSample s;
  if (pid <= 0) return s;
  addCpuOf(pid, s);
  if (withChildren) {
    auto kids = zanu::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").value_or("");
    for (const auto& k : zanu::splitFields(kids)) addCpuOf(std::atoi(k.c_str()), s);
  }
  return s;
}

// Microseconds used between two samples: from the threads' nanoseconds when every thread of
// the first is still alive (threads born since count from zero), else from the coarser ticks.
int64_t cpuMicrosBetween(const CpuSample& a, const CpuSample& b) {
  int64_t ns = 0;
  for (const auto& [tid, before] : a.threadNs) {
    auto it = b.threadNs.find(tid);
    if (it == b.threadNs.end()) return (b.ticks - a.ticks) * 1'000'000 / ::sysconf(_SC_CLK_TCK);
    ns += it->second - before;
  }
  for (const auto& [tid, after] : b.threadNs) {
    if (!a.threadNs.contains(tid)) ns += after;
  }
  return ns / 1000;
}

CpuSample cpuOf(const Target& t) { return cpuSample(t.cpuPid, t.name == "nginx"); }

struct LoadResult {
  double p50 = 0, p99 = 0, rps = 0;
  size_t errors = 0;
  double cpuPerRequestUs = 0;  // the proxy's CPU time per request (gateway and nginx rows)
};

LoadResult load(const Target& t, int connections, double seconds, const std::string& body) {
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(connections));
  std::atomic<size_t> errors{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const CpuSample cpuBefore = cpuOf(t);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto conn = std::make_unique<Conn>(t.port);
      std::string path = t.path;
      if (t.agentPerConnection) {
        if (size_t at = path.find("w-9001"); at != std::string::npos) path.replace(at, 6, "w-" + std::to_string(9001 + c));
      }
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto r = conn->post(path, body, t.headers);
        if (!r || r->status != 200) {
          ++errors;
          conn = std::make_unique<Conn>(t.port);
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  LoadResult out;
  out.p50 = percentileMs(all, 0.5);
  out.p99 = percentileMs(all, 0.99);
  out.rps = static_cast<double>(all.size()) / seconds;
  out.errors = errors;
  if (t.cpuPid > 0 && !all.empty()) {
    out.cpuPerRequestUs = static_cast<double>(cpuMicrosBetween(cpuBefore, cpuOf(t))) / static_cast<double>(all.size());
  }
  return out;
}

int64_t wcharOf(int pid) {
  auto text = zanu::readFile("/proc/" + std::to_string(pid) + "/io").value_or("");
  auto k = text.find("wchar:");
  return k == std::string::npos ? -1 : std::strtoll(text.c_str() + k + 6, nullptr, 10);
}

std::string streamBody(int deltas) {
  return zanu::toJSON(Json{{"model", "claude-bench"},
                           {"max_tokens", 64},
                           {"stream", true},
                           {"bench_deltas", deltas},
                           {"metadata", Json{{"session_id", "bench-session"}}},
                           {"messages", Json::array({Json{{"role", "user"}, {"content", "write a long answer"}}})}});
}

// An nginx on a free port passing everything to the fake; none when nginx is not installed.
struct Nginx {
  int port = 0;
  int pid = -1;
  std::string dir;
};
std::optional<Nginx> startNginx(int fakePort) {
  auto which = zanu::runProcess({"sh", "-c", "command -v nginx"});
  std::string bin = zanu::trimSpace(which.out);
  if (bin.empty()) return std::nullopt;
  Nginx n;
  char tmpl[] = "/tmp/zanu-bench-nginx-XXXXXX";
  n.dir = ::mkdtemp(tmpl);
  n.port = zanu::test::freeLoopbackPort();
  std::string conf = "daemon off; worker_processes 2; pid " + n.dir + "/nginx.pid; error_log " + n.dir +
                     "/error.log; events { worker_connections 1024; }\n"
                     "http { access_log off; client_max_body_size 0; client_body_temp_path " + n.dir + "; proxy_temp_path " + n.dir +
                     "; upstream fake { server 127.0.0.1:" + std::to_string(fakePort) +
                     "; keepalive 32; keepalive_requests 1000000; }\n server { listen 127.0.0.1:" +
                     std::to_string(n.port) + "; keepalive_requests 1000000; location / { proxy_pass http://fake; proxy_http_version 1.1; proxy_set_header Connection \"\";"
                     " proxy_buffering off; } } }\n";
  if (!zanu::writeFileAtomic(n.dir + "/nginx.conf", conf)) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(bin.c_str(), "nginx", "-p", n.dir.c_str(), "-c", (n.dir + "/nginx.conf").c_str(), nullptr);
    ::_exit(127);
  }
  n.pid = pid;
  for (int i = 0; i < 200; ++i) {
    int fd = zanu::test::connectLoopback(n.port);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGTERM);
  return std::nullopt;
}

void partA(const std::vector<Target>& targets, double seconds, const std::string& smallBody) {
  std::printf("(a) non-streaming Messages request\n");
  std::printf("%-8s %5s %10s %10s %10s %7s\n", "path", "conns", "p50 ms", "p99 ms", "req/s", "errors");
  for (int conns : {1, 16}) {
    double directP50 = 0;
    for (const auto& t : targets) {
      if (t.agentPerConnection && conns == 1) continue;  // the gateway row already
      LoadResult r = load(t, conns, seconds, smallBody);
      if (t.name == "direct") directP50 = r.p50;
      std::printf("%-8s %5d %10.3f %10.3f %10.0f %7zu", t.name.c_str(), conns, r.p50, r.p99, r.rps, r.errors);
      if (t.name != "direct") std::printf("   added p50 %.0f us", (r.p50 - directP50) * 1000);
      if (r.cpuPerRequestUs > 0) std::printf(", %s CPU %.0f us/request", t.name == "nginx" ? "nginx" : "server", r.cpuPerRequestUs);
      std::printf("\n");
    }
  }
}

// A plain Chat Completions turn of one pane with no session id: each request a conversation
// of its own, its files in a new folder. The server's CPU per turn at 1 and 16 connections.
void partA2(int port, int serverPid, double seconds) {
  std::printf("\n(a2) plain Chat Completions turn, one pane, a new conversation each\n");
  std::printf("%-8s %5s %10s %10s %10s %7s\n", "path", "conns", "p50 ms", "p99 ms", "req/s", "errors");
  const Target chat{"chat", port, "/api/ai-gateway/openai/w-9101/v1/chat/completions",
                    {{"Authorization", "Bearer ykyzez-omhk-izf-te"}}, serverPid};
  const std::string body = zanu::toJSON(
      Json{{"model", "gpt-bench"}, {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q')}}})}});
  for (int conns : {1, 16}) {
    LoadResult r = load(chat, conns, seconds, body);
    std::printf("%-8s %5d %10.3f %10.3f %10.0f %7zu   server CPU %.0f us/turn\n", chat.name.c_str(), conns, r.p50,
                r.p99, r.rps, r.errors, r.cpuPerRequestUs);
  }
}

// The size of the pane's reply.json as the history folder holds it now.
size_t replyFileSize(const std::string& home) {
  auto found = zanu::runProcess({"find", home + "/zanu-ai", "-name", "reply.json", "-path", "*w-9001*", "-not", "-path", "*/chat/*"});
  std::string path = zanu::trimSpace(found.out);
  if (auto nl = path.find('\n'); nl != std::string::npos) path.resize(nl);
  return path.empty() ? 0 : zanu::readFile(path).value_or("").size();
}

void partB(const std::vector<Target>& targets, int serverPid, const std::string& home) {
  std::printf("\n(b) streamed answers, deltas 1 ms apart: per-chunk delay (receipt - stamp)\n");
  std::printf("%-8s %7s %9s %9s %7s %12s %12s %12s %7s\n", "path", "deltas", "p50 ms", "p99 ms", "chunks",
              "CPU ms/turn", "file bytes", "reply.json", "ratio");
  for (int deltas : {200, 2000, 20000}) {
    double directP99 = 0;
    for (const auto& t : targets) {
      if (t.agentPerConnection) continue;  // one connection: the gateway row
      Conn conn(t.port);
      const bool gw = t.name == "gateway";
      int64_t before = gw ? wcharOf(serverPid) : 0;
      const CpuSample cpuBefore = cpuOf(t);
      const std::string body = streamBody(deltas);
      auto r = conn.post(t.path, body, t.headers);
      if (!r || r->status != 200) {
        std::printf("%-8s %7d failed\n", t.name.c_str(), deltas);
        continue;
      }
      double p99 = percentileMs(r->chunkDelaysNs, 0.99);
      if (t.name == "direct") directP99 = p99;
      std::printf("%-8s %7d %9.3f %9.3f %7zu", t.name.c_str(), deltas, percentileMs(r->chunkDelaysNs, 0.5), p99,
                  r->chunkDelaysNs.size());
      if (t.name == "nginx") std::printf(" %12.3f", static_cast<double>(cpuMicrosBetween(cpuBefore, cpuOf(t))) / 1000.0);
      if (gw) {
        // The turn's last writes finish just after the agent got its last byte.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpuMs = static_cast<double>(cpuMicrosBetween(cpuBefore, cpuOf(t))) / 1000.0;
        // wchar counts write(2)-family calls: the history files and the log lines. The
        // sockets' bytes go out with sendmsg(2)/send(2) and are not in it.
        int64_t files = wcharOf(serverPid) - before;
        size_t final = replyFileSize(home);
        std::printf(" %12.3f %12lld %12zu %7.2f   added p99 %.3f ms", cpuMs, static_cast<long long>(files), final,
                    final ? static_cast<double>(files) / static_cast<double>(final) : 0.0, p99 - directP99);
      }
      std::printf("\n");
    }
  }
}

std::string hugeBody(size_t bytes) {
  // A long conversation: many turns of prose, as an agent's context grows.
  Json messages = Json::array();
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    std::string text = "turn " + std::to_string(i) + ": " + std::string(3000, static_cast<char>('a' + i % 26));
    size += text.size() + 40;
    messages.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", text}});
  }
  return zanu::toJSON(Json{{"model", "claude-bench"},
                           {"max_tokens", 64},
                           {"metadata", Json{{"session_id", "bench-huge"}}},
                           {"messages", messages}});
}

void partCBody(const std::vector<Target>& targets, const std::string& home, const std::string& what,
               const std::string& body);

// One user message of about `bytes`: prose with reminder blocks in it, as a pasted log is.
std::string hugeQuestionBody(size_t bytes) {
  std::string text;
  text.reserve(bytes + 4096);
  for (int i = 0; text.size() < bytes; ++i) {
    text += "line " + std::to_string(i) + " of a very long pasted log, with words in it\n";
    if (i % 50 == 0) text += "<system-reminder>remember the rules</system-reminder>\n";
  }
  return zanu::toJSON(Json{{"model", "claude-bench"},
                           {"max_tokens", 64},
                           {"metadata", Json{{"session_id", "bench-question"}}},
                           {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}});
}

// body: "conversation" or "question" for that case alone, else both.
void partC(const std::vector<Target>& targets, const std::string& home, const std::string& body) {
  if (body != "question") partCBody(targets, home, "a long conversation", hugeBody(64'000'000));
  if (body != "conversation") partCBody(targets, home, "one long question", hugeQuestionBody(63'000'000));
}

void partCBody(const std::vector<Target>& targets, const std::string& home, const std::string& what,
               const std::string& body) {
  const Target& gateway = targets[1];
  std::printf("\n(c) a 64 MB request body (%s), three turns on one conversation\n", what.c_str());
  // The same body through nginx alone: what a plain proxy takes for it on this machine.
  for (const auto& t : targets) {
    if (t.name != "nginx") continue;
    for (int turn = 1; turn <= 2; ++turn) {
      Conn conn(t.port);
      auto t1 = Clock::now();
      auto r = conn.post(t.path, body, t.headers);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      std::printf("nginx turn %d: %.0f ms%s\n", turn, ms, r && r->status == 200 ? "" : " (failed)");
    }
  }
  auto t0 = Clock::now();
  Json parsed = Json::parse(body);
  std::string again = zanu::toJSON(parsed);
  (void)zanu::writeFileAtomic(home + "/bench-one-write.json", again);
  double anchor = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  parsed = Json();
  std::printf("body %zu bytes; one parse + one write with the JSON library: %.0f ms\n", body.size(), anchor);
  std::printf("%5s %12s %8s\n", "turn", "gateway ms", "ratio");
  for (int turn = 1; turn <= 3; ++turn) {
    Conn conn(gateway.port);
    auto t1 = Clock::now();
    auto r = conn.post(gateway.path, body, gateway.headers);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    if (!r || r->status != 200) {
      std::printf("%5d failed (status %d)\n", turn, r ? r->status : 0);
      continue;
    }
    std::printf("%5d %12.0f %8.2f\n", turn, ms, ms / anchor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string only;      // "a", "b" or "c": one part alone
  std::string bodyCase;  // part (c): "conversation" or "question" alone
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--body") bodyCase = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);

  // The fake provider in its own process, started before any thread exists here.
  auto fake = gateway_bench::forkFake(serveFake);
  if (!fake) return 1;
  const int fakePort = fake->port;
  const pid_t fakePid = fake->pid;
  auto started = gateway_bench::startGatewayServer(fake->url(), 16);
  if (!started) {
    ::kill(fakePid, SIGKILL);
    return 1;
  }
  const std::string home = started->home;
  const int port = started->port;
  zanu::test::ServerProcess& server = *started->process;

  std::vector<Target> targets = {
      {"direct", fakePort, "/v1/messages", {}},
      {"gateway", port, "/api/ai-gateway/anthropic/w-9001/v1/messages", {{"X-Api-Key", "ykyzez-omhk-izf-te"}}, server.pid()},
      {"agents", port, "/api/ai-gateway/anthropic/w-9001/v1/messages", {{"X-Api-Key", "ykyzez-omhk-izf-te"}}, server.pid(),
       true},
  };
  auto nginx = startNginx(fakePort);
  if (nginx) targets.push_back({"nginx", nginx->port, "/v1/messages", {}, nginx->pid});

  const std::string smallBody = zanu::toJSON(
      Json{{"model", "claude-bench"},
           {"max_tokens", 64},
           {"metadata", Json{{"session_id", "bench-session"}}},
           {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q')}}})}});
  std::printf("gateway relay benchmark (request body %zu bytes, %.1f s per row; server pid %d, fake pid %d)\n\n",
              smallBody.size(), seconds, server.pid(), static_cast<int>(fakePid));
  {
    // The server's own cost while nothing is relayed (pollers, samplers): part of every
    // per-turn CPU figure below, most of all for the long streamed turns.
    const CpuSample before = cpuSample(server.pid(), false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("idle server: %.2f ms CPU per second\n\n",
                static_cast<double>(cpuMicrosBetween(before, cpuSample(server.pid(), false))) / 2000.0);
  }
  if (only.empty() || only == "a") partA(targets, seconds, smallBody);
  if (only.empty() || only == "a" || only == "a2") partA2(port, server.pid(), seconds);
  if (only.empty() || only == "b") partB(targets, server.pid(), home);
  if (only.empty() || only == "c") partC(targets, home, bodyCase);
  if (!nginx) std::printf("\nnginx: not installed, no proxy_pass row\n");

  server.signal(SIGTERM);
  server.wait();
  ::kill(fakePid, SIGKILL);
  ::waitpid(fakePid, nullptr, 0);
  if (nginx) {
    ::kill(nginx->pid, SIGTERM);
    ::waitpid(nginx->pid, nullptr, 0);
    zanu::test::removeTestDir(nginx->dir);
  }
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(home));
  zanu::test::removeTestDir(home);
  return 0;
}
