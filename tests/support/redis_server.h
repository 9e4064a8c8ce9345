#pragma once
// A real redis-server of one test alone, on a free loopback port; REDIS_HOST and REDIS_PORT
// point at it once it answers.
#include <string>
#include <sys/types.h>

namespace zanu::test {

class RedisServer {
 public:
  explicit RedisServer(const std::string& dir);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  void start(const std::string& dir);
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zanu::test
