#include "core/redis.h"

#include <thread>

#include <gtest/gtest.h>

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
