#include "hub/chat_client.h"

#include "base/guarded.h"
#include "base/log.h"
#include "core/permissions.h"

namespace zanu {

namespace {
Guarded<ChatTimings> g_timings;
}  // namespace

ChatTimings chatTimings() { return g_timings.get(); }

void setChatTimings(const ChatTimings& t) { g_timings.set(t); }

std::string encodeChatEvent(const ChatEvent& e) {
  Json obj = Json::object();
  obj["type"] = e.type;
  if (!e.data.is_null()) obj["data"] = e.data;
  return toJSON(obj);
}

std::optional<ChatEvent> parseChatEvent(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto type = v->find("type");
  if (type == v->end() || !type->is_string()) return std::nullopt;
  ChatEvent e;
  e.type = type->get<std::string>();
  if (auto data = v->find("data"); data != v->end()) e.data = std::move(*data);
  return e;
}

bool ChatFrameQueue::put(ChatFrame frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
  return true;
}

ChatFrameQueue::Took ChatFrameQueue::take(ChatFrame& out, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, until, [&] { return !frames_.empty() || closed_; })) return Took::TimedOut;
  if (frames_.empty()) return Took::Closed;
  out = std::move(frames_.front());
  frames_.pop_front();
  return Took::Frame;
}

void ChatFrameQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t ChatFrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

bool ChatFrameQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool chatClient::mayUse(const std::string& routePattern) const {
  return permsAllow(perms, routePermission(routePattern), "POST");
}

bool chatClient::mayTakeOver(const chatClient& holder) const {
  return masterToken || tokenID == holder.tokenID;
}

chatClient::chatClient(std::shared_ptr<WebSocket> c, std::string agent, std::string client)
    : conn(std::move(c)),
      agentID(std::move(agent)),
      clientID(std::move(client)),
      connectedAt(nowTime()),
      connectedSteady_(std::chrono::steady_clock::now()) {}

void chatClient::markActive() {
  std::lock_guard lock(activityMu_);
  lastActivityAt_ = std::chrono::steady_clock::now();
}

std::chrono::nanoseconds chatClient::idleFor() const {
  std::lock_guard lock(activityMu_);
  return std::chrono::steady_clock::now() - lastActivityAt_.value_or(connectedSteady_);
}

void chatClient::close() {
  std::call_once(closeOnce_, [this] {
    if (conn) conn->drop();
    send.close();
  });
}

void chatClient::closeWithReason(int code, std::string_view reason) {
  std::call_once(closeOnce_, [&] {
    if (conn) {
      conn->close(code, reason, chatTimings().closeWait);
      conn->drop();
    }
    send.close();
  });
}

}  // namespace zanu
