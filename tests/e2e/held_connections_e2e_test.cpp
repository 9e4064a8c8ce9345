// Streams and sockets opened by one lesser token cannot take the server off the air: a server
// given few descriptors keeps answering its health route and the master token, with a bounded
// number of threads, while the token opens thousands of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

struct Reply {
  int status = 0;  // 0: the connection closed, or no answer within the wait
  std::string head, body;
};

// Reads what comes on fd until the server closes it or waitMs pass.
std::string readFor(int fd, int waitMs) {
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
    if (!recvAppend(fd, buf)) break;
  }
  return buf;
}

Reply parseReply(const std::string& buf) {
  Reply out;
  if (!buf.starts_with("HTTP/1.1 ")) return out;
  out.status = std::atoi(buf.c_str() + 9);
  auto at = buf.find("\r\n\r\n");
  out.head = buf.substr(0, at);
  if (at != std::string::npos) out.body = buf.substr(at + 4);
  return out;
}

// One request on a fresh connection that the server closes after the reply.
Reply ask(int port, const std::string& method, const std::string& target, const std::string& headers = "",
          const std::string& body = "") {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Reply out;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    out = parseReply(readFor(fd, 5000));
  }
  ::close(fd);
  return out;
}

// Opens a connection and sends the request whole, reading nothing; -1 when refused.
int openHeld(int port, const std::string& target, bool socketUpgrade) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (socketUpgrade) {
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }
  req += "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

class HeldConnectionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-held-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // This side holds every client socket at once.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    server_.reset();
    removeTestDir(home_);
  }

  std::string home_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<int> held_;
};

TEST_F(HeldConnectionsE2E, LesserTokenFloodLeavesHealthAndMasterAnswered) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const int kEach = 2000;  // notify streams, and as many event-hub sockets
  if (own.rlim_cur < 2 * kEach + 200) GTEST_SKIP() << "this process may open only " << own.rlim_cur << " descriptors";
  RedisServer redis(home_);
  ASSERT_TRUE(redis.running());
  const std::string master = "held-e2e-master-token";
  const uint64_t kDescriptors = 1024;  // the server's whole allowance, far below the flood
  int port = 0;
  ASSERT_TRUE(startOnFreePort(server_, port, home_, {},
                              {{"ZANU_API_TOKEN", master},
                               {"REDIS_HOST", "127.0.0.1"},
                               {"REDIS_PORT", std::to_string(redis.port())}},
                              "127.0.0.1", kDescriptors))
      << (server_ ? server_->stderrText() : "");
  const std::string masterAuth = "Authorization: Bearer " + master + "\r\n";
  Reply made = ask(port, "POST", "/api/auth/tokens", masterAuth, R"({"perms":["termd_read"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string lesser = parseJSON(made.body).value_or(Json::object()).value("token", "");
  ASSERT_FALSE(lesser.empty()) << made.body;
  const int64_t idleThreads = procStatusField(server_->pid(), "Threads");

  // Every probe is answered, between every batch of the flood and after it.
  auto probesAnswered = [&] {
    Reply health = ask(port, "GET", "/health");
    Reply clients = ask(port, "GET", "/api/chat/clients", masterAuth);
    return health.status == 200 && clients.status == 200;
  };
  int64_t mostThreads = 0;
  for (int i = 0; i < kEach; ++i) {
    held_.push_back(openHeld(port, "/api/notify/stream?token=" + lesser, false));
    held_.push_back(openHeld(port,
                             "/api/chat/ws?master_agent_id=w-1001&client_id=flood-" + std::to_string(i) +
                                 "&token=" + lesser,
                             true));
    if (i % 250 == 249) {
      ASSERT_TRUE(eventually(probesAnswered, std::chrono::seconds(30)))
          << "after " << 2 * (i + 1) << " held requests\n" << server_->stderrText().substr(0, 4000);
      mostThreads = std::max(mostThreads, procStatusField(server_->pid(), "Threads"));
    }
  }
  ASSERT_TRUE(eventually(probesAnswered, std::chrono::seconds(30))) << server_->stderrText().substr(0, 4000);

  // The token was told why past its share; the master still opens a stream of its own.
  int refused = 0;
  for (int fd : held_) {
    if (fd < 0) continue;
    Reply r = parseReply(readFor(fd, 0));
    if (r.status == 429) ++refused;
  }
  EXPECT_GT(refused, 0);
  int mine = openHeld(port, "/api/notify/stream?token=" + master, false);
  ASSERT_GE(mine, 0);
  held_.push_back(mine);
  std::string got;
  EXPECT_TRUE(eventually([&] {
    got += readFor(mine, 100);
    return got.find(": connected") != std::string::npos;
  })) << got;

  // Threads stay bounded: a few per place in the pool, not one or more per request.
  mostThreads = std::max(mostThreads, procStatusField(server_->pid(), "Threads"));
  EXPECT_LT(mostThreads, idleThreads + 400) << "idle: " << idleThreads;
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace zanu::test
