#include "gateway/reply_callbacks.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

using CallbackClock = std::chrono::steady_clock;

struct Registration {
  std::string callback;
  CallbackClock::time_point at;
};

// Registrations wait for a turn of the receiver that may never come (a pane deleted, an agent
// that never reaches the gateway): the registry keeps the recent ones only, by count and age.
struct ReplyCallbackRegistry {
  std::mutex mu;
  std::map<std::string, std::deque<Registration>, std::less<>> byReceiver;
  size_t total = 0;
  ReplyCallbackBounds bounds;

  void eraseFront(std::map<std::string, std::deque<Registration>, std::less<>>::iterator it) {
    it->second.pop_front();
    --total;
    if (it->second.empty()) byReceiver.erase(it);
  }
  // Registrations older than the age bound go; each list is in registration order.
  void sweep(CallbackClock::time_point now) {
    for (auto it = byReceiver.begin(); it != byReceiver.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front().at > bounds.maxAge) {
        list.pop_front();
        --total;
      }
      it = list.empty() ? byReceiver.erase(it) : std::next(it);
    }
  }
  // The oldest registration of all, when the registry is full.
  void dropOldest() {
    auto oldest = byReceiver.end();
    for (auto it = byReceiver.begin(); it != byReceiver.end(); ++it) {
      if (oldest == byReceiver.end() || it->second.front().at < oldest->second.front().at) oldest = it;
    }
    if (oldest == byReceiver.end()) return;
    logf("[reply-callback] dropped pane={} callback_to={}: {} registrations wait", shortPaneID(oldest->first),
         shortPaneID(oldest->second.front().callback), total);
    eraseFront(oldest);
  }
};

ReplyCallbackRegistry& registry() {
  static auto* r = new ReplyCallbackRegistry;  // never destroyed: used from detached tasks
  return *r;
}

}  // namespace

void registerReplyCallback(std::string_view receiverPane, std::string_view callbackPane) {
  std::string receiver = normPaneID(receiverPane);
  std::string callback = normPaneID(callbackPane);
  if (receiver.empty() || callback.empty() || receiver == callback) return;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    const auto now = CallbackClock::now();
    r.sweep(now);
    auto& list = r.byReceiver[receiver];
    if (list.size() >= r.bounds.perReceiver) {
      logf("[reply-callback] dropped pane={} callback_to={}: {} registrations wait for it", shortPaneID(receiver),
           shortPaneID(list.front().callback), list.size());
      list.pop_front();
      --r.total;
    }
    list.push_back({callback, now});
    ++r.total;
    while (r.total > r.bounds.total) r.dropOldest();
  }
  logf("[reply-callback] registered pane={} callback_to={}", shortPaneID(receiver),
       shortPaneID(callback));
}

std::vector<std::string> replyCallbackPanes(std::string_view receiverPane) {
  std::string receiver = normPaneID(receiverPane);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sweep(CallbackClock::now());
  auto it = r.byReceiver.find(receiver);
  if (it == r.byReceiver.end()) return {};
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const auto& reg : it->second) out.push_back(reg.callback);
  return out;
}

bool removeOneCallbackEntry(std::string_view receiverPane, std::string_view callbackPane) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byReceiver.find(receiverPane);
  if (it == r.byReceiver.end()) return false;
  auto& list = it->second;
  auto entry = std::find_if(list.begin(), list.end(), [&](const Registration& reg) { return reg.callback == callbackPane; });
  if (entry == list.end()) return false;
  list.erase(entry);
  --r.total;
  if (list.empty()) r.byReceiver.erase(it);
  return true;
}

std::optional<std::string> takeReplyCallback(std::string_view receiverPane) {
  std::string receiver = normPaneID(receiverPane);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byReceiver.find(receiver);
  if (it == r.byReceiver.end() || it->second.empty()) return std::nullopt;
  std::string callback = std::move(it->second.front().callback);
  r.eraseFront(it);
  return callback;
}

size_t replyCallbacksWaiting() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.total;
}

ReplyCallbackBounds replyCallbackBounds() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.bounds;
}

void setReplyCallbackBounds(const ReplyCallbackBounds& bounds) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.bounds = bounds;
  r.sweep(CallbackClock::now());
  while (r.total > r.bounds.total) r.dropOldest();
}

}  // namespace zanu
