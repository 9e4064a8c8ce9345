#include "workspace/notify.h"

#include <atomic>

#include "base/env.h"
#include "base/json.h"
#include "core/pane_reach.h"
#include "core/pubsub.h"
#include "core/redis.h"
#include "net/frame.h"

namespace zanu {

namespace {

std::atomic<int64_t> g_keepaliveMs{30000};
// How often a waiting stream looks whether its client has gone.
constexpr std::chrono::milliseconds kClientCheck{500};

// Relays one notice when it passes the pane filter; false once the client has gone.
bool relayNotice(ResponseWriter& w, const std::string& msg, const std::string& filter,
                 const std::optional<std::string>& heldPane) {
  if (msg.empty() || msg.front() != '{') return true;
  if (!filter.empty() || heldPane) {
    auto v = parseJSON(msg);
    std::string pane = v && v->is_object() ? getString(*v, "pane") : "";
    if (!pane.empty() && !filter.empty() && pane != filter) return true;
    // A stream held to one pane carries that pane's notices only.
    if (!heldPaneReaches(heldPane, pane)) return true;
  }
  if (w.write("data: " + msg + "\n\n") == 0) return false;
  w.flush();
  return true;
}

}  // namespace

void setNotifyKeepaliveForTesting(std::chrono::milliseconds every) { g_keepaliveMs = every.count(); }

std::string notifyChannelName(const std::string& channel) {
  std::string db = getEnv("REDIS_DB").value_or("");
  if (db.empty() || db == "0") return channel;
  return "db" + db + ":" + channel;
}

void redisPublish(const std::string& channel, const std::string& message) {
  std::string name = notifyChannelName(channel);
  if (redisMode()) {
    redisPublishRaw(name, message);
    return;
  }
  pubsub().Publish(name, message);
}

void handleNotify(ResponseWriter& w, Request& r) {
  auto v = parseJSON(r.body);
  if (!v || !(v->is_object() || v->is_null())) return writeText(w, 400, "bad json\n");
  Json notice = Json::object();
  for (const char* key : {"pane", "action", "tab", "message", "file"}) {
    std::string text;
    if (v->is_object() && v->contains(key) && !(*v)[key].is_null()) {
      if (!(*v)[key].is_string()) return writeText(w, 400, "bad json\n");
      text = (*v)[key].get<std::string>();
    }
    notice[key] = text;
  }
  if (refusePaneReach(w, r, notice["pane"].get<std::string>())) return;
  redisPublish("kiro_notify", toJSON(notice));
  J(w, Json{{"success", true}});
}

void handleNotifyStream(ResponseWriter& w, Request& r) {
  Headers& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  std::string filter = r.query("pane");
  if (!filter.empty() && refusePaneReach(w, r, filter)) return;
  const std::optional<std::string> heldPane = callerHeldPane(r);
  std::string channel = notifyChannelName("kiro_notify");
  const auto keepalive = std::chrono::milliseconds(g_keepaliveMs.load());

  std::unique_ptr<RedisSubscriber> sub;
  std::shared_ptr<MessageQueue> local;
  if (redisMode()) {
    sub = RedisSubscriber::open(channel);
    if (!sub) {
      h.del("Cache-Control");
      h.del("Connection");
      return writeText(w, 500, "redis error\n");
    }
  } else {
    local = pubsub().Subscribe(channel, 256);
  }
  struct Unsubscribe {
    const std::string& channel;
    std::shared_ptr<MessageQueue>& q;
    ~Unsubscribe() {
      if (q) pubsub().Unsubscribe(channel, q);
    }
  } unsubscribe{channel, local};

  w.writeHeader(200);
  w.write(": connected\n\n");
  w.flush();
  auto quietSince = std::chrono::steady_clock::now();
  while (!w.clientGone()) {
    auto now = std::chrono::steady_clock::now();
    auto untilKeepalive = std::chrono::duration_cast<std::chrono::milliseconds>(quietSince + keepalive - now);
    if (untilKeepalive.count() <= 0) {
      if (w.write(": keepalive\n\n") == 0) return;
      w.flush();
      quietSince = now;
      continue;
    }
    auto wait = std::min(untilKeepalive, kClientCheck);
    std::string msg;
    if (sub) {
      auto got = sub->next(msg, wait);
      if (got == RedisSubscriber::Next::Closed) return;
      if (got == RedisSubscriber::Next::Timeout) continue;
    } else {
      auto m = local->popFor(wait);
      if (!m) continue;
      msg = std::move(*m);
    }
    quietSince = std::chrono::steady_clock::now();
    if (!relayNotice(w, msg, filter, heldPane)) return;
  }
}

}  // namespace zanu
