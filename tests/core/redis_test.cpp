#include "core/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "core/kv.h"
#include "core/pubsub.h"
#include "support/redis_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using test::freePort;
using test::RedisServer;

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KV_PATH", "SAAS_MODE", "MYSQL_DSN"}) ::unsetenv(v);
  }
  void TearDown() override {
    ::unsetenv("REDIS_HOST");
    ::unsetenv("REDIS_PORT");
    kvStore().reset("");
  }
  test::TempHome home;
};

TEST_F(RedisTest, CommandsGoToTheServerFoundAtStart) {
  RedisServer server(home.root());
  ASSERT_TRUE(server.running());
  initKV();
  initRedis();
  ASSERT_TRUE(redisMode());
  EXPECT_EQ(kvBackendName(), "redis");

  std::string big(200 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
  const std::vector<Step> steps = {
      {{"SET", "k", "v"}, "OK"},
      {{"GET", "k"}, "v"},
      {{"GET", "absent"}, ""},
      {{"DEL", "k"}, "1"},
      {{"DEL", "k"}, "0"},
      {{"SET", "crlf", "a\r\n$5\r\nb"}, "OK"},
      {{"GET", "crlf"}, "a\r\n$5\r\nb"},
      {{"LPUSH", "l", "a"}, "1"},
      {{"LPUSH", "l", "b"}, "2"},
      {{"LRANGE", "l", "0", "-1"}, "b\na"},
      {{"RPOP", "l"}, "a"},
      {{"SET", "big", big}, "OK"},
      {{"GET", "big"}, big},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(redisDo(steps[i].args), steps[i].reply) << "step " << i;
  }
  // An error reply comes back as its text.
  EXPECT_TRUE(redisDo({"NOSUCHCOMMAND"}).starts_with("ERR unknown command"));
  // Nothing reached the file store.
  EXPECT_FALSE(readFile(home.stateRoot() + "/db/kv.json").has_value());

  // A server that stops later makes every command answer "".
  server.stop();
  EXPECT_EQ(redisDo({"GET", "big"}), "");
  EXPECT_TRUE(redisMode());
}

TEST_F(RedisTest, ClosedPortKeepsTheFileStore) {
  ::setenv("REDIS_PORT", std::to_string(freePort()).c_str(), 1);
  initKV();
  initRedis();
  EXPECT_FALSE(redisMode());
  EXPECT_EQ(redisDo({"SET", "a", "1"}), "OK");
  EXPECT_EQ(redisDo({"GET", "a"}), "1");
  EXPECT_EQ(kvBackendName(), "file:" + home.stateRoot() + "/db/kv.json");
  EXPECT_EQ(readFile(home.stateRoot() + "/db/kv.json"), std::optional<std::string>(R"({"a":"1"})"));
  EXPECT_EQ(redisDoRaw({"GET", "a"}), "");

  ::setenv("REDIS_PORT", "not-a-port", 1);
  initRedis();
  EXPECT_FALSE(redisMode());
}

// The connection to Redis closes on exec from the moment its socket exists, connect included:
// the listener's queue is full, so the handshake goes unanswered while the test looks.
TEST_F(RedisTest, ConnectionClosesOnExecWhileItConnects) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("REDIS_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);

  auto streamSockets = [] {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      int domain = 0;
      socklen_t n = sizeof domain;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) == 0 && domain == AF_INET) out.insert(fd);
    }
    return out;
  };
  const std::set<int> before = streamSockets();
  // Each try waits out its connect time-out (2 s) unless the socket was seen before then.
  int client = -1, flags = -1;
  for (int attempt = 0; attempt < 10 && client < 0; ++attempt) {
    auto call = std::async(std::launch::async, [] { return redisDoRaw({"PING"}); });
    while (client < 0 && call.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
      for (int fd : streamSockets()) {
        if (before.contains(fd)) continue;
        client = fd;
        flags = ::fcntl(fd, F_GETFD);
      }
    }
    EXPECT_EQ(call.get(), "");
  }
  ASSERT_GE(client, 0) << "the connection was never seen";
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "flags " << flags;
}

TEST(PubSub, PublishOffersWithoutWaiting) {
  PubSub ps;
  ps.Publish("nobody", "dropped");  // no subscribers: nothing happens
  auto small = ps.Subscribe("ch", 1);
  auto roomy = ps.Subscribe("ch", 8);
  auto other = ps.Subscribe("other", 8);
  ps.Publish("ch", "m1");
  ps.Publish("ch", "m2");  // the full queue misses it
  EXPECT_EQ(small->tryPop(), std::optional<std::string>("m1"));
  EXPECT_EQ(small->tryPop(), std::nullopt);
  EXPECT_EQ(roomy->tryPop(), std::optional<std::string>("m1"));
  EXPECT_EQ(roomy->tryPop(), std::optional<std::string>("m2"));
  EXPECT_EQ(other->tryPop(), std::nullopt);

  ps.Unsubscribe("ch", roomy);
  ps.Publish("ch", "m3");
  EXPECT_EQ(roomy->tryPop(), std::nullopt);
  EXPECT_EQ(small->tryPop(), std::optional<std::string>("m3"));
}

}  // namespace
}  // namespace zanu
