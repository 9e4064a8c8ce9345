#include "hub/chat_hub.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/permissions.h"
#include "hub/poll_source.h"
#include "hub/runtime_events.h"

namespace zanu {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Streamed every second or several times per reply: not logged by the push operations.
bool isUnloggedType(std::string_view type) {
  return type == "system_resources" || type == "ai_chunk" || type == "status_change" ||
         type == "thinking_chunk";
}

ChatFrame encodeFrame(std::string_view type, const Json& data) {
  return std::make_shared<const std::string>(encodeChatEvent({std::string(type), data}));
}

std::string idleText(std::chrono::nanoseconds idle) {
  return formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(idle));
}

}  // namespace

std::string logID(std::string_view id) {
  for (unsigned char c : id) {
    if (c <= ' ' || c == 0x7f || c == '"') return quoteQ(id);
  }
  return std::string(id);
}

std::string normalizeChatAgentValue(std::string_view value) {
  std::string v = trimSpace(value);
  if (v.empty()) return "";
  return shortPaneID(normPaneID(v));
}

std::string normalizeChatAgentID(const Request& r) {
  for (const char* key : {"master_agent_id", "agent_id", "pane"}) {
    std::string v = trimSpace(r.query(key));
    if (!v.empty()) return normalizeChatAgentValue(v);
  }
  return "";
}

std::string normalizeChatClientPlatform(std::string_view value) {
  std::string v = toLowerASCII(trimSpace(value));
  if (v == "mac" || v == "osx" || v == "macos" || v == "darwin") return "darwin";
  if (v == "win" || v == "windows") return "win";
  if (v == "linux") return "linux";
  return "";
}

bool isElectronUserAgent(std::string_view value) {
  return !value.empty() && toLowerASCII(value).find("electron") != std::string::npos;
}

std::string newChatTimeID(std::string_view prefix) {
  static std::atomic<int64_t> last{0};
  int64_t now = unixNanos(nowTime());
  int64_t prev = last.load();
  int64_t next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::string(prefix) + formatBase36(static_cast<uint64_t>(next));
}

bool ChatReplySlot::put(ChatEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || value_) return false;
    value_ = std::move(e);
  }
  cv_.notify_all();
  return true;
}

void ChatReplySlot::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

ChatReplySlot::Got ChatReplySlot::receive(ChatEvent& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return value_.has_value() || closed_; })) return Got::TimedOut;
  if (!value_) return Got::Closed;
  out = std::move(*value_);
  value_.reset();
  return Got::Reply;
}

bool chatHub::registerClient(const std::shared_ptr<chatClient>& c) {
  c->markActive();
  const ChatTimings t = chatTimings();
  std::shared_ptr<chatClient> holder;
  size_t count = 0;
  {
    std::unique_lock lock(mu_);
    if (auto m = clients_.find(c->agentID); m != clients_.end()) {
      if (auto it = m->second.find(c->clientID); it != m->second.end() && it->second != c) {
        holder = it->second;
      }
    }
    if (holder && !c->mayTakeOver(*holder)) {
      // The slot belongs to the holder's token: a lesser one is refused however often it
      // retries, and leaves no refusal record that would let the next attempt through.
      lock.unlock();
      logf("[chat-ws] reject (slot owned by another token) master_agent_id={} client_id={}",
           logID(c->agentID), logID(c->clientID));
      return false;
    }
    if (holder) {
      auto idle = holder->idleFor();
      bool live = idle < t.staleAfter && holder->send.size() < kChatQueueFrames;
      if (live) {
        auto now = SteadyClock::now();
        auto rejected = rejectedAt_.find(c->clientID);
        if (rejected == rejectedAt_.end() || now - rejected->second > t.rejectWindow) {
          // A refused client that never retries leaves nothing behind past the window.
          std::erase_if(rejectedAt_, [&](const auto& e) { return now - e.second > t.rejectWindow; });
          if (rejectedAt_.size() >= kRefusalsKept && !rejectedAt_.contains(c->clientID)) rejectedAt_.clear();
          rejectedAt_[c->clientID] = now;
          lock.unlock();
          logf("[chat-ws] reject (slot held) master_agent_id={} client_id={} existing_idle={}",
               logID(c->agentID), logID(c->clientID), idleText(idle));
          return false;
        }
        logf("[chat-ws] supersede (persistent reconnect) master_agent_id={} client_id={} holder_idle={}",
             logID(c->agentID), logID(c->clientID), idleText(idle));
      }
    }
    if (auto rejected = rejectedAt_.find(c->clientID); rejected != rejectedAt_.end()) {
      rejectedAt_.erase(rejected);
    }
    auto& inner = clients_[c->agentID];
    inner[c->clientID] = c;
    count = inner.size();
  }
  if (holder) {
    holder->closeWithReason(4409, "superseded (existing stale)");
    logf("[chat-ws] supersede master_agent_id={} client_id={}", logID(c->agentID), logID(c->clientID));
  }
  logf("[chat-ws] connect master_agent_id={} client_id={} clients={}", logID(c->agentID),
       logID(c->clientID), count);
  return true;
}

void chatHub::unregister(const std::shared_ptr<chatClient>& c) {
  {
    std::unique_lock lock(mu_);
    if (auto m = clients_.find(c->agentID); m != clients_.end()) {
      if (auto it = m->second.find(c->clientID); it != m->second.end() && it->second == c) {
        m->second.erase(it);
      }
      if (m->second.empty()) clients_.erase(m);
    }
    const Slot slot{c->agentID, c->clientID};
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      it->second.erase(slot);
      it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
    }
    std::erase_if(bridges_, [&](const auto& kv) { return kv.second == c; });
  }
  c->close();
  logf("[chat-ws] disconnect master_agent_id={} client_id={}", logID(c->agentID), logID(c->clientID));
}

void chatHub::queueToMaster(std::string_view master, std::string_view type, const ChatFrame& frame,
                            const chatClient* excluded) {
  std::shared_lock lock(mu_);
  auto m = clients_.find(master);
  size_t count = m == clients_.end() ? 0 : m->second.size();
  if (!isUnloggedType(type)) {
    logf("[chat-ws] broadcast master_agent_id={} type={} clients={}", logID(master), logID(type), count);
  }
  if (m == clients_.end()) return;
  for (const auto& [id, c] : m->second) {
    if (c.get() != excluded) c->send.put(frame);
  }
}

void chatHub::broadcastExcept(std::string_view master, std::string_view type, const Json& data,
                              const chatClient* excluded) {
  queueToMaster(master, type, encodeFrame(type, data), excluded);
}

void chatHub::broadcast(std::string_view master, std::string_view type, const Json& data) {
  appendRuntimeEvent(master, type, data);
  broadcastExcept(master, type, data, nullptr);
}

void chatHub::broadcastAll(std::string_view type, const Json& data) {
  std::vector<std::string> masters;
  {
    std::shared_lock lock(mu_);
    for (const auto& [master, inner] : clients_) masters.push_back(master);
  }
  ChatFrame frame = encodeFrame(type, data);
  for (const auto& master : masters) queueToMaster(master, type, frame, nullptr);
}

void chatHub::broadcastElectron(std::string_view master, std::string_view type, const Json& data) {
  ChatFrame frame = encodeFrame(type, data);
  std::shared_lock lock(mu_);
  auto m = clients_.find(master);
  if (m == clients_.end()) return;
  for (const auto& [id, c] : m->second) {
    if (c->electron) c->send.put(frame);
  }
}

std::shared_ptr<chatClient> chatHub::findLocked(std::string_view clientID, const std::string* route) const {
  // Client ids are the browsers' own choice: what a route sends reaches only a connection
  // whose token holds the route's rights, never one that merely took the same id (or an
  // alias's name), under this master or another.
  auto pick = [&](const std::shared_ptr<chatClient>& c) { return !route || c->mayUse(*route); };
  for (const auto& [master, inner] : clients_) {
    if (auto it = inner.find(clientID); it != inner.end() && pick(it->second)) return it->second;
  }
  if (auto it = bridges_.find(clientID); it != bridges_.end() && pick(it->second)) return it->second;
  return nullptr;
}

std::shared_ptr<chatClient> chatHub::slotLocked(const std::string& master, const std::string& clientID) const {
  auto m = clients_.find(master);
  if (m == clients_.end()) return nullptr;
  auto it = m->second.find(clientID);
  return it == m->second.end() ? nullptr : it->second;
}

bool chatHub::sendToClient(std::string_view clientID, std::string_view type, const Json& data,
                           const std::string& routePattern) {
  ChatFrame frame = encodeFrame(type, data);
  std::shared_lock lock(mu_);
  auto c = findLocked(clientID, &routePattern);
  return c && c->send.put(std::move(frame));
}

bool chatHub::sendTo(chatClient& c, std::string_view type, const Json& data) {
  return c.send.put(encodeFrame(type, data));
}

void chatHub::publishAgent(std::string_view agentIn, std::string_view type, const Json& data) {
  std::string agent = normalizeChatAgentValue(agentIn);
  if (agent.empty()) return;
  publishAgent(agent, type, data, lookupRuntimeEventContext(runtimeSessionID(agent)));
}

void chatHub::publishAgent(std::string_view agentIn, std::string_view type, const Json& data,
                           const RuntimeEventContext& ctx) {
  publishAgent(agentIn, type, Json(data), ctx);
}

void chatHub::publishAgent(std::string_view agentIn, std::string_view type, Json&& data,
                           const RuntimeEventContext& ctx) {
  std::string agent = normalizeChatAgentValue(agentIn);
  if (agent.empty()) return;
  // Recipients are found under the read lock and queued after it is released; a closed
  // queue (a client superseded meanwhile) refuses the frame.
  std::vector<std::shared_ptr<chatClient>> recipients;
  size_t subscribed = 0;
  {
    std::shared_lock lock(mu_);
    if (auto it = subscribers_.find(agent); it != subscribers_.end()) {
      subscribed = it->second.size();
      recipients.reserve(subscribed);
      for (const auto& [master, id] : it->second) {
        if (auto c = slotLocked(master, id)) recipients.push_back(std::move(c));
      }
    }
  }
  // A frame nobody gets is not encoded; the runtime event takes the data over after that.
  ChatFrame frame;
  if (!recipients.empty()) frame = encodeFrame(type, data);
  recordRuntimeEvent(agent, type, std::move(data), ctx);
  if (!isUnloggedType(type)) {
    logf("[chat-ws] publish agent_id={} type={} clients={}", logID(agent), logID(type), subscribed);
  }
  for (const auto& c : recipients) c->send.put(frame);
}

bool chatHub::hasClients(std::string_view master) {
  std::shared_lock lock(mu_);
  auto it = clients_.find(master);
  return it != clients_.end() && !it->second.empty();
}

void chatHub::broadcastPollData(std::string_view id) {
  Json data = pollDataFor(id);
  appendRuntimeEvent(id, "poll_data", data);
  const ChatFrame frame = encodeFrame("poll_data", data);
  // A connection held to one pane is sent the data as that token may see it.
  std::map<std::string, ChatFrame> heldFrames;
  std::shared_lock lock(mu_);
  auto m = clients_.find(id);
  if (m == clients_.end()) return;
  for (const auto& [cid, c] : m->second) {
    if (!c->heldPane) {
      c->send.put(frame);
      continue;
    }
    auto held = heldFrames.find(*c->heldPane);
    if (held == heldFrames.end()) {
      held = heldFrames.emplace(*c->heldPane, encodeFrame("poll_data", pollDataSeenBy(data, c->heldPane))).first;
    }
    c->send.put(held->second);
  }
}

void chatHub::subscribeLocked(chatClient& c, const std::string& agent) {
  // A superseded connection no longer speaks for its slot.
  if (slotLocked(c.agentID, c.clientID).get() != &c) return;
  // One agent at a time per slot.
  const Slot slot{c.agentID, c.clientID};
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    it->second.erase(slot);
    it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
  }
  subscribers_[agent].insert(slot);
  c.activeAgent = agent;
}

void chatHub::registerClientAgent(chatClient& c, std::string_view agentIn) {
  std::string agent = normalizeChatAgentValue(agentIn);
  if (c.clientID.empty() || agent.empty()) return;
  {
    std::unique_lock lock(mu_);
    subscribeLocked(c, agent);
  }
  logf("[chat-ws] register agent client agent_id={} client_id={}", logID(agent), logID(c.clientID));
}

void chatHub::registerClientAgent(std::string_view clientIDIn, std::string_view agentIn) {
  std::string clientID = trimSpace(clientIDIn);
  std::string agent = normalizeChatAgentValue(agentIn);
  if (clientID.empty() || agent.empty()) return;
  {
    std::unique_lock lock(mu_);
    if (auto c = findLocked(clientID)) subscribeLocked(*c, agent);
  }
  logf("[chat-ws] register agent client agent_id={} client_id={}", logID(agent), logID(clientID));
}

namespace {

void applyMetadata(chatClient& c, std::string_view platform, std::string_view userAgent) {
  if (std::string p = normalizeChatClientPlatform(platform); !p.empty()) c.platform = p;
  if (std::string ua = trimSpace(userAgent); !ua.empty()) c.userAgent = ua;
  if (!userAgent.empty()) c.electron = isElectronUserAgent(userAgent);
}

void applyDeviceInfo(chatClient& c, std::string_view publicIp, std::string_view ipRegion,
                     std::string_view systemLanguage, std::string_view deviceId) {
  auto store = [](std::string& field, std::string_view v) {
    if (std::string t = trimSpace(v); !t.empty()) field = t;
  };
  store(c.publicIp, publicIp);
  store(c.ipRegion, ipRegion);
  store(c.systemLanguage, systemLanguage);
  store(c.deviceId, deviceId);
}

}  // namespace

void chatHub::updateClientMetadata(chatClient& c, std::string_view platform, std::string_view userAgent) {
  std::unique_lock lock(mu_);
  applyMetadata(c, platform, userAgent);
}

void chatHub::updateClientDeviceInfo(chatClient& c, std::string_view publicIp, std::string_view ipRegion,
                                     std::string_view systemLanguage, std::string_view deviceId) {
  std::unique_lock lock(mu_);
  applyDeviceInfo(c, publicIp, ipRegion, systemLanguage, deviceId);
}

void chatHub::updateClientMetadata(std::string_view clientID, std::string_view platform,
                                   std::string_view userAgent) {
  withClient(clientID, [&](chatClient& c) { applyMetadata(c, platform, userAgent); });
}

void chatHub::updateClientDeviceInfo(std::string_view clientID, std::string_view publicIp,
                                     std::string_view ipRegion, std::string_view systemLanguage,
                                     std::string_view deviceId) {
  withClient(clientID, [&](chatClient& c) { applyDeviceInfo(c, publicIp, ipRegion, systemLanguage, deviceId); });
}

void chatHub::withClient(std::string_view clientIDIn, const std::function<void(chatClient&)>& change) {
  std::string clientID = trimSpace(clientIDIn);
  if (clientID.empty()) return;
  std::unique_lock lock(mu_);
  if (auto c = findLocked(clientID)) change(*c);
}

bool chatHub::registerBridge(const std::string& alias, const std::shared_ptr<chatClient>& c) {
  if (!c->mayUse(kChatCodeOpenRoute)) return false;
  std::unique_lock lock(mu_);
  if (auto it = bridges_.find(alias); it != bridges_.end() && it->second != c) {
    const chatClient& holder = *it->second;
    bool sameWindow = holder.clientID == c->clientID && c->mayTakeOver(holder);
    if (!holder.send.closed() && !sameWindow) return false;
  }
  bridges_[alias] = c;
  return true;
}

void chatHub::unregisterBridge(const std::string& alias, const chatClient* c) {
  std::unique_lock lock(mu_);
  if (auto it = bridges_.find(alias); it != bridges_.end() && it->second.get() == c) bridges_.erase(it);
}

ChatWaiter chatHub::askClient(const std::string& requestID, std::string_view clientID, std::string_view type,
                             const Json& data, const std::string& routePattern) {
  ChatFrame frame = encodeFrame(type, data);
  auto slot = std::make_shared<ChatReplySlot>();
  std::unique_lock lock(mu_);
  auto c = findLocked(clientID, &routePattern);
  if (!c) return nullptr;
  // The waiter stands before the question leaves, so the quickest answer finds it.
  waiters_[requestID] = PendingWaiter{slot, c, routePattern};
  if (!c->send.put(std::move(frame))) {
    waiters_.erase(requestID);
    return nullptr;
  }
  return slot;
}

bool chatHub::resolveWaiter(const std::string& id, std::string_view type, const Json& data, const chatClient& from) {
  {
    std::unique_lock lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return false;
    if (it->second.asked.lock().get() == &from && from.mayUse(it->second.route)) {
      ChatWaiter slot = std::move(it->second.slot);
      waiters_.erase(it);
      slot->put({std::string(type), data});
      slot->close();
      return true;
    }
  }
  logf("[chat-ws] answer refused request_id={} client_id={}", logID(id), logID(from.clientID));
  return false;
}

void chatHub::cancelWaiter(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    it->second.slot->close();
    waiters_.erase(it);
  }
}

std::vector<Json> chatHub::stats() const {
  std::vector<Json> out;
  auto now = nowTime();
  std::shared_lock lock(mu_);
  for (const auto& [master, inner] : clients_) {
    for (const auto& [id, c] : inner) {
      Json info = Json::object();
      info["non_routing_master_agent_id_display_only"] = c->agentID;
      info["non_routing_active_agent_id_display_only"] = c->activeAgent;
      info["client_id"] = c->clientID;
      info["isElectron"] = c->electron;
      info["platform"] = c->platform;
      info["user_agent"] = c->userAgent;
      info["remote_addr"] = c->remoteAddr;
      info["public_ip"] = c->publicIp;
      info["ip_region"] = c->ipRegion;
      info["system_language"] = c->systemLanguage;
      info["device_id"] = c->deviceId;
      info["connected_at"] = formatRFC3339(c->connectedAt, true);
      info["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(now - c->connectedAt).count();
      out.push_back(std::move(info));
    }
  }
  return out;
}

size_t chatHub::refusalsKept() const {
  std::shared_lock lock(mu_);
  return rejectedAt_.size();
}

void chatHub::resetForTests() {
  std::unique_lock lock(mu_);
  clients_.clear();
  waiters_.clear();
  subscribers_.clear();
  rejectedAt_.clear();
  bridges_.clear();
}

chatHub& theChatHub() {
  static chatHub hub;
  return hub;
}

}  // namespace zanu
