#include "support/redis_server.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/redis.h"
#include "support/server_process.h"

extern char** environ;

namespace zanu::test {

RedisServer::RedisServer(const std::string& dir) {
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(dir);
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::start(const std::string& dir) {
  port_ = freeLoopbackPort();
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
  for (int i = 0; i < 400; ++i) {
    if (redisDoRaw({"PING"}) == "PONG") return;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
}

}  // namespace zanu::test
