#include "core/redis.h"

#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/kv.h"
#include "core/pubsub.h"
#include "support/temp_home.h"

extern char** environ;

namespace zanu {
namespace {

// A loopback port nobody listens on at the moment of the call.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A real redis-server of this test alone, on a free loopback port.
class RedisServer {
 public:
  explicit RedisServer(const std::string& dir) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(dir);
  }
  ~RedisServer() { stop(); }
  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void start(const std::string& dir) {
    port_ = freePort();
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir,
                                     "--daemonize", "no", "--logfile", dir + "/redis.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    ::setenv("REDIS_HOST", "127.0.0.1", 1);
    ::setenv("REDIS_PORT", port.c_str(), 1);
    // Ready once it answers PING; give up (and try another port) if it exits.
    for (int i = 0; i < 200; ++i) {
      if (redisDoRaw({"PING"}) == "PONG") return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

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
