#pragma once
// Redis as the key-value back end when a server answered at start-up.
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

}  // namespace zanu
