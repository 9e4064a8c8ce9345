// A server under a steady mixed load, many times faster than users make it: does its memory
// follow its present work, or the number of turns it has served? The real server relays to a
// fake provider in its own process; worker threads send, without pause:
//   gateway turns (Claude plain, streamed, cancelled while streaming, failing upstream; Codex
//   plain), each in a conversation of its own among many; history and usage views; file routes;
//   terminal sessions opened and closed at once, ten together; prompt sends; built-in agent
//   chat turns; audit queries; polls.
// After each tenth of the run it prints the server's RSS, threads and descriptors, and the
// operations done so far. The figures should level off after the first tenth.
//
//   build/bench_memory_soak [--seconds 120] [--workers 8] [--binary path/to/zanu-code]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "gateway_bench_setup.h"
#include "net/websocket.h"
#include "support/http_test_client.h"
#include "support/server_process.h"

using zanu::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The fake provider: Messages and Chat Completions, plain or streamed; "bench_fail" answers
// 500, "bench_deltas" paces a streamed answer one delta a millisecond.
void serveFake(zanu::ResponseWriter& w, zanu::Request& r) {
  Json body = zanu::parseJSON(r.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  std::string text;
  for (const auto& m : body.value("messages", Json::array())) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) text = m["content"].get<std::string>();
  }
  if (text.starts_with("fail")) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(500);
    w.write(R"({"error":{"type":"api_error","message":"upstream failed"}})");
    return;
  }
  int64_t deltas = text.starts_with("slow") ? 3000 : 20;
  if (!body.value("stream", false) && r.path.ends_with("/chat/completions")) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(zanu::toJSON(gateway_bench::chatCompletionReply()));
    return;
  }
  if (!body.value("stream", false)) {
    Json reply = {{"id", "msg_bench"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-bench"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", std::string(900, 'a')}}})},
                  {"stop_reason", "end_turn"},
                  {"usage", Json{{"input_tokens", 250}, {"output_tokens", 220}}}};
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(zanu::toJSON(reply));
    return;
  }
  w.header().set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  w.write(R"(data: {"type":"message_start","message":{"id":"msg_bench","model":"claude-bench","usage":{"input_tokens":250,"output_tokens":1}}})"
          "\n\n"
          R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
          "\n\n");
  w.flush();
  for (int64_t i = 0; i < deltas; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string ev = R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                     std::to_string(i) + R"( "}})" + "\n\n";
    if (w.write(ev) == 0) return;
    w.flush();
  }
  w.write(R"(data: {"type":"content_block_stop","index":0})"
          "\n\n"
          R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}})"
          "\n\n"
          R"(data: {"type":"message_stop"})"
          "\n\n");
  w.flush();
}

struct Figures {
  int64_t rssKB = 0, threads = 0;
  int fds = 0;
};
Figures figuresOf(int pid) {
  return {zanu::test::procStatusField(pid, "VmRSS"), zanu::test::procStatusField(pid, "Threads"),
          zanu::test::openDescriptorCount(pid)};
}

// A request whose answer is not waited for: sent, a little read, the connection cut.
void sendAndCut(int port, const std::string& head, const std::string& body) {
  int fd = zanu::test::connectLoopback(port);
  if (fd < 0) return;
  std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)zanu::test::recvAppend(fd, got);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120;
  int workers = 8;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--workers") workers = std::atoi(argv[i + 1]);
    if (a == "--binary") binary = argv[i + 1];
  }
  if (!binary.empty()) ::setenv("ZANU_TEST_BINARY", binary.c_str(), 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);

  auto fake = gateway_bench::forkFake(serveFake);
  if (!fake) return 1;
  auto started = gateway_bench::startGatewayServer(fake->url(), 3);
  if (!started) {
    ::kill(fake->pid, SIGKILL);
    return 1;
  }
  const int port = started->port;
  zanu::test::ServerProcess& server = *started->process;
  const int pid = server.pid();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string token = zanu::parseJSON(zanu::readFile(started->home + "/zanu-ai/global.json").value_or("{}"))
                                .value_or(Json::object())
                                .value("api_token", "");
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token},
                                                           {"Content-Type", "application/json"}};
  // A pane of the server's own for the terminal sessions.
  std::string session;
  {
    auto created = zanu::test::httpPost(base + "/api/panes/create", R"({"agent_type":"codex"})", auth);
    session = zanu::parseJSON(created.body).value_or(Json::object()).value("session", "");
  }
  std::printf("mixed-load memory soak: %.0f s, %d workers, server pid %d, terminal pane %s\n", seconds, workers, pid,
              session.empty() ? "(none)" : session.c_str());

  const Figures idle = figuresOf(pid);
  std::printf("%6s %10s %8s %6s %10s\n", "tenth", "rss_MB", "threads", "fds", "ops");
  std::printf("%6s %10.1f %8lld %6d %10d\n", "start", idle.rssKB / 1024.0, static_cast<long long>(idle.threads), idle.fds, 0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> ops{0}, conversations{0};
  std::atomic<int64_t> begun[16] = {}, done[16] = {};
  auto messagesBody = [&](const std::string& text, bool stream) {
    return zanu::toJSON(Json{{"model", "claude-bench"},
                             {"max_tokens", 64},
                             {"stream", stream},
                             {"metadata", Json{{"user_id", "user_bench_session_" + std::to_string(conversations++)}}},
                             {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}});
  };
  auto worker = [&](int k) {
    std::mt19937 rnd(static_cast<unsigned>(k) * 7919u + 1u);
    while (!stop.load()) {
      const int claude = 9001 + static_cast<int>(rnd() % 3);
      const int codex = 9101 + static_cast<int>(rnd() % 3);
      const std::string claudeURL = base + "/api/ai-gateway/anthropic/w-" + std::to_string(claude) + "/v1/messages";
      const std::vector<std::pair<std::string, std::string>> key = {{"X-Api-Key", "bench"}, {"Content-Type", "application/json"}};
      const unsigned kind = rnd() % 16;
      begun[kind]++;
      switch (kind) {
        case 0:
        case 1:
        case 2:
          zanu::test::httpPost(claudeURL, messagesBody("question " + std::to_string(rnd()), false), key);
          break;
        case 3:
        case 4:
          zanu::test::httpPost(claudeURL, messagesBody("question " + std::to_string(rnd()), true), key);
          break;
        case 5:
          sendAndCut(port,
                     "POST /api/ai-gateway/anthropic/w-" + std::to_string(claude) +
                         "/v1/messages HTTP/1.1\r\nHost: x\r\nX-Api-Key: bench\r\nContent-Type: application/json\r\n",
                     messagesBody("slow " + std::to_string(rnd()), true));
          break;
        case 6:
          zanu::test::httpPost(claudeURL, messagesBody("fail " + std::to_string(rnd()), false), key);
          break;
        case 7:
          zanu::test::httpPost(base + "/api/ai-gateway/openai/w-" + std::to_string(codex) + "/v1/chat/completions",
                               zanu::toJSON(Json{{"model", "gpt-bench"},
                                                 {"messages", Json::array({Json{{"role", "user"}, {"content", "q " + std::to_string(rnd())}}})}}),
                               {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}});
          break;
        case 8:
          zanu::test::httpGet(base + "/api/agents/history-view/w-" + std::to_string(claude) + "?limit=20", auth);
          zanu::test::httpGet(base + "/api/agents/current-reply/w-" + std::to_string(claude), auth);
          break;
        case 9:
          zanu::test::httpGet(base + "/api/agents/usage-block/w-" + std::to_string(claude), auth);
          zanu::test::httpGet(base + "/api/agents/usage-analysis/w-" + std::to_string(codex), auth);
          break;
        case 10:
          zanu::test::httpGet(base + "/api/fs/list?path=" + started->home + "/zanu-ai", auth);
          zanu::test::httpGet(base + "/api/fs/stat?path=" + started->home + "/zanu-ai/global.json", auth);
          break;
        case 11: {
          if (session.empty()) break;
          // Ten terminals at once, each closed as soon as it has sent its first frames.
          std::vector<std::thread> batch;
          for (int i = 0; i < 10; ++i) {
            batch.emplace_back([&, i] {
              zanu::Headers h;
              h.set("Sec-WebSocket-Protocol", "webtty");
              auto c = zanu::dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/termd/" + session + "/ws", h);
              if (!c) return;
              (void)(*c)->write(zanu::toJSON(Json{{"Arguments", "?token=" + token}, {"AuthToken", ""}}));
              (void)(*c)->write(R"(3{"columns":100,"rows":30})");
              if (i % 2) (*c)->close(1000, "", std::chrono::milliseconds(200));
              else (*c)->drop();
            });
          }
          for (auto& t : batch) t.join();
          break;
        }
        case 12: {
          // A prompt send to the terminal pane's shell; its answer waits for the line to land,
          // so it is not waited for here.
          const std::string body = zanu::toJSON(Json{{"win_id", session}, {"text", "echo " + std::to_string(rnd())}});
          sendAndCut(port, "POST /api/tmux/send HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: application/json\r\n", body);
          break;
        }
        case 13:
          zanu::test::httpPost(base + "/api/zanu/chat",
                               zanu::toJSON(Json{{"message", "hi " + std::to_string(rnd())},
                                                 {"conversation_id", "bench-" + std::to_string(rnd() % 1000000)}}),
                               auth);
          break;
        case 14:
          zanu::test::httpGet(base + "/api/audit/events?limit=20", auth);
          zanu::test::httpGet(base + "/api/audit/stats", auth);
          break;
        default:
          zanu::test::httpGet(base + "/api/poll?pane_id=w-" + std::to_string(claude), auth);
          zanu::test::httpGet(base + "/health");
          break;
      }
      done[kind]++;
      ops++;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < workers; ++k) threads.emplace_back(worker, k);
  const auto start = Clock::now();
  for (int tenth = 1; tenth <= 10; ++tenth) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds * tenth / 10));
    const Figures f = figuresOf(pid);
    std::printf("%6d %10.1f %8lld %6d %10lld\n", tenth, f.rssKB / 1024.0, static_cast<long long>(f.threads), f.fds,
                static_cast<long long>(ops.load()));
  }
  stop = true;
  std::printf("operations by kind (begun/done):");
  for (int k = 0; k < 16; ++k) std::printf(" %d:%lld/%lld", k, static_cast<long long>(begun[k].load()), static_cast<long long>(done[k].load()));
  std::printf("\n");
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Figures after = figuresOf(pid);
  std::printf("%6s %10.1f %8lld %6d %10lld  (5 s after the load stopped; %lld conversations)\n", "after",
              after.rssKB / 1024.0, static_cast<long long>(after.threads), after.fds, static_cast<long long>(ops.load()),
              static_cast<long long>(conversations.load()));

  server.signal(SIGTERM);
  server.wait();
  ::kill(fake->pid, SIGKILL);
  ::waitpid(fake->pid, nullptr, 0);
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(started->home));
  zanu::test::removeTestDir(started->home);
  return 0;
}
