#pragma once
// One browser connection of the event hub: its bounded frame queue, its activity clock and
// its one-time close.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "base/json.h"
#include "base/timeutil.h"
#include "net/websocket.h"

namespace zanu {

inline constexpr size_t kChatQueueFrames = 64;

// The waits of the hub and its connections; tests set them short.
struct ChatTimings {
  std::chrono::milliseconds staleAfter{30000};    // a holder idle this long loses its slot
  std::chrono::milliseconds rejectWindow{30000};  // a refused client id retrying within it wins
  std::chrono::milliseconds readWait{35000};      // without a message or pong the read ends
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds writeWait{10000};
  std::chrono::milliseconds closeWait{2000};      // for the close frame of closeWithReason
};
ChatTimings chatTimings();
void setChatTimings(const ChatTimings& t);

// The frame of every message in both directions. A null `data` is left out.
struct ChatEvent {
  std::string type;
  Json data;
};
std::string encodeChatEvent(const ChatEvent& e);
// A JSON object whose "type" is a string; nullopt otherwise (an empty type is the caller's).
std::optional<ChatEvent> parseChatEvent(std::string_view text);

// Encoded once per push; every recipient queues the same bytes.
using ChatFrame = std::shared_ptr<const std::string>;

// A bounded queue of frames. Putting and closing exclude each other; a full or closed queue
// refuses the frame.
class ChatFrameQueue {
 public:
  explicit ChatFrameQueue(size_t capacity) : capacity_(capacity) {}
  bool put(ChatFrame frame);
  enum class Took { Frame, Closed, TimedOut };
  // Waits until a frame is there (given even after close), the queue is closed and empty, or
  // `until` has passed.
  Took take(ChatFrame& out, std::chrono::steady_clock::time_point until);
  void close();
  size_t size() const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChatFrame> frames_;
  size_t capacity_;
  bool closed_ = false;
};

class chatClient {
 public:
  // conn may be null (a client that is never written to).
  chatClient(std::shared_ptr<WebSocket> conn, std::string agentID, std::string clientID);

  const std::shared_ptr<WebSocket> conn;
  ChatFrameQueue send{kChatQueueFrames};
  const std::string agentID;
  const std::string clientID;
  // Changeable after registration: written under the hub's write lock, read under its read lock.
  std::string activeAgent;
  bool electron = false;
  std::string platform;
  std::string userAgent;
  TimePoint connectedAt;
  std::string remoteAddr;
  std::string publicIp;
  std::string ipRegion;
  std::string systemLanguage;
  std::string deviceId;
  // The permissions of the token the connection was opened with; set before registration.
  std::vector<std::string> perms;
  // Who opened it: a fingerprint of its token (never the token itself) and whether that was
  // the master token. Set before registration.
  std::string tokenID;
  bool masterToken = false;
  // The pane that token is held to (core/pane_reach), when it is: the connection watches no other.
  std::optional<std::string> heldPane;

  // Whether the connection's token admits the route of that pattern (as a POST): a client
  // speaks for a route (answers its questions, serves as its bridge, relays its frames) only
  // with that route's rights.
  bool mayUse(const std::string& routePattern) const;
  // Whether this connection may take a slot or alias from holder: a client id belongs to the
  // token that holds it, so only the same token or the master's takes it over.
  bool mayTakeOver(const chatClient& holder) const;

  void markActive();
  // Since the last activity, else since the connection was accepted.
  std::chrono::nanoseconds idleFor() const;
  // Closes the queue and the connection; with a reason, a close frame goes first. Only the
  // first of the two acts.
  void close();
  void closeWithReason(int code, std::string_view reason);

 private:
  std::once_flag closeOnce_;
  std::chrono::steady_clock::time_point connectedSteady_;
  mutable std::mutex activityMu_;
  std::optional<std::chrono::steady_clock::time_point> lastActivityAt_;
};

}  // namespace zanu
