#pragma once
// A real redis-server of one test alone, on a free loopback port; REDIS_HOST and REDIS_PORT
// point at it while it runs.
#include <string>
#include <sys/types.h>

namespace zanu::test {

// A loopback port nobody listens on at the moment of the call (0 when none could be found).
int freePort();

class RedisServer {
 public:
  // dir: where the server keeps its log (and nothing else: no saving, no append file).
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
