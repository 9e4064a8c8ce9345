#include "core/redis.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include "base/env.h"
#include "base/strings.h"
#include "core/kv.h"

namespace zanu {

namespace {

std::atomic<bool> gRedisMode{false};

struct Endpoint {
  std::string host;
  int port = 0;
  bool valid = false;
};

// Read on every command, as the address may be changed between start-ups of a test.
Endpoint redisEndpoint() {
  std::string h = getEnv("REDIS_HOST").value_or("");
  std::string p = getEnv("REDIS_PORT").value_or("");
  Endpoint ep;
  ep.host = !h.empty() ? h : "127.0.0.1";
  int64_t port = parseInt64(!p.empty() ? p : "6379").value_or(0);
  ep.valid = port > 0 && port < 65536;
  ep.port = static_cast<int>(port);
  return ep;
}

timeval millis(long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// A connected socket to host:port within timeoutMs, close-on-exec from the start; -1 on failure.
int dialCloseOnExec(const Endpoint& ep, long timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ep.host.c_str(), std::to_string(ep.port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::poll(&p, 1, static_cast<int>(timeoutMs)) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    const int flags = connected ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// hiredis would open its socket without close-on-exec: the socket is made here, with the flag,
// and handed over (a program the server starts inherits none of its descriptors).
Context connectTo(const Endpoint& ep, long timeoutMs) {
  if (!ep.valid) return nullptr;
  const int fd = dialCloseOnExec(ep, timeoutMs);
  if (fd < 0) return nullptr;
  Context c(redisConnectFd(fd));
  if (!c) {
    ::close(fd);
    return nullptr;
  }
  if (c->err) return nullptr;
  return c;
}

std::string replyText(const redisReply* r) {
  if (r == nullptr) return "";
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<std::string> parts;
      parts.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) parts.push_back(replyText(r->element[i]));
      return joinStrings(parts, "\n");
    }
    default:  // nil
      return "";
  }
}

}  // namespace

void initRedis() { gRedisMode = connectTo(redisEndpoint(), 500) != nullptr; }

bool redisMode() { return gRedisMode.load(); }

std::string redisDo(const std::vector<std::string>& args) {
  return redisMode() ? redisDoRaw(args) : kvDo(args);
}

std::string redisDoRaw(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  Context c = connectTo(redisEndpoint(), 2000);
  if (!c) return "";
  if (redisSetTimeout(c.get(), millis(5000)) != REDIS_OK) return "";
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(args.size()), argv.data(), lens.data()));
  std::string text = replyText(reply);
  if (reply) freeReplyObject(reply);
  return text;
}

bool redisPublishRaw(const std::string& channel, const std::string& message) {
  Context c = connectTo(redisEndpoint(), 2000);
  if (!c) return false;
  redisSetTimeout(c.get(), millis(2000));
  const char* argv[] = {"PUBLISH", channel.c_str(), message.c_str()};
  size_t lens[] = {7, channel.size(), message.size()};
  if (redisAppendCommandArgv(c.get(), 3, argv, lens) != REDIS_OK) return false;
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c.get(), &done) != REDIS_OK) return false;
  }
  return true;
}

struct RedisSubscriber::Impl {
  std::unique_ptr<redisContext, void (*)(redisContext*)> c{nullptr, redisFree};
};

RedisSubscriber::~RedisSubscriber() = default;

std::unique_ptr<RedisSubscriber> RedisSubscriber::open(const std::string& channel) {
  Context c = connectTo(redisEndpoint(), 2000);
  if (!c) return nullptr;
  const char* argv[] = {"SUBSCRIBE", channel.c_str()};
  size_t lens[] = {9, channel.size()};
  if (redisAppendCommandArgv(c.get(), 2, argv, lens) != REDIS_OK) return nullptr;
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c.get(), &done) != REDIS_OK) return nullptr;
  }
  std::unique_ptr<RedisSubscriber> s(new RedisSubscriber());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->c.reset(c.release());
  return s;
}

RedisSubscriber::Next RedisSubscriber::next(std::string& message, std::chrono::milliseconds wait) {
  redisContext* c = impl_->c.get();
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return Next::Closed;
    if (raw != nullptr) {
      auto* r = static_cast<redisReply*>(raw);
      bool isMessage = r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                       r->element[0]->type == REDIS_REPLY_STRING &&
                       std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
                       r->element[2]->type == REDIS_REPLY_STRING;
      if (isMessage) message.assign(r->element[2]->str, r->element[2]->len);
      freeReplyObject(r);
      if (isMessage) return Next::Message;
      continue;  // the subscription's confirmation and other replies
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Next::Timeout;
    pollfd p{c->fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Next::Closed;
    if (n == 0) return Next::Timeout;
    if (redisBufferRead(c) != REDIS_OK) return Next::Closed;
  }
}

}  // namespace zanu
