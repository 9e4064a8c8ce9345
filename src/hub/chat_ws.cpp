#include "hub/chat_ws.h"

#include <array>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_reach.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "hub/chat_hub.h"
#include "hub/poll_source.h"
#include "net/frame.h"
#include "net/websocket.h"

namespace zanu {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Types only the server sends: a browser frame of one of these is never relayed to the
// owner's other windows (it would make them run script or open files).
bool isServerCommandType(std::string_view type) {
  static constexpr std::array<std::string_view, 13> kTypes = {
      "exec_js",      "host.open_file", "webpage_ping",       "poll_data",
      "system_resources", "worker_idle", "ai_chunk",          "thinking_chunk",
      "status_change", "current_updated", "wechat_bind_request", "code.send_path",
      "agent_status"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// A string member, trimmed; "" when absent or not a string.
std::string memberText(const Json& data, std::string_view key) {
  if (!data.is_object()) return "";
  const Json* v = getMember(data, key);
  return v && v->is_string() ? trimSpace(v->get<std::string>()) : "";
}

// The first of two members that is non-blank.
std::string eitherMember(const Json& data, std::string_view first, std::string_view second) {
  std::string v = memberText(data, first);
  return v.empty() ? memberText(data, second) : v;
}

std::string bridgeAlias(const chatClient& c, const Json& data) {
  std::string alias = memberText(data, "alias");
  return alias.empty() ? c.clientID + ":code-ext" : alias;
}

std::string remoteAddressOf(const Request& r) {
  for (const char* name : {"CF-Connecting-IP", "X-Real-IP", "X-Forwarded-For"}) {
    if (std::string v = r.header.get(name); !v.empty()) return v;
  }
  return r.remoteAddr;
}

// Changes only this connection's own entry: the same client id under another master agent id
// is another window, and maybe another token's.
void registerActiveChannel(chatClient& c, const Json& data) {
  chatHub& hub = theChatHub();
  std::string agent = eitherMember(data, "agent_id", "pane_id");
  hub.updateClientMetadata(c, eitherMember(data, "platform", "os"), eitherMember(data, "user_agent", "userAgent"));
  hub.updateClientDeviceInfo(c, eitherMember(data, "public_ip", "publicIp"), eitherMember(data, "ip_region", "ipRegion"),
                             eitherMember(data, "system_language", "systemLanguage"),
                             eitherMember(data, "device_id", "deviceId"));
  if (normalizeChatAgentValue(agent).empty()) return;
  // A connection held to one pane watches that pane's stream only.
  if (!heldPaneReaches(c.heldPane, normalizeChatAgentValue(agent))) return;
  hub.registerClientAgent(c, agent);
}

void dispatch(const std::shared_ptr<chatClient>& c, ChatEvent& e) {
  chatHub& hub = theChatHub();
  if (e.type == "poll_request") {
    hub.sendTo(*c, "poll_data", pollDataSeenBy(pollDataFor(c->agentID), c->heldPane));
  } else if (e.type == "ping") {
    hub.sendTo(*c, "pong", e.data);
  } else if (e.type == "register_code_ext_bridge") {
    std::string alias = bridgeAlias(*c, e.data);
    if (!hub.registerBridge(alias, c)) {
      logf("[chat-ws] bridge refused alias={} owner={}", logID(alias), logID(c->clientID));
      return;
    }
    logf("[chat-ws] bridge register alias={} owner={}", logID(alias), logID(c->clientID));
  } else if (e.type == "unregister_code_ext_bridge") {
    hub.unregisterBridge(bridgeAlias(*c, e.data), c.get());
  } else if (e.type == "register_active_channel") {
    registerActiveChannel(*c, e.data);
  } else {
    if (std::string rid = memberText(e.data, "requestId"); !rid.empty()) {
      if (hub.resolveWaiter(rid, e.type, e.data, *c)) return;
    }
    // Relaying puts the frame into the owner's other windows, as the push route does: only a
    // client holding that route's rights may, and never as one of the server's own commands.
    if (!c->mayUse(kChatPushRoute) || isServerCommandType(e.type)) return;
    hub.broadcastExcept(c->agentID, e.type, e.data, c.get());
  }
}

}  // namespace

void readPump(const std::shared_ptr<chatClient>& c) {
  const ChatTimings t = chatTimings();
  WebSocket& conn = *c->conn;
  conn.setReadLimit(kChatReadLimit);
  std::weak_ptr<chatClient> weak = c;
  conn.setPongHandler([weak, &conn, wait = t.readWait](std::string_view) {
    conn.setReadDeadline(SteadyClock::now() + wait);
    if (auto client = weak.lock()) client->markActive();
  });
  for (;;) {
    conn.setReadDeadline(SteadyClock::now() + t.readWait);
    auto m = conn.read();
    if (!m) break;
    c->markActive();
    auto e = parseChatEvent(m->data);
    if (!e || e->type.empty()) continue;
    dispatch(c, *e);
  }
  conn.setPongHandler({});
  theChatHub().unregister(c);
}

void writePump(const std::shared_ptr<chatClient>& c) {
  const ChatTimings t = chatTimings();
  WebSocket& conn = *c->conn;
  auto nextPing = SteadyClock::now() + t.pingEvery;
  for (;;) {
    ChatFrame frame;
    auto took = SteadyClock::now() >= nextPing ? ChatFrameQueue::Took::TimedOut
                                               : c->send.take(frame, nextPing);
    if (took == ChatFrameQueue::Took::Closed) {
      conn.close(1005, "", t.writeWait);
      return;
    }
    conn.setWriteDeadline(SteadyClock::now() + t.writeWait);
    if (took == ChatFrameQueue::Took::TimedOut) {
      if (!conn.ping()) return;
      nextPing = SteadyClock::now() + t.pingEvery;
      continue;
    }
    if (!conn.write(*frame)) return;
  }
}

void handleChatWS(ResponseWriter& w, Request& r) {
  std::string master = normalizeChatAgentID(r);
  std::string token = r.query("token");
  if (master.empty() || token.empty()) return httpErr(w, 401, "unauthorized");
  int refused = checkTokenAccess(r, token, routePermission("/api/chat/ws"));
  if (refused == 401) return httpErr(w, 401, "unauthorized");
  if (refused != 0) return httpErr(w, 403, "permission denied");
  if (refusePaneReach(w, r, master)) return;
  std::vector<std::string> perms = callerPerms(r);

  std::string clientID = trimSpace(r.query("client_id"));
  if (clientID.empty()) clientID = newChatTimeID("ws-");

  auto ws = upgradeWebSocket(w, r);
  if (!ws) {
    logf("[chat-ws] upgrade refused master_agent_id={}: {}", logID(master), ws.error().message);
    return;
  }
  auto c = std::make_shared<chatClient>(std::shared_ptr<WebSocket>(std::move(*ws)), master, clientID);
  std::string userAgent = trimSpace(r.header.get("User-Agent"));
  c->electron = isElectronUserAgent(userAgent);
  c->platform = normalizeChatClientPlatform(r.query("platform"));
  c->userAgent = userAgent;
  c->remoteAddr = remoteAddressOf(r);
  c->perms = std::move(perms);
  c->tokenID = sha256Hex(token);
  c->masterToken = token == loadAPIToken();
  c->heldPane = callerHeldPane(r);

  chatHub& hub = theChatHub();
  if (!hub.registerClient(c)) {
    c->closeWithReason(4409, "slot held by active connection");
    return;
  }
  spawnTask("chat-ws-write", [c] { writePump(c); });
  readPump(c);
}

}  // namespace zanu
