#include "support/redis_server.h"

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/env.h"
#include "core/redis.h"
#include "support/eventually.h"

extern char** environ;

namespace zanu::test {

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

RedisServer::RedisServer(const std::string& dir) {
  // Another process may take the port between the probe and the server's bind: try again.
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
  port_ = freePort();
  std::string port = std::to_string(port_);
  std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir,
                                   "--daemonize", "no", "--logfile", dir + "/redis.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = -1;
  withEnvReadLock([&] { rc = ::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ); });
  if (rc != 0) return;
  pid_ = pid;
  setEnv("REDIS_HOST", "127.0.0.1");
  setEnv("REDIS_PORT", port);
  // Ready once it answers PING; given up (and another port tried) when it exits.
  bool exited = false;
  bool ready = eventually([&] {
    if (redisDoRaw({"PING"}) == "PONG") return true;
    exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited;
  }, std::chrono::seconds(10), std::chrono::milliseconds(50));
  if (ready && !exited) return;
  if (exited) pid_ = -1;
  stop();
}

}  // namespace zanu::test
