#pragma once
// Redis as the key-value back end when a server answered at start-up.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanu {

// Probes REDIS_HOST:REDIS_PORT (defaults 127.0.0.1:6379) with a 500 ms connect and switches
// Redis mode on when it answers. Nothing is sent.
void initRedis();
bool redisMode();

// redisDoRaw in Redis mode, else kvDo.
std::string redisDo(const std::vector<std::string>& args);
// One command over a new connection (2 s connect, 5 s reads and writes). The reply as text:
// bulk, status and error replies their text, an integer in decimal, an array its elements
// joined by "\n", nil or any failure "".
std::string redisDoRaw(const std::vector<std::string>& args);

// One PUBLISH over a new connection (2 s connect); the command is sent and no reply awaited.
// False when it could not be sent.
bool redisPublishRaw(const std::string& channel, const std::string& message);

// A subscriber connection of its own: each published message of its channel in turn.
class RedisSubscriber {
 public:
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;
  // Connects (2 s connect time-out) and subscribes; nothing when Redis cannot be reached.
  static std::unique_ptr<RedisSubscriber> open(const std::string& channel);
  enum class Next { Message, Timeout, Closed };
  // Waits up to `wait` for the next message of the channel.
  Next next(std::string& message, std::chrono::milliseconds wait);

 private:
  RedisSubscriber() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanu
