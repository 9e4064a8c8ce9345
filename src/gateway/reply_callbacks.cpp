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

struct ReplyCallbackRegistry {
  std::mutex mu;
  std::map<std::string, std::deque<std::string>, std::less<>> byReceiver;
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
    r.byReceiver[receiver].push_back(callback);
  }
  logf("[reply-callback] registered pane={} callback_to={}", shortPaneID(receiver),
       shortPaneID(callback));
}

std::vector<std::string> replyCallbackPanes(std::string_view receiverPane) {
  std::string receiver = normPaneID(receiverPane);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byReceiver.find(receiver);
  if (it == r.byReceiver.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool removeOneCallbackEntry(std::string_view receiverPane, std::string_view callbackPane) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byReceiver.find(receiverPane);
  if (it == r.byReceiver.end()) return false;
  auto& list = it->second;
  auto entry = std::find(list.begin(), list.end(), callbackPane);
  if (entry == list.end()) return false;
  list.erase(entry);
  if (list.empty()) r.byReceiver.erase(it);
  return true;
}

std::optional<std::string> takeReplyCallback(std::string_view receiverPane) {
  std::string receiver = normPaneID(receiverPane);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byReceiver.find(receiver);
  if (it == r.byReceiver.end() || it->second.empty()) return std::nullopt;
  std::string callback = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) r.byReceiver.erase(it);
  return callback;
}

}  // namespace zanu
