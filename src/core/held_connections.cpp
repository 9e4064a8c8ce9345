#include "core/held_connections.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/log.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/reverse_proxy.h"

namespace zanu {

namespace {

constexpr const char* kPlaceContextKey = "held_connection";
constexpr size_t kMostHeld = 1024;
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);

struct Pool {
  std::mutex mu;
  HeldConnectionLimits limits;
  size_t open = 0;
  size_t openByOthers = 0;  // held by tokens other than the master's
  std::unordered_map<std::string, size_t> byToken;
  std::chrono::steady_clock::time_point lastLog{};
};

Pool& pool() {
  static Pool p;
  return p;
}

struct Place {
  std::string holder;
  bool master = false;
  ~Place() {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    --p.open;
    if (master) return;
    --p.openByOthers;
    if (auto it = p.byToken.find(holder); it != p.byToken.end() && --it->second == 0) p.byToken.erase(it);
  }
};

bool isMaster(const std::string& token) {
  if (token.empty()) return false;
  std::string master = loadAPIToken();
  return !master.empty() && constantTimeEqual(token, master);
}

void logRefusal(Pool& p, HeldRefusal why) {
  auto now = std::chrono::steady_clock::now();
  if (p.lastLog != std::chrono::steady_clock::time_point{} && now - p.lastLog < kRefusalLogEvery) return;
  p.lastLog = now;
  if (why == HeldRefusal::TokenShare) {
    logf("[http] a token holds {} open connections: refusing its further streams and sockets",
         p.limits.perToken);
  } else {
    logf("[http] {} streams and sockets open: refusing further ones", p.open);
  }
}

const std::vector<HeldRoute>& routes() {
  using F = HeldTokenFrom;
  static const std::vector<HeldRoute> table = {
      {"/api/chat/ws", F::Query},           // the event hub's socket
      {"/api/notify/stream", F::Query},     // notices as server-sent events
      {"/api/fs/watch", F::Request},        // file changes over a socket
      {"/termd/", F::Query, true},          // a pane's terminal socket
      {"/termd-shell/", F::Query, true},    // its shell companion's
      {"/mitm", F::Handler},                // console sockets relayed to the proxy's UI
      {"/mitm/", F::Handler},
      {"/openclaw", F::Handler},            // ... and to the OpenClaw gateway's
      {"/openclaw/", F::Handler},
      {"/api/zanu/chat", F::Request},       // the built-in agent's turn as events
      {"/api/dispatcher/chat", F::Request},
      {"/api/agents/install", F::Request},  // an install's progress as events
      {"/api/tmux/send", F::Request},       // waits for the agent to take the prompt
      {"/api/chat/push", F::Request},       // these four wait for a browser's answer
      {"/api/chat/ping-client", F::Request},
      {"/api/chat/exec-js", F::Request},
      {"/api/chat/code-open", F::Request},
  };
  return table;
}

}  // namespace

HeldConnectionLimits heldConnectionLimitsFor(size_t maxConnections) {
  HeldConnectionLimits l;
  l.ceiling = std::clamp<size_t>(maxConnections / 4, 8, kMostHeld);
  l.masterReserve = std::max<size_t>(1, l.ceiling / 4);
  l.perToken = std::max<size_t>(1, l.ceiling / 4);
  return l;
}

void setHeldConnectionLimits(const HeldConnectionLimits& limits) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.limits = limits;
}

HeldConnectionLimits heldConnectionLimits() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.limits;
}

size_t heldConnectionsOpen() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.open;
}

namespace {
// Requests without a valid token share one holder: their routes refuse them at once, or (a
// terminal socket) once its first message is late.
std::string holderOf(const std::string& token, bool master) {
  return !master && !token.empty() && verifyToken(token) ? token : std::string();
}
}  // namespace

HeldPlace takeHeldPlace(const std::string& token, HeldRefusal* why) {
  const bool master = isMaster(token);
  std::string holder = holderOf(token, master);
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  const HeldConnectionLimits& l = p.limits;
  HeldRefusal refused = HeldRefusal::None;
  if (p.open >= l.ceiling) {
    refused = HeldRefusal::Full;
  } else if (!master) {
    auto it = p.byToken.find(holder);
    if (it != p.byToken.end() && it->second >= l.perToken) {
      refused = HeldRefusal::TokenShare;
    } else if (p.openByOthers + l.masterReserve >= l.ceiling) {
      refused = HeldRefusal::Full;
    }
  }
  if (why != nullptr) *why = refused;
  if (refused != HeldRefusal::None) {
    logRefusal(p, refused);
    return nullptr;
  }
  ++p.open;
  if (!master) {
    ++p.openByOthers;
    ++p.byToken[holder];
  }
  auto place = std::make_shared<Place>();
  place->master = master;
  place->holder = std::move(holder);
  return place;
}

bool holdConnection(ResponseWriter& w, Request& r, const std::string& token) {
  if (r.context.contains(kPlaceContextKey)) return true;
  HeldRefusal why = HeldRefusal::None;
  HeldPlace place = takeHeldPlace(token, &why);
  if (place) {
    r.context[kPlaceContextKey] = std::move(place);
    return true;
  }
  // The refused client's connection goes too: it would otherwise stay open, idle.
  w.header().set("Connection", "close");
  if (why == HeldRefusal::TokenShare) {
    httpErr(w, 429, "too many open connections for this token");
  } else {
    httpErr(w, 503, "too many open connections");
  }
  return false;
}

bool moveHeldPlace(Request& r, const std::string& token) {
  auto it = r.context.find(kPlaceContextKey);
  if (it != r.context.end()) {
    auto* held = std::any_cast<HeldPlace>(&it->second);
    auto* place = held != nullptr ? static_cast<Place*>(held->get()) : nullptr;
    const bool master = isMaster(token);
    if (place != nullptr && place->master == master && (master || place->holder == holderOf(token, master))) {
      return true;
    }
  }
  HeldPlace moved = takeHeldPlace(token);
  if (!moved) {
    r.context.erase(kPlaceContextKey);
    return false;
  }
  r.context[kPlaceContextKey] = std::move(moved);
  return true;
}

bool heldRequest(const HeldRoute& route, const Request& r) { return !route.socketsOnly || isUpgradeRequest(r); }

const std::vector<HeldRoute>& heldConnectionRoutes() { return routes(); }

const HeldRoute* heldConnectionRoute(const std::string& pattern) {
  for (const auto& route : routes()) {
    if (route.pattern == pattern) return &route;
  }
  return nullptr;
}

std::string heldConnectionToken(HeldTokenFrom from, const Request& r) {
  return from == HeldTokenFrom::Query ? r.query("token") : requestToken(r);
}

}  // namespace zanu
