// The built-in agent's own cost per model round, against a stand-in gateway in its own process on
// loopback (PORT points the agent at it) that reads each request whole and answers it after a
// fixed delay with one tool call, so a turn runs the full 8 rounds:
//   (a) an 8-round turn on a fresh conversation, (b) the same on a long conversation
//   (--messages messages, about --mb MB), each as added time per round
//   = (turn - 8 x the stand-in's answer time measured directly) / 8;
//   (c) the DSML marker scan of a 1 MiB reply fed as 20,000 text deltas, against one scan of
//   the whole reply; also the full stream assembly of that reply.
//
//   build/bench_zanu_turn [--delay-ms 100] [--messages 500] [--mb 5] [--turns 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <netinet/in.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/zanu_conversation.h"
#include "agent/zanu_session.h"
#include "agent/zanu_stream.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using zanu::Json;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string benchSSE(const Json& payload) { return "event: e\ndata: " + zanu::toJSON(payload) + "\n\n"; }

std::string toolRoundReply() {
  std::string s = benchSSE({{"type", "message_start"}, {"message", {{"id", "m"}}}});
  s += benchSSE({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  s += benchSSE({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Looking."}}}});
  s += benchSSE({{"type", "content_block_stop"}, {"index", 0}});
  s += benchSSE({{"type", "content_block_start"}, {"index", 1},
                 {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "agent_list"}}}});
  s += benchSSE({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}});
  s += benchSSE({{"type", "content_block_stop"}, {"index", 1}});
  s += benchSSE({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}});
  s += benchSSE({{"type", "message_stop"}});
  return s;
}

// ---- the stand-in gateway, a child process ----
// Reads a request's head and its Content-Length body, waits the fixed delay, answers with the
// SSE reply; keep-alive, one thread per connection.
void serveStandInConnection(int fd, std::string reply, int delayMs, std::atomic<size_t>* hits) {
  std::string buf;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return (void)::close(fd);
      buf.append(chunk.data(), static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string head = buf.substr(0, headEnd);
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (::strncasecmp(head.c_str() + at, "content-length:", 15) == 0) {
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
      }
    }
    size_t have = buf.size() - headEnd - 4;
    while (have < length) {
      ssize_t n = ::recv(fd, chunk.data(), std::min(chunk.size(), length - have), 0);
      if (n <= 0) return (void)::close(fd);
      have += static_cast<size_t>(n);
    }
    buf.erase(0, std::min(buf.size(), headEnd + 4 + length));
    hits->fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                      std::to_string(reply.size()) + "\r\n\r\n" + reply;
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return (void)::close(fd);
      sent += static_cast<size_t>(n);
    }
  }
}

struct StandIn {
  pid_t pid = -1;
  int port = 0;
  std::atomic<size_t>* hits = nullptr;  // shared with the child
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn(StandIn&& o) noexcept : pid(std::exchange(o.pid, -1)), port(o.port), hits(o.hits) {}
  ~StandIn() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Started before the benchmark makes any thread.
StandIn startStandIn(const std::string& reply, int delayMs) {
  StandIn s;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return s;
  s.hits = new (shared) std::atomic<size_t>(0);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return s;
  }
  s.port = ntohs(addr.sin_port);
  s.pid = ::fork();
  if (s.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serveStandInConnection, fd, reply, delayMs, s.hits).detach();
    }
  }
  ::close(lfd);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- (c) ----
void dsmlScan() {
  constexpr size_t kBytes = 1u << 20;
  constexpr size_t kDeltas = 20000;
  std::string reply;
  reply.reserve(kBytes);
  const std::string words = "the quick <brown> fox | jumps over the lazy dog; ";
  while (reply.size() < kBytes) reply += words;
  reply.resize(kBytes);
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < kDeltas; ++i) {
    size_t at = i * kBytes / kDeltas, end = (i + 1) * kBytes / kDeltas;
    pieces.push_back(std::string_view(reply).substr(at, end - at));
  }

  int reps = 20;
  std::vector<double> whole, incremental, withAppend;
  long sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    sink += zanu::zanuDSMLMarkerIndex(reply);
    whole.push_back(msSince(t0));
    // As the stream assembler scans: after each piece, the search starts at the piece or at a
    // marker prefix the last search left at the end of the text. The text seen after piece i
    // is the reply's first bytes up to that piece's end, so the scan alone is timed here...
    size_t resume = 0, before = 0;
    t0 = Clock::now();
    for (auto p : pieces) {
      size_t end = before + p.size();
      sink += zanu::zanuDSMLMarkerScan(std::string_view(reply).substr(0, end), std::min(resume, before), &resume);
      before = end;
    }
    incremental.push_back(msSince(t0));
    // ...and here with the appends to the block's text buffer that assembly makes anyway.
    std::string text;
    resume = 0;
    t0 = Clock::now();
    for (auto p : pieces) {
      before = text.size();
      zanu::zanuAppendStreamText(text, p);
      sink += zanu::zanuDSMLMarkerScan(text, std::min(resume, before), &resume);
    }
    withAppend.push_back(msSince(t0));
  }

  std::string body = benchSSE({{"type", "message_start"}, {"message", {{"id", "m"}}}});
  body += benchSSE({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (auto p : pieces) {
    body += benchSSE({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", std::string(p)}}}});
  }
  body += benchSSE({{"type", "content_block_stop"}, {"index", 0}});
  body += benchSSE({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
  std::vector<double> assembled;
  for (int r = 0; r < 5; ++r) {
    size_t events = 0;
    auto t0 = Clock::now();
    auto out = zanu::zanuAssembleSSE(body, [&](const Json&) { ++events; });
    assembled.push_back(msSince(t0));
    if (!out || events < pieces.size()) {
      std::fprintf(stderr, "assembly failed (%zu events)\n", events);
      std::exit(1);
    }
  }
  double w = median(whole), inc = median(incremental), app = median(withAppend);
  std::printf("(c) DSML scan of a 1 MiB reply (median of %d; check %ld)\n", reps, sink % 2);
  std::printf("    one pass over the reply         %8.3f ms\n", w);
  std::printf("    %zu deltas, scanned as fed    %8.3f ms\n", pieces.size(), inc);
  std::printf("    ratio                           %8.2fx (target <= 2x)\n", inc / w);
  std::printf("    the same with the buffer appends %7.3f ms (%.2fx)\n", app, app / w);
  std::printf("    whole stream assembly, %zu SSE events (parse, scan, emit): %.1f ms\n\n", pieces.size(),
              median(assembled));
}

// ---- (a), (b) ----
struct TurnFigures {
  double turnMs = 0;
  double cpuMs = 0;  // this process's CPU time over the turn (the stand-in runs in its own)
  size_t requests = 0;
};

double processCPUms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

TurnFigures runTurns(const std::string& ws, int turns, size_t preload, size_t preloadBytes, std::atomic<size_t>& hits) {
  std::vector<double> ms, cpu;
  size_t reqs = 0;
  for (int t = 0; t < turns; ++t) {
    zanu::resetZanuSessionsForTests();
    zanu::zanuForgetSeededSnapshots();  // each turn's first seeding reads current.json
    auto s = zanu::getZanuSession("w-3101", ws);
    if (preload > 0) {
      std::lock_guard lock(s->mu);
      s->messages.clear();
      std::string filler(preloadBytes / preload, 'x');
      for (size_t i = 0; i < preload; ++i) {
        s->messages.push_back(Json{{"role", i % 2 == 0 ? "user" : "assistant"},
                                   {"content", Json::array({Json{{"type", "text"}, {"text", "message " + std::to_string(i) + " " + filler}}})}});
      }
    }
    uint64_t owner = s->tryOwnTurn();
    size_t before = hits.load();
    auto t0 = Clock::now();
    double c0 = processCPUms();
    zanu::runZanuOwnedTurnsCore(s, owner, "w-3101", ws, "go", false, [](const Json&) {});
    ms.push_back(msSince(t0));
    cpu.push_back(processCPUms() - c0);
    reqs = hits.load() - before;
  }
  return {median(ms), median(cpu), reqs};
}

}  // namespace

int main(int argc, char** argv) {
  int delayMs = 100, messages = 500, mb = 5, turns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--delay-ms")) delayMs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--messages")) messages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mb")) mb = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--turns")) turns = std::atoi(argv[i + 1]);
  }
  turns = std::max(turns, 1);
  const std::string reply = toolRoundReply();
  StandIn gw = startStandIn(reply, delayMs);
  if (gw.pid <= 0) {
    std::fprintf(stderr, "stand-in gateway failed to start\n");
    return 1;
  }
  std::atomic<size_t>& hits = *gw.hits;
  const std::string gwURL = "http://127.0.0.1:" + std::to_string(gw.port);
  dsmlScan();

  zanu::test::TempHome home;
  home.initDatabase();
  std::string ws = home.home() + "/W";
  if (!zanu::mkdirAll(ws)) return 1;
  if (!zanu::db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, default_model) "
                       "VALUES ('w-3101:main.0', 1, 'zanu', ?, 'm-bench')",
                       {ws})) {
    return 1;
  }
  zanu::setEnv("PORT", std::to_string(gw.port));

  // The stand-in's answer time, measured directly.
  std::vector<double> direct;
  for (int i = 0; i < 5; ++i) {
    zanu::test::TestRequest req;
    req.method = "POST";
    req.target = "/v1/messages";
    req.body = R"({"model":"m-bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
    auto t0 = Clock::now();
    auto r = zanu::test::httpRequest(gwURL + req.target, req);
    direct.push_back(msSince(t0));
    if (r.status != 200) return 1;
  }
  hits = 0;
  double answer = median(direct);

  auto report = [&](const char* label, const TurnFigures& f, double target) {
    double rounds = 8;
    double added = (f.turnMs - rounds * answer) / rounds;
    std::printf("%s\n", label);
    std::printf("    requests per turn               %8zu\n", f.requests);
    std::printf("    turn (median of %d)              %8.1f ms\n", turns, f.turnMs);
    std::printf("    added per round                 %8.2f ms = %.3fx the answer time (target <= %.2fx)\n", added,
                added / answer, target);
    std::printf("    CPU time of the agent per round %8.2f ms (its share of a loaded machine aside)\n", f.cpuMs / rounds);
  };
  std::printf("stand-in answer time, measured directly (median of 5): %.2f ms (fixed delay %d ms)\n\n", answer, delayMs);
  auto a = runTurns(ws, turns, 0, 0, hits);
  report("(a) 8-round turn, fresh conversation", a, 0.25);
  auto b = runTurns(ws, turns, static_cast<size_t>(messages), static_cast<size_t>(mb) << 20, hits);
  char label[128];
  std::snprintf(label, sizeof label, "(b) 8-round turn on a %d-message, %d MB conversation", messages, mb);
  report(label, b, 0.5);
  zanu::resetZanuSessionsForTests();
  zanu::unsetEnv("PORT");
  return 0;
}
