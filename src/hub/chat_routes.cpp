#include "hub/chat_routes.h"

#include <functional>

#include "base/log.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/pane_reach.h"
#include "hub/chat_hub.h"
#include "hub/chat_ws.h"
#include "net/frame.h"

namespace zanu {

namespace {

constexpr int64_t kShortWaitMs = 5000;  // ping-client, exec-js
constexpr int64_t kLongWaitMs = 15000;  // push with acknowledgement, code-open

// The plain-text errors of the push routes: the message and a newline.
void textErr(ResponseWriter& w, int status, std::string_view message) {
  writeText(w, status, std::string(message) + "\n");
}

// The body as a JSON object: null counts as {}; anything else that is no object fails.
std::optional<Json> readBody(const Request& r) {
  auto v = parseJSON(r.body);
  if (!v) return std::nullopt;
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return std::nullopt;
  return v;
}

// The first non-empty of "master_agent_id", "agent_id" and "pane", each normalised.
std::string bodyMaster(const Json& body) {
  for (const char* key : {"master_agent_id", "agent_id", "pane"}) {
    if (std::string m = normalizeChatAgentValue(getString(body, key)); !m.empty()) return m;
  }
  return "";
}

Json bodyData(const Json& body) {
  const Json* d = getMember(body, "data");
  return d ? *d : Json();
}

struct AnswerWait {
  std::string route;  // whose rights the answering client needs
  std::string clientID;
  std::string type;  // of the event sent
  Json data;         // carries "requestId"
  std::string requestID;
  int64_t timeoutMs = 0;
  int64_t defaultMs = 0;
  std::string timeoutMessage;
  std::function<void()> afterQueued;
  std::function<Json(const ChatEvent&)> reply;
};

// {"data", "mode", "success", "type"}: keys in ascending order, as the hub's callers read them.
Json modeReply(std::string_view mode, const ChatEvent& e) {
  Json out = Json::object();
  out["data"] = e.data;
  out["mode"] = std::string(mode);
  out["success"] = true;
  out["type"] = e.type;
  return out;
}

// The wait of a route that asks one client: a fresh request id of the prefix, carried in data.
AnswerWait asking(const std::string& route, std::string clientID, std::string type, std::string_view prefix,
                  const Json& body, int64_t defaultMs, std::string timeoutMessage, std::string_view replyMode) {
  AnswerWait a;
  a.route = route;
  a.clientID = std::move(clientID);
  a.type = std::move(type);
  a.requestID = newChatTimeID(prefix);
  a.data = Json::object();
  a.data["requestId"] = a.requestID;
  a.timeoutMs = getInt(body, "timeout_ms");
  a.defaultMs = defaultMs;
  a.timeoutMessage = std::move(timeoutMessage);
  std::string mode(replyMode);
  a.reply = [mode](const ChatEvent& e) { return modeReply(mode, e); };
  return a;
}

// Sends the event to one client and answers with the client's reply, a time-out or a refusal.
void sendAndWait(ResponseWriter& w, const AnswerWait& a) {
  chatHub& hub = theChatHub();
  ChatWaiter waiter = hub.askClient(a.requestID, a.clientID, a.type, a.data, a.route);
  if (!waiter) return textErr(w, 404, "client not found");
  if (a.afterQueued) a.afterQueued();
  int64_t ms = a.timeoutMs > 0 ? a.timeoutMs : a.defaultMs;
  ChatEvent answer;
  switch (waiter->receive(answer, std::chrono::milliseconds(ms))) {
    case ChatReplySlot::Got::Reply: return J(w, a.reply(answer));
    case ChatReplySlot::Got::TimedOut:
      hub.cancelWaiter(a.requestID);
      return textErr(w, 504, a.timeoutMessage);
    case ChatReplySlot::Got::Closed: return textErr(w, 500, "waiter canceled");
  }
}

Json successReply(std::string_view mode) {
  Json out = Json::object();
  if (!mode.empty()) out["mode"] = std::string(mode);
  out["success"] = true;
  return out;
}

// Shared first steps of the routes that ask one client: method, body, client id.
std::optional<Json> askPreamble(ResponseWriter& w, const Request& r, std::string& clientID) {
  if (r.method != "POST") {
    textErr(w, 405, "Method not allowed");
    return std::nullopt;
  }
  auto body = readBody(r);
  if (!body) {
    textErr(w, 400, "Invalid JSON");
    return std::nullopt;
  }
  clientID = trimSpace(getString(*body, "client_id"));
  if (clientID.empty()) {
    textErr(w, 400, "client_id required");
    return std::nullopt;
  }
  return body;
}

bool isDesktopAsk(std::string_view type, const Json& data) {
  if (type != "desktop_event" || !data.is_object()) return false;
  const Json* t = getMember(data, "type");
  if (!t || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s == "gemini_ask" || s == "gemini_vision_request" || s == "ipc_ping";
}

}  // namespace

void handleChatPush(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return textErr(w, 405, "Method not allowed");
  auto body = readBody(r);
  if (!body) return textErr(w, 400, "Invalid JSON");
  std::string type = getString(*body, "type");
  if (type.empty()) return textErr(w, 400, "type required");
  Json data = bodyData(*body);
  chatHub& hub = theChatHub();

  if (std::string clientID = getString(*body, "client_id"); !clientID.empty()) {
    if (getBool(*body, "wait_ack")) {
      AnswerWait a = asking(kChatPushRoute, clientID, type, "push-", *body, kLongWaitMs, "wait_ack timeout", "sync");
      Json ackData = data.is_object() ? data : Json::object();
      ackData["requestId"] = a.requestID;
      a.data = std::move(ackData);
      a.afterQueued = [&] {
        logf("[chat-push] client_id={} type={} mode=sync rid={}", logID(clientID), logID(type), a.requestID);
      };
      return sendAndWait(w, a);
    }
    if (!hub.sendToClient(clientID, type, data, kChatPushRoute)) return textErr(w, 404, "client not found");
    logf("[chat-push] client_id={} type={} mode=direct", logID(clientID), logID(type));
    return J(w, successReply("direct"));
  }

  std::string master = bodyMaster(*body);
  if (master.empty()) return textErr(w, 400, "master_agent_id required for broadcast");
  if (isDesktopAsk(type, data)) {
    hub.broadcastElectron(master, type, data);
    return J(w, successReply(""));
  }
  hub.broadcast(master, type, data);
  logf("[chat-push] master_agent_id={} type={}", logID(master), logID(type));
  J(w, successReply("broadcast"));
}

void handleChatPingClient(ResponseWriter& w, Request& r) {
  std::string clientID;
  auto body = askPreamble(w, r, clientID);
  if (!body) return;
  sendAndWait(w, asking(kChatPingRoute, clientID, "webpage_ping", "ping-", *body, kShortWaitMs, "ping timeout", "direct"));
}

void handleChatExecJS(ResponseWriter& w, Request& r) {
  std::string clientID;
  auto body = askPreamble(w, r, clientID);
  if (!body) return;
  std::string code = getString(*body, "code");
  if (trimSpace(code).empty()) return textErr(w, 400, "code required");
  AnswerWait a = asking(kChatExecJSRoute, clientID, "exec_js", "exec-", *body, kShortWaitMs, "exec_js timeout", "direct");
  a.data["code"] = code;
  sendAndWait(w, a);
}

void handleChatCodeOpen(ResponseWriter& w, Request& r) {
  std::string clientID;
  auto body = askPreamble(w, r, clientID);
  if (!body) return;
  std::string path = trimSpace(getString(*body, "path"));
  if (path.empty()) return textErr(w, 400, "path required");
  AnswerWait a = asking(kChatCodeOpenRoute, clientID, "host.open_file", "code-open-", *body, kLongWaitMs, "code-open timeout", "");
  a.data["path"] = path;
  a.data["code_client_id"] = clientID;
  a.reply = [](const ChatEvent& e) {
    Json out = Json::object();
    out["data"] = e.data;
    out["success"] = e.type == "code.opened";
    out["type"] = e.type;
    return out;
  };
  sendAndWait(w, a);
}

void handleWsClients(ResponseWriter& w, Request& r) {
  Json list = Json::array();
  for (auto& info : theChatHub().stats()) {
    // A held token lists the windows of its own pane only.
    if (!callerMayReachPane(r, getString(info, "non_routing_master_agent_id_display_only"))) continue;
    list.push_back(std::move(info));
  }
  w.write(toJSON(list) + "\n");
}

void handleChatDebug(ResponseWriter& w, Request& r) {
  // A map on the wire: names in ascending order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, values] : r.header.all()) {
    std::string canonical = canonicalHeaderKey(name);
    if (canonical == "Host") continue;
    auto& into = headers[canonical];
    for (const std::string& v : values) {
      // The credentials never come back: the scheme word stays so the caller sees what it sent.
      if (canonical == "Authorization" || canonical == "Proxy-Authorization") {
        size_t blank = v.find(' ');
        into.push_back(blank == std::string::npos ? "********" : v.substr(0, blank) + " ********");
      } else {
        into.push_back(v);
      }
    }
  }
  Json out = Json::object();
  for (auto& [name, values] : headers) out[name] = values;
  J(w, out);
}

void handleChatWebhook(ResponseWriter& w, Request& r) {
  auto body = readBody(r);
  std::string event = body ? getString(*body, "event") : "";
  if (event.empty()) return httpErr(w, 400, "event required");
  Json data = bodyData(*body);
  chatHub& hub = theChatHub();
  if (std::string clientID = getString(*body, "client_id"); !clientID.empty()) {
    if (!hub.sendToClient(clientID, event, data, kChatWebhookRoute)) return httpErr(w, 404, "client not found");
    logf("[chat-webhook] client_id={} type={} mode=direct", logID(clientID), logID(event));
    return w.writeHeader(204);
  }
  std::string master = bodyMaster(*body);
  if (master.empty()) return httpErr(w, 400, "master_agent_id required for broadcast");
  hub.broadcast(master, event, data);
  if (event == "user_q") {
    hub.broadcast(master, "status_change", Json{{"status", "thinking"}});
  } else if (event == "ai_done") {
    hub.broadcast(master, "status_change", Json{{"status", "idle"}});
  }
  w.writeHeader(204);
}

void registerHubRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/chat/ws", RC::None, handleChatWS);
  bindRoute(router, kChatPushRoute, RC::WA, handleChatPush);
  bindRoute(router, kChatPingRoute, RC::WA, handleChatPingClient);
  bindRoute(router, kChatExecJSRoute, RC::WA, handleChatExecJS);
  bindRoute(router, kChatCodeOpenRoute, RC::WA, handleChatCodeOpen);
  bindRoute(router, "/api/chat/clients", RC::WA, handleWsClients);
  bindRoute(router, "/api/chat/debug", RC::WA, handleChatDebug);
  bindRoute(router, kChatWebhookRoute, RC::WA, handleChatWebhook);
}

}  // namespace zanu
