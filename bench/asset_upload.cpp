// A 1 GiB upload to "/assets/files" through the real server, the route table's token check
// before the body and the route's streamed body: its throughput and the process's resident
// memory above idle while it runs (the upload streams to its file: the aim is under 100 MB).
// The client sends from one 1 MiB buffer over a raw socket, so the growth is the server's.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/router.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "workspace/workspace_routes.h"

namespace {

using namespace zanu;

int64_t rssKiB() { return test::procStatusField(0, "VmRSS"); }

struct UploadSetup {
  test::TempHome home;
  Router router;
  std::unique_ptr<test::TestServer> server;
  std::string token, ws;
  bool ok = true;
  UploadSetup() {
    home.initDatabase();
    ws = home.home() + "/ws";
    ok = mkdirAll(ws).has_value() &&
         db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)", {ws})
             .has_value();
    ::unsetenv("ZANU_API_TOKEN");
    token = getFirstToken();
    registerWorkspaceRoutes(router);
    ServerOptions opts;
    opts.beforeBody = router.guardHandler();
    server = std::make_unique<test::TestServer>(router.asHandler(), opts);
  }
};

UploadSetup& setup() {
  static UploadSetup s;
  return s;
}

// Sends one multipart upload of `bytes` bytes and returns the reply's text ("" on failure).
std::string upload(int port, const std::string& token, uint64_t bytes) {
  int fd = test::connectLoopback(port);
  if (fd < 0) return "";
  const std::string pre = "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n";
  const std::string post = "\r\n--BB--\r\n";
  const uint64_t total = pre.size() + bytes + post.size();
  std::string head = "POST /assets/files?pane=w-5002 HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: multipart/form-data; boundary=BB\r\nContent-Length: " +
                     std::to_string(total) + "\r\n\r\n" + pre;
  auto sendAll = [fd](std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string chunk(1u << 20, 'z');
  bool sent = sendAll(head);
  for (uint64_t left = bytes; sent && left > 0;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    sent = sendAll(std::string_view(chunk.data(), k));
    left -= k;
  }
  sent = sent && sendAll(post);
  std::string reply;
  while (sent && test::recvAppend(fd, reply)) {
    auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos && reply.find('}', end) != std::string::npos) break;
  }
  ::close(fd);
  return reply;
}

void BM_AssetUpload1GiB(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("setup failed");
  const uint64_t bytes = 1ULL << 30;
  int64_t idle = rssKiB();
  std::atomic<int64_t> peak{idle};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running.load()) {
      int64_t now = rssKiB();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  uint64_t done = 0;
  for (auto _ : state) {
    std::string reply = upload(setup().server->port(), setup().token, bytes);
    auto body = reply.find("\r\n\r\n");
    auto j = parseJSON(body == std::string::npos ? "" : reply.substr(body + 4));
    if (!reply.starts_with("HTTP/1.1 200") || !j || getInt((*j)["file"], "size") != static_cast<int64_t>(bytes)) {
      running = false;
      sampler.join();
      return state.SkipWithError(("upload failed: " + reply.substr(0, 200)).c_str());
    }
    done += bytes;
    // The stored file would fill the disk on repeats.
    std::string rel = getString((*j)["file"], "path");
    ::unlink((setup().ws + "/assets/" + rel).c_str());
  }
  running = false;
  sampler.join();
  state.SetBytesProcessed(static_cast<int64_t>(done));
  state.counters["rss_above_idle_MiB"] = static_cast<double>(peak.load() - idle) / 1024.0;
}

BENCHMARK(BM_AssetUpload1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
