#include "core/pubsub.h"

#include <algorithm>

namespace zanu {

bool MessageQueue::tryPush(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> MessageQueue::popFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return !items_.empty(); })) return std::nullopt;
  std::string m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<std::string> MessageQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::shared_ptr<MessageQueue> PubSub::Subscribe(const std::string& channel, size_t capacity) {
  auto q = std::make_shared<MessageQueue>(capacity);
  std::unique_lock lock(mu_);
  subs_[channel].push_back(q);
  return q;
}

void PubSub::Unsubscribe(const std::string& channel, const std::shared_ptr<MessageQueue>& queue) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(channel);
  if (it == subs_.end()) return;
  std::erase(it->second, queue);
  if (it->second.empty()) subs_.erase(it);
}

void PubSub::Publish(const std::string& channel, const std::string& message) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(channel);
  if (it == subs_.end()) return;
  for (const auto& q : it->second) q->tryPush(message);
}

PubSub& pubsub() {
  static PubSub p;
  return p;
}

}  // namespace zanu
