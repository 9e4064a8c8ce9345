#pragma once
// What the gateway benchmarks share: a fake provider in a process of its own, and the real
// server with its providers pointing at it and the panes w-9001... to relay for.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "net/http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace gateway_bench {

inline int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fake provider's plain Messages answer: 900 characters of text unless given.
inline zanu::Json messagesReply(std::string text = std::string(900, 'a')) {
  return {{"id", "msg_bench"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-bench"},
          {"content", zanu::Json::array({zanu::Json{{"type", "text"}, {"text", std::move(text)}}})},
          {"stop_reason", "end_turn"},
          {"usage", zanu::Json{{"input_tokens", 250}, {"output_tokens", 220}}}};
}

// The opening events of a streamed Messages answer: the message and its text block started.
inline constexpr std::string_view kMessagesStreamHead =
    R"(data: {"type":"message_start","message":{"id":"msg_bench","model":"claude-bench","usage":{"input_tokens":250,"output_tokens":1}}})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n";

// A streamed Messages answer of `deltas` text deltas, one a millisecond from its start on; with
// `stamp` each delta carries its send time ("sent_ns", monoNanos). Ends when the client is gone.
inline void writeMessagesStream(zanu::ResponseWriter& w, int64_t deltas, bool stamp = false) {
  w.header().set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  w.write(kMessagesStreamHead);
  w.flush();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < deltas; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
    std::string ev = R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                     std::to_string(i) + R"( "})" + (stamp ? R"(,"sent_ns":)" + std::to_string(monoNanos()) : "") + "}\n\n";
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

// The fake provider's plain Chat Completions answer: 900 characters of text.
inline zanu::Json chatCompletionReply() {
  return {{"id", "chatcmpl-bench"},
          {"object", "chat.completion"},
          {"created", 1},
          {"model", "gpt-bench"},
          {"choices", zanu::Json::array({zanu::Json{{"index", 0},
                                                    {"message", zanu::Json{{"role", "assistant"}, {"content", std::string(900, 'a')}}},
                                                    {"finish_reason", "stop"}}})},
          {"usage", zanu::Json{{"prompt_tokens", 250}, {"completion_tokens", 220}, {"total_tokens", 470}}}};
}

struct FakeProcess {
  pid_t pid = -1;
  int port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Forks the fake before any thread exists here; `prepare` runs in the child first.
inline std::optional<FakeProcess> forkFake(zanu::Handler serve, const std::function<void()>& prepare = {}) {
  int portPipe[2];
  if (::pipe(portPipe) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    if (prepare) prepare();
    zanu::ServerOptions opts;
    opts.maxBodyBytes = 128u << 20;
    zanu::test::TestServer fake(std::move(serve), opts);
    int port = fake.port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(portPipe[1]);
    for (;;) ::pause();
  }
  ::close(portPipe[1]);
  FakeProcess fake{pid, 0};
  if (::read(portPipe[0], &fake.port, sizeof fake.port) != sizeof fake.port) fake.pid = -1;
  ::close(portPipe[0]);
  if (fake.pid < 0) return std::nullopt;
  return fake;
}

// The server in a home of its own, its default Claude provider the fake (Messages at its root)
// and its default Codex provider the same fake (Chat Completions under "/v1"); Claude panes
// w-9001 to w-(9000 + panes) and Codex panes w-9101 to w-(9100 + panes).
struct GatewayServer {
  std::string home;
  int port = 0;
  std::unique_ptr<zanu::test::ServerProcess> process;
};

inline std::optional<GatewayServer> startGatewayServer(const std::string& fakeURL, int panes) {
  GatewayServer s;
  // TMPDIR picks the file system the history files land on.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zanu-bench-XXXXXX";
  s.home = ::mkdtemp(tmpl.data());
  zanu::Json cfg = {
      {"providers",
       {{"default", {{"claude", "fake"}, {"codex", "fake-oai"}}},
        {"items", zanu::Json::array({zanu::Json{{"key", "fake"}, {"name", "fake"}, {"protocol", "anthropic"},
                                                {"url", fakeURL}, {"apiKey", "bench-provider-key"}},
                                     zanu::Json{{"key", "fake-oai"}, {"name", "fake-oai"}, {"protocol", "openai"},
                                                {"url", fakeURL + "/v1"}, {"apiKey", "bench-provider-key"}}})}}}};
  (void)zanu::runProcess({"mkdir", "-p", s.home + "/zanu-ai"});
  if (!zanu::writeFileAtomic(s.home + "/zanu-ai/global.json", zanu::toJSON(cfg))) return std::nullopt;
  s.port = zanu::test::freeLoopbackPort();
  s.process = std::make_unique<zanu::test::ServerProcess>(s.home, std::vector<std::string>{"--port", std::to_string(s.port)});
  if (!s.process->start() || !s.process->waitReady("127.0.0.1", s.port)) {
    std::fprintf(stderr, "server did not start\n%s\n", s.process->stderrText().c_str());
    return std::nullopt;
  }
  try {
    SQLite::Database db(s.home + "/zanu-ai/db/data.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    for (int i = 9001; i <= 9000 + panes; ++i) {
      db.exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-" + std::to_string(i) +
              ":main.0', " + std::to_string(i) + ", 'claude')");
      db.exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-" + std::to_string(i + 100) +
              ":main.0', " + std::to_string(i + 100) + ", 'codex')");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pane row: %s\n", e.what());
    return std::nullopt;
  }
  return s;
}

// A pane row of the given agent type ("w-9201", "zanu") with a workspace of its own under the
// server's home, as a made pane has; no tmux session.
inline bool addPaneRow(const std::string& home, const std::string& pane, const std::string& type) {
  const std::string workspace = home + "/zanu-ai/workers/" + pane;
  if (!zanu::runProcess({"mkdir", "-p", workspace}).ok()) return false;
  try {
    SQLite::Database db(home + "/zanu-ai/db/data.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES (?, ?, ?, ?)");
    q.bind(1, pane + ":main.0");
    q.bind(2, std::atoi(pane.c_str() + 2));
    q.bind(3, type);
    q.bind(4, workspace);
    q.exec();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pane row: %s\n", e.what());
    return false;
  }
}

// The server's master token, as its global.json holds it.
inline std::string apiToken(const std::string& home) {
  return zanu::parseJSON(zanu::readFile(home + "/zanu-ai/global.json").value_or("{}"))
      .value_or(zanu::Json::object())
      .value("api_token", "");
}

}  // namespace gateway_bench
