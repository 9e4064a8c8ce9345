#pragma once
// The notify channel: short notices for browser pages, published on "kiro_notify" (through
// Redis when the start-up probe found it, else in process) and relayed by event streams.
#include <chrono>
#include <string>
#include "net/http.h"

namespace zanu {

// "kiro_notify", prefixed "db<V>:" when REDIS_DB is V other than "" and "0".
std::string notifyChannelName(const std::string& channel);
// Publishes without reporting failure.
void redisPublish(const std::string& channel, const std::string& message);

void handleNotify(ResponseWriter& w, Request& r);
void handleNotifyStream(ResponseWriter& w, Request& r);

// Tests: the silence after which a stream writes ": keepalive" (default 30 s).
void setNotifyKeepaliveForTesting(std::chrono::milliseconds every);

}  // namespace zanu
