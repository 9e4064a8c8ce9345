#pragma once
// In-process publish/subscribe, used for notifications when Redis is off.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zanu {

// A bounded queue of one subscriber's messages.
class MessageQueue {
 public:
  explicit MessageQueue(size_t capacity) : capacity_(capacity) {}
  // False (and the message dropped) when the queue is full.
  bool tryPush(std::string message);
  std::optional<std::string> tryPop();
  // Waits up to `wait` for a message.
  std::optional<std::string> popFor(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t capacity_;
};

class PubSub {
 public:
  std::shared_ptr<MessageQueue> Subscribe(const std::string& channel, size_t capacity = 64);
  void Unsubscribe(const std::string& channel, const std::shared_ptr<MessageQueue>& queue);
  // Offers the message to every queue of the channel without waiting; a full queue misses it.
  void Publish(const std::string& channel, const std::string& message);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<MessageQueue>>> subs_;
};

PubSub& pubsub();

}  // namespace zanu
