#pragma once
// What the gateway benchmarks share: a fake provider in a process of its own, and the real
// server with its providers pointing at it and the panes w-9001... to relay for.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "net/http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace gateway_bench {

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

}  // namespace gateway_bench
