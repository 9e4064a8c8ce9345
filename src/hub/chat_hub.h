#pragma once
// The browser event hub: the connected browser clients grouped by master agent id, the push
// operations the rest of the system uses, active-channel subscriptions, code-editor bridges
// and the reply waiters of the request-and-answer routes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "hub/chat_client.h"
#include "net/http.h"

namespace zanu {

struct RuntimeEventContext;

// The routes whose rights a client of the channel needs to speak for them.
inline const std::string kChatPushRoute = "/api/chat/push";
inline const std::string kChatPingRoute = "/api/chat/ping-client";
inline const std::string kChatExecJSRoute = "/api/chat/exec-js";
inline const std::string kChatCodeOpenRoute = "/api/chat/code-open";
inline const std::string kChatWebhookRoute = "/api/chat/webhook";

// Trimmed; blank gives ""; else normPaneID with the first ":main.0" removed.
std::string normalizeChatAgentValue(std::string_view value);
// The first non-blank of the query parameters "master_agent_id", "agent_id", "pane", normalised.
std::string normalizeChatAgentID(const Request& r);
// "win", "darwin", "linux" or "".
std::string normalizeChatClientPlatform(std::string_view value);
bool isElectronUserAgent(std::string_view value);
// An id from a browser or caller for a log line: as it is when plain, quoted when it holds
// blanks, quotes or control characters (so a line cannot be forged).
std::string logID(std::string_view id);
// prefix + the current time in nanoseconds in base 36; strictly increasing within the process,
// so two requests in the same nanosecond never share an id.
std::string newChatTimeID(std::string_view prefix);

// A one-slot channel: holds one reply; its owner can close it.
class ChatReplySlot {
 public:
  // Never blocks: false when the slot is full or closed.
  bool put(ChatEvent e);
  void close();
  enum class Got { Reply, Closed, TimedOut };
  Got receive(ChatEvent& out, std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ChatEvent> value_;
  bool closed_ = false;
};
using ChatWaiter = std::shared_ptr<ChatReplySlot>;

class chatHub {
 public:
  // "register": the duplicate rule decides whether the newcomer enters.
  bool registerClient(const std::shared_ptr<chatClient>& c);
  // Client ids refused lately whose retry within the refusal window will win: those of the
  // last window only, and never more than kRefusalsKept.
  static constexpr size_t kRefusalsKept = 1024;
  size_t refusalsKept() const;
  void unregister(const std::shared_ptr<chatClient>& c);

  void broadcast(std::string_view master, std::string_view type, const Json& data);
  void broadcastAll(std::string_view type, const Json& data);
  void broadcastExcept(std::string_view master, std::string_view type, const Json& data,
                       const chatClient* excluded);
  void broadcastElectron(std::string_view master, std::string_view type, const Json& data);
  // The frame to one client or bridge for a route: only a connection whose token holds the
  // route's rights (routePattern, as a POST) is ever found, so a client id taken by a lesser
  // token gets nothing.
  bool sendToClient(std::string_view clientID, std::string_view type, const Json& data,
                    const std::string& routePattern);
  void publishAgent(std::string_view agent, std::string_view type, const Json& data);
  // The same with the runtime-event context of the agent's pane looked up by the caller.
  void publishAgent(std::string_view agent, std::string_view type, const Json& data,
                    const RuntimeEventContext& ctx);
  // The same, taking the data over (the runtime event keeps it without a copy).
  void publishAgent(std::string_view agent, std::string_view type, Json&& data, const RuntimeEventContext& ctx);
  void broadcastPollData(std::string_view id);
  // Whether a browser client is connected for the master.
  bool hasClients(std::string_view master);
  // Queues to this very connection (answers of the read task).
  bool sendTo(chatClient& c, std::string_view type, const Json& data);

  // A connection's own entry: its active channel and reported fields. Subscriptions are kept
  // per slot (master agent id and client id), so the same client id under another master
  // never changes this one.
  void registerClientAgent(chatClient& c, std::string_view agent);
  void updateClientMetadata(chatClient& c, std::string_view platform, std::string_view userAgent);
  void updateClientDeviceInfo(chatClient& c, std::string_view publicIp, std::string_view ipRegion,
                              std::string_view systemLanguage, std::string_view deviceId);
  // The same for the connection a client id finds (server-side callers and tests).
  void registerClientAgent(std::string_view clientID, std::string_view agent);
  void updateClientMetadata(std::string_view clientID, std::string_view platform,
                            std::string_view userAgent);
  void updateClientDeviceInfo(std::string_view clientID, std::string_view publicIp,
                              std::string_view ipRegion, std::string_view systemLanguage,
                              std::string_view deviceId);

  // Code-editor bridges. A client needs the rights of "/api/chat/code-open" to hold an alias;
  // an alias held by another open connection passes only to a connection with the same client
  // id that may take it over (the same window reconnecting). False when refused.
  bool registerBridge(const std::string& alias, const std::shared_ptr<chatClient>& c);
  // Removal only when the alias still points to c.
  void unregisterBridge(const std::string& alias, const chatClient* c);

  // Asks one client a question for a route: finds the client by id (a connection holding the
  // route's rights first), registers the reply waiter of requestID bound to that connection
  // (replacing an earlier waiter of the id, which is left open) and queues the frame. Null, and
  // no waiter, when the frame was not queued.
  ChatWaiter askClient(const std::string& requestID, std::string_view clientID, std::string_view type,
                       const Json& data, const std::string& routePattern);
  // Hands a reply to its waiter, only when `from` is the connection that was asked and still
  // holds the route's rights; false otherwise (the waiter stays).
  bool resolveWaiter(const std::string& id, std::string_view type, const Json& data, const chatClient& from);
  void cancelWaiter(const std::string& id);

  std::vector<Json> stats() const;

  // Tests: forget every client, waiter, subscription, bridge and refusal.
  void resetForTests();

 private:
  // The connection with that client id under any master agent id, else the bridge of that
  // alias. With a route, only a candidate holding the route's rights is found.
  std::shared_ptr<chatClient> findLocked(std::string_view clientID, const std::string* route = nullptr) const;
  // The connection registered in that slot, if any.
  std::shared_ptr<chatClient> slotLocked(const std::string& master, const std::string& clientID) const;
  void subscribeLocked(chatClient& c, const std::string& agent);
  // Changes the fields of the client found by the trimmed id, under the write lock.
  void withClient(std::string_view clientID, const std::function<void(chatClient&)>& change);
  void queueToMaster(std::string_view master, std::string_view type, const ChatFrame& frame,
                     const chatClient* excluded);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<chatClient>, std::less<>>, std::less<>> clients_;
  struct PendingWaiter {
    ChatWaiter slot;
    std::weak_ptr<chatClient> asked;
    std::string route;  // whose rights the answer needs
  };
  std::map<std::string, PendingWaiter, std::less<>> waiters_;
  // agent -> the slots (master agent id, client id) watching it
  using Slot = std::pair<std::string, std::string>;
  std::map<std::string, std::set<Slot>, std::less<>> subscribers_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> rejectedAt_;
  std::map<std::string, std::shared_ptr<chatClient>, std::less<>> bridges_;
};

// The one process-wide hub.
chatHub& theChatHub();

}  // namespace zanu
