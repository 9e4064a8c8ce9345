#pragma once
// What a built-in agent's model request carries (the messages sent, the cache markers, the
// model) and the client that sends it to the system's own gateway with retries.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lite_config.h"
#include "agent/zanu_conversation.h"
#include "agent/zanu_events.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu {

inline constexpr std::string_view kZanuSummaryPrefix =
    "[以下是更早对话的压缩摘要,用于保持上下文连续;最近的原始对话紧随其后。]\n\n";

// The cancellable context of one turn: cancel() ends waits at once and aborts a transfer.
class ZanuContext {
 public:
  ZanuContext() = default;
  // Ends by itself once the time limit has passed.
  explicit ZanuContext(std::chrono::steady_clock::duration limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}
  // Ends when `ended` says so (a caller that went away), besides cancel().
  explicit ZanuContext(std::function<bool()> ended) : ended_(std::move(ended)) {}
  // Made from a caller's context: ends with it, or once the limit has passed. The parent must
  // outlive it.
  ZanuContext(const ZanuContext& parent, std::chrono::steady_clock::duration limit)
      : deadline_(std::chrono::steady_clock::now() + limit), ended_([&parent] { return parent.cancelled(); }) {}
  void cancel();
  bool cancelled() const;
  // Waits up to d; true when the time ran out, false when the context ended first.
  bool sleepFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<bool()> ended_;  // looked at, not waited on: waits wake to look again
};
using ZanuContextPtr = std::shared_ptr<ZanuContext>;
inline constexpr std::string_view kZanuContextCanceled = "context canceled";

// "http://127.0.0.1:" and the port this server listens on (PORT, else 8008).
std::string zanuServerBaseURL();

bool zanuMessageContentEmpty(const Json& message);

// What a session keeps of its conversation in memory. The messages before the latest compaction
// summary are never sent again: the last 200 of them stay for the history views (the compaction
// archived the snapshot that held them all). What a model is sent takes no more than about a
// million tokens: past 4 MiB of message text in all, the oldest messages go as well. A cut is
// made only before a user's own text (or a summary), so every tool call keeps its result.
inline constexpr size_t kZanuKeptBeforeSummary = 200;
inline constexpr size_t kZanuConversationBytes = 4u << 20;
// About the bytes of the messages as written: their strings and keys, and a little per value.
size_t zanuConversationBytes(const ZanuMessages& messages);
// Drops the oldest messages past the bounds above; how many went.
size_t zanuTrimConversation(ZanuMessages& messages);
// The same for a session's conversation, with a log line when messages went.
void keepConversationBound(ZanuMessages& messages, std::string_view agent);
// The messages sent: from the latest compaction summary on, empty ones left out, annotations
// stripped, the cache marker on the last block.
Json zanuRequestMessages(const ZanuMessages& messages);
// The written form of each message sent before the last one, kept with the message it was
// written from: the rounds of a turn resend the whole conversation, and only the messages that
// are new or changed since the last request need writing again.
class ZanuRequestEncodeCache {
 public:
  // Room for a conversation of n messages; entries past it are dropped.
  void resize(size_t n) { entries_.resize(n); }
  // toJSON of the message at position `at` as sent when it is not the last one. The reference
  // holds until the next resize.
  const std::string& encoded(size_t at, const Json& message);
  // How many messages were written rather than taken from the cache (tests).
  size_t written() const { return written_; }
  // Whether it holds anything: it serves the rounds of one turn and is let go when the turn ends.
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    bool valid = false;
    Json message;
    std::string text;
  };
  std::vector<Entry> entries_;
  size_t written_ = 0;
};

// toJSON of the body with its "messages" member (a placeholder, kept at its place among the keys)
// standing for zanuRequestMessages(messages); the messages are written without being copied,
// and with a cache only those that changed since its last use.
std::string zanuEncodeRequestBody(const Json& body, const ZanuMessages& messages,
                                  ZanuRequestEncodeCache* cache = nullptr);
std::string zanuModel(std::string_view agent);
Json zanuCachedToolDefs(const liteResolved& lite);

std::chrono::nanoseconds zanuRetryDelay(int attempt, std::string_view retryAfter);
bool zanuSleepBackoff(const ZanuContext& ctx, int attempt, std::string_view retryAfter);

struct ZanuGatewayResult {
  Json reply;  // {"content": [...], "stop_reason": "..."} or the whole JSON reply
  bool streamed = false;
};
// Sets "stream": true in the body and posts it; retries as the gateway's answers allow.
Result<ZanuGatewayResult> zanuCallGateway(const ZanuContext& ctx, std::string_view agent,
                                          std::string_view conversationID, std::string_view auxKind,
                                          Json& body, const ZanuEmit& emit);
// The same with the body already encoded ("stream": true included).
Result<ZanuGatewayResult> zanuCallGatewayEncoded(const ZanuContext& ctx, std::string_view agent,
                                                 std::string_view conversationID, std::string_view auxKind,
                                                 std::string encoded, const ZanuEmit& emit);

}  // namespace zanu
