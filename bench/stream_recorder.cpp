// The recorder's own cost per streamed delta, without sockets: one session of a pane, fed an
// Anthropic stream of N text deltas (each its own chunk) through the reader, with a browser
// client subscribed to the agent or (--watch 0) none. Prints CPU microseconds per delta and per turn. Run it under
// `perf stat -e instructions:u` or callgrind for figures that other load does not move.
//
//   build/bench_stream_recorder [--deltas 2000] [--turns 5] [--watch 1]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "core/db.h"
#include "hub/chat_hub.h"
#include "relay/turn_recorder.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::string sseEvent(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace

int main(int argc, char** argv) {
  int deltas = 2000, turns = 5, watch = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--deltas") deltas = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--turns") turns = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--watch") watch = std::atoi(argv[i + 1]);
  }
  test::TempHome home;
  home.initDatabase();
  if (!db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-1001:main.0', 1, 'claude')")) {
    return 1;
  }
  auto watcher = std::make_shared<chatClient>(nullptr, "w-1001", "watcher");
  if (watch) {
    theChatHub().registerClient(watcher);
    theChatHub().registerClientAgent("watcher", "w-1001");
  }

  Headers stream;
  stream.set("Content-Type", "text/event-stream");
  const std::string request = toJSON(Json{
      {"model", "claude-bench"},
      {"metadata", Json{{"session_id", "bench-session"}}},
      {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q')}}})}});
  std::vector<std::string> chunks;
  chunks.push_back(sseEvent(R"({"type":"message_start","message":{"usage":{"input_tokens":250,"output_tokens":1}}})") +
                   sseEvent(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (int i = 0; i < deltas; ++i) {
    chunks.push_back(sseEvent(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                          std::to_string(i) + R"( "},"sent_ns":1765800000000000000})"));
  }
  chunks.push_back(sseEvent(R"({"type":"content_block_stop","index":0})") +
                   sseEvent(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}})") +
                   sseEvent(R"({"type":"message_stop"})"));

  double best = 0;
  for (int t = 0; t < turns; ++t) {
    const double before = cpuMicros();
    {
      auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", Headers{},
                                        request);
      (void)s->writeStartSnapshots(aiGatewayStartWrite::Deferred);
      aiGatewayAuditReadCloser reader(s, 200, stream, -1);
      for (const auto& c : chunks) reader.feed(c);
      reader.end();
    }
    const double us = cpuMicros() - before;
    ChatFrame f;
    while (watcher->send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
    }
    if (t == 0 || us < best) best = us;
    std::printf("turn %d: %.0f us CPU, %.2f us per delta\n", t + 1, us, us / deltas);
  }
  std::printf("best: %.0f us CPU per turn of %d deltas, %.2f us per delta\n", best, deltas, best / deltas);
  std::fflush(stdout);
  return 0;
}
