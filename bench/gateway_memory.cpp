// The recording gateway's memory under a hostile upstream: the real server relays to a fake
// provider in its own process whose replies never end or inflate far past their size, and the
// server's resident memory (VmRSS) is sampled every 20 ms.
//
//   build/bench_gateway_memory [--seconds 60] [--after 30] [--trace] [--only chat]
//
// (a) One endless event stream read by its agent for --seconds: the peak above idle.
// (a2) The shape of the shared hostile fake's "endless" mode: Chat Completions chunk events of
//     16 KiB of text, one chunk each, paced to 6 MB/s, read through the OpenAI route for
//     --seconds: the peak above idle. (c2) Three of them at once. "--only chat" runs these two.
// (b) The agent leaves: how long until the cut turn's reply.json (in its conversation folder)
//     is final, and how long the same agent's next request waits for its first byte.
// (c) Three endless streams of three agents at once for --seconds: the peak above idle.
// (d) A 2 MB gzip reply that inflates to 2 GiB, read whole: the peak above idle.
// (e) --after seconds after the last turn: the server's RSS beside its idle RSS.
// (f) The server restarts beside the cut turns' replies: how long the first request of an agent
//     whose last reply is a cut turn waits for its first byte.
// Targets: (a), (a2) <= 200 MB, (b) <= 1 s each, (c), (c2) <= 400 MB, (d) <= 200 MB, (e) within
// 50 MB, (f) <= 1 s.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

// ---- the fake provider (its own process) ----

// 2 GiB of one letter inside an unfinished JSON answer, gzip-compressed once at start.
std::string makeGzipBomb() {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string head = R"({"choices":[{"message":{"role":"assistant","content":")";
  std::string block(1u << 20, 'a');
  const size_t blocks = 2048;  // 2 GiB
  char buf[1 << 16];
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  pump(head, Z_NO_FLUSH);
  for (size_t i = 0; i < blocks; ++i) pump(block, Z_NO_FLUSH);
  pump("\"}}]}", Z_FINISH);
  deflateEnd(&z);
  return out;
}

const std::string& gzipBomb() {
  static const std::string bomb = makeGzipBomb();
  return bomb;
}

void serveFake(zanu::ResponseWriter& w, zanu::Request& r) {
  Json body = zanu::parseJSON(r.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  const std::string mode = body.value("bench_mode", "");
  if (mode == "endless") {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    w.write(gateway_bench::kMessagesStreamHead);
    w.flush();
    const std::string text(16000, 'x');
    const std::string ev = R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}\n\n";
    // About 16 MB/s: past the record limit within seconds, without taking the machine.
    for (;;) {
      if (w.write(ev) == 0) return;
      w.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (mode == "endless-chat") {
    // As the shared fake sends it: each event its own chunk, paced to the rate.
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.writeHeader(200);
    std::string text;
    while (text.size() < 16384) text += "abcdefghijklmnopqrstuvwxyz0123456789 ";
    text.resize(16384);
    const std::string ev = "data: " +
                           zanu::toJSON(Json{{"id", "chatcmpl-endless"},
                                             {"object", "chat.completion.chunk"},
                                             {"created", 1},
                                             {"model", "x"},
                                             {"choices", Json::array({Json{{"index", 0},
                                                                           {"delta", Json{{"content", text}}},
                                                                           {"finish_reason", nullptr}}})}}) +
                           "\n\n";
    const double rate = 6e6;
    const auto start = Clock::now();
    double sent = 0;
    for (;;) {
      if (w.write(ev) == 0) return;
      w.flush();
      sent += static_cast<double>(ev.size());
      const double ahead = sent / rate - std::chrono::duration<double>(Clock::now() - start).count();
      if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(ahead, 0.05)));
    }
  }
  if (mode == "gzip") {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Encoding", "gzip");
    w.writeHeader(200);
    const std::string& bomb = gzipBomb();
    for (size_t at = 0; at < bomb.size(); at += 65536) {
      if (w.write(std::string_view(bomb).substr(at, 65536)) == 0) return;
    }
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(zanu::toJSON(gateway_bench::messagesReply("fine")));
}

// ---- the server's memory ----

int64_t rssBytes(int pid) { return std::max<int64_t>(0, zanu::test::procStatusField(pid, "VmRSS")) * 1024; }

// Samples the server's RSS every 20 ms while it lives; peak() since the last reset.
class RssSampler {
 public:
  explicit RssSampler(int pid) : pid_(pid), thread_([this] { run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  void reset() { peak_ = rssBytes(pid_); }
  int64_t peak() const { return peak_; }

 private:
  void run() {
    while (!stop_) {
      int64_t now = rssBytes(pid_);
      int64_t seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// ---- the agent ----

std::string request(int agent, const std::string& mode, const std::string& conversation, bool stream) {
  std::string body = zanu::toJSON(Json{{"model", "claude-bench"},
                                       {"max_tokens", 64},
                                       {"stream", stream},
                                       {"bench_mode", mode},
                                       {"metadata", Json{{"session_id", conversation}}},
                                       {"messages", Json::array({Json{{"role", "user"}, {"content", "go on " + mode}}})}});
  return "POST /api/ai-gateway/anthropic/w-" + std::to_string(agent) +
         "/v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Api-Key: ykyzez-omhk-izf-te\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A streamed Chat Completions request through the OpenAI route, as an OpenAI client sends it.
std::string chatRequest(int agent, const std::string& mode) {
  std::string body = zanu::toJSON(Json{{"model", "gpt-bench"},
                                       {"stream", true},
                                       {"bench_mode", mode},
                                       {"messages", Json::array({Json{{"role", "user"}, {"content", "go on " + mode}}})}});
  return "POST /api/ai-gateway/openai/w-" + std::to_string(agent) +
         "/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer ykyzez-omhk-izf-te\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request and reads the reply for up to `seconds` (or to its end), then closes.
// Returns the bytes read.
int64_t readFor(int port, const std::string& req, double seconds) {
  int fd = zanu::test::connectLoopback(port);
  if (fd < 0) return -1;
  if (!zanu::sendAll(fd, req)) {
    ::close(fd);
    return -1;
  }
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  int64_t total = 0;
  std::vector<char> buf(1 << 16);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (Clock::now() < until) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    total += n;
  }
  ::close(fd);
  return total;
}

// Milliseconds until the reply's first byte (-1 on failure).
double firstByteMs(int port, const std::string& req) {
  int fd = zanu::test::connectLoopback(port);
  if (fd < 0) return -1;
  auto t0 = Clock::now();
  if (!zanu::sendAll(fd, req)) {
    ::close(fd);
    return -1;
  }
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::string rest;
  while (zanu::test::recvAppend(fd, rest) && rest.find("\"fine\"") == std::string::npos) {
  }
  ::close(fd);
  return n == 1 ? ms : -1;
}

std::string historyDir(const std::string& home, int agent) {
  return home + "/zanu-ai/workers/w-" + std::to_string(agent) + "/.zanu/history";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60, after = 30;
  bool trace = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--trace") trace = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--after") after = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);

  auto fake = gateway_bench::forkFake(serveFake, [] { (void)gzipBomb(); });  // the bomb made before any request
  if (!fake) return 1;
  const pid_t fakePid = fake->pid;
  auto started = gateway_bench::startGatewayServer(fake->url(), 3);
  if (!started) {
    ::kill(fakePid, SIGKILL);
    return 1;
  }
  const std::string home = started->home;
  const int port = started->port;
  zanu::test::ServerProcess& server = *started->process;
  const int pid = server.pid();

  // Idle: after one small turn of each agent, settled.
  for (int a = 9001; a <= 9003; ++a) (void)firstByteMs(port, request(a, "plain", "warm", false));
  for (int a = 9101; a <= 9103; ++a) (void)firstByteMs(port, chatRequest(a, "plain"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t idle = rssBytes(pid);
  std::printf("gateway memory benchmark (server pid %d, %.0f s streams)\nidle RSS %.1f MB\n\n", pid, seconds, mb(idle));
  RssSampler sampler(pid);
  bool ok = true;

  // (a2) and (c2): the shared fake's endless shape.
  auto chatStreams = [&](int n) {
    sampler.reset();
    std::vector<std::thread> readers;
    std::vector<int64_t> got(static_cast<size_t>(n));
    for (int a = 0; a < n; ++a) {
      readers.emplace_back([&, a] { got[static_cast<size_t>(a)] = readFor(port, chatRequest(9101 + a, "endless-chat"), seconds); });
    }
    for (auto& t : readers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int64_t total = 0;
    for (int64_t g : got) total += g;
    return std::pair{total, sampler.peak() - idle};
  };
  {
    auto [got1, peak1] = chatStreams(1);
    std::printf("(a2) one endless Chat Completions stream at 6 MB/s, %.0f MB relayed: peak %.1f MB above idle (target <= 200)\n",
                mb(got1), mb(peak1));
    auto [got3, peak3] = chatStreams(3);
    std::printf("(c2) three of them at once, %.0f MB relayed: peak %.1f MB above idle (target <= 400)\n", mb(got3),
                mb(peak3));
    ok = ok && peak1 <= 200'000'000 && peak3 <= 400'000'000;
  }
  if (only == "chat") {
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    int64_t later = rssBytes(pid);
    std::printf("%.0f s after the turns: RSS %.1f MB, %.1f MB above idle (target <= 50)\n", after, mb(later),
                mb(later - idle));
    ok = ok && later - idle <= 50'000'000;
    std::printf("\n%s\n", ok ? "all targets met" : "some targets missed");
    server.signal(SIGTERM);
    server.wait();
    ::kill(fakePid, SIGKILL);
    ::waitpid(fakePid, nullptr, 0);
    zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(home));
    zanu::test::removeTestDir(home);
    return ok ? 0 : 2;
  }

  // (a) and (b); --trace prints the RSS each second meanwhile.
  sampler.reset();
  std::atomic<bool> streaming{true};
  std::thread tracer([&] {
    for (int t = 0; trace && streaming; ++t) {
      std::printf("  t=%ds RSS %.1f MB\n", t, mb(rssBytes(pid)));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  int64_t got = readFor(port, request(9001, "endless", "endless-1", true), seconds);
  streaming = false;
  tracer.join();
  const auto left = Clock::now();
  double nextFirst = firstByteMs(port, request(9001, "plain", "after-1", false));
  double finalMs = -1;
  const std::string cutReply = historyDir(home, 9001) + "/chat/endless-1/reply.json";
  // The status is near the top of the file, which is replaced whole: its head tells.
  auto headStatus = [](const std::string& path) {
    std::string head(4096, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string();
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    auto at = head.find("\"status\": \"");
    if (at == std::string::npos) return std::string();
    at += 11;
    return head.substr(at, head.find('"', at) - at);
  };
  while (std::chrono::duration<double>(Clock::now() - left).count() < 30) {
    std::string status = headStatus(cutReply);
    if (status == "completed" || status == "failed" || status == "cut") {
      finalMs = std::chrono::duration<double, std::milli>(Clock::now() - left).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int64_t peakA = sampler.peak() - idle;
  std::printf("(a) one endless stream, %.0f MB relayed: peak %.1f MB above idle (target <= 200)\n", mb(got), mb(peakA));
  std::printf("(b) agent left: cut turn final on disk after %.0f ms (target <= 1000); next request's first byte after %.0f ms "
              "(target <= 1000)\n",
              finalMs, nextFirst);
  ok = ok && peakA <= 200'000'000 && finalMs >= 0 && finalMs <= 1000 && nextFirst >= 0 && nextFirst <= 1000;

  // (c)
  sampler.reset();
  std::vector<std::thread> three;
  std::vector<int64_t> bytes(3);
  for (int a = 0; a < 3; ++a) {
    three.emplace_back([&, a] {
      bytes[static_cast<size_t>(a)] = readFor(port, request(9001 + a, "endless", "endless-3", true), seconds);
    });
  }
  for (auto& t : three) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t peakC = sampler.peak() - idle;
  std::printf("(c) three endless streams, %.0f MB relayed: peak %.1f MB above idle (target <= 400)\n",
              mb(bytes[0] + bytes[1] + bytes[2]), mb(peakC));
  ok = ok && peakC <= 400'000'000;

  // (d)
  sampler.reset();
  int64_t inflated = readFor(port, request(9002, "gzip", "bomb", false), 600);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int64_t peakD = sampler.peak() - idle;
  std::printf("(d) gzip reply of %.1f MB, %.0f MB inflated to the agent: peak %.1f MB above idle (target <= 200)\n",
              mb(static_cast<int64_t>(gzipBomb().size())), mb(inflated), mb(peakD));
  ok = ok && peakD <= 200'000'000;

  // (e)
  std::this_thread::sleep_for(std::chrono::duration<double>(after));
  int64_t later = rssBytes(pid);
  std::printf("(e) %.0f s after the turns: RSS %.1f MB, %.1f MB above idle (target <= 50)\n", after, mb(later),
              mb(later - idle));
  ok = ok && later - idle <= 50'000'000;

  // (f)
  server.signal(SIGTERM);
  server.wait();
  zanu::test::ServerProcess again(home, std::vector<std::string>{"--port", std::to_string(port)});
  double restartFirst = -1;
  if (again.start() && again.waitReady("127.0.0.1", port)) {
    restartFirst = firstByteMs(port, request(9001, "plain", "after-restart", false));
  }
  std::error_code ec;
  const auto cutSize = std::filesystem::file_size(historyDir(home, 9001) + "/chat/endless-3/reply.json", ec);
  std::printf("(f) after a restart, beside a %.1f MB cut reply: first request's first byte after %.0f ms (target <= 1000)\n",
              mb(ec ? 0 : static_cast<int64_t>(cutSize)), restartFirst);
  ok = ok && restartFirst >= 0 && restartFirst <= 1000;
  std::printf("\n%s\n", ok ? "all targets met" : "some targets missed");

  again.signal(SIGTERM);
  again.wait();
  ::kill(fakePid, SIGKILL);
  ::waitpid(fakePid, nullptr, 0);
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(home));
  zanu::test::removeTestDir(home);
  return ok ? 0 : 2;
}
