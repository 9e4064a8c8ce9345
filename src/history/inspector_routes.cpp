#include "history/inspector_routes.h"
#include "history/turn_usage.h"

#include "base/strings.h"
#include "core/pane_detail.h"
#include "core/pane_ids.h"
#include "gateway/history_files.h"
#include "gateway/reply_loader.h"
#include "history/chat_turns.h"
#include "history/history_cache.h"
#include "history/history_routes.h"
#include "history/history_store.h"
#include "history/inspector_current.h"
#include "history/provider_request_view.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {

constexpr std::string_view kInspectorPrefix = "/api/agents/inspector/";
constexpr std::string_view kHistoryViewPrefix = "/api/agents/history-view/";

std::string inspectorShortID(std::string_view pane) {
  std::string id = normPaneID(pane);
  if (auto pos = id.find(":main.0"); pos != std::string::npos) id.erase(pos, 7);
  return id;
}

struct BundleParts {
  std::string shortID;
  aiGatewayCurrentSnapshot current;
  aiGatewayReplySnapshot reply;
};

BundleParts loadBundleParts(std::string_view pane) {
  BundleParts p;
  p.shortID = inspectorShortID(pane);
  aiGatewayHistoryDirScope scope;
  p.current = agentInspectorLoadCurrent(p.shortID);
  p.reply = aiGatewayLoadReplySnapshot(p.shortID);
  return p;
}

// Chat turns from the cached records, each with the times and model recorded for its calls.
Json historyViewOf(const BundleParts& p) {
  auto records = agentInspectorSnapshotHistoryShared(p.shortID, p.current, p.reply);
  Json turns = Json::array();
  for (auto& t : agentInspectorBuildChatTurnsFromRecords(agentInspectorWithTurnUsage(p.shortID, p.current, *records),
                                                         p.current, p.reply)) {
    turns.push_back(std::move(t));
  }
  return turns;
}

Json paneOf(const std::string& shortID) {
  auto detail = agentInspectorLoadPaneDetail(shortID);
  return detail ? std::move(*detail) : Json(nullptr);
}

// A typed decode of a chat-history body: a known key of the wrong type fails it.
struct ChatHistoryBody {
  std::string paneID, winID;
  int64_t index = 0;
};
std::optional<ChatHistoryBody> decodeChatHistoryBody(const std::string& text) {
  auto body = parseJSON(text);
  if (!body || !body->is_object()) return std::nullopt;
  ChatHistoryBody b;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"pane_id", &b.paneID}, {"win_id", &b.winID}}) {
    const Json* v = getMember(*body, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  if (const Json* v = getMember(*body, "index"); v && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    b.index = v->get<int64_t>();
  }
  return b;
}

}  // namespace

Json agentInspectorBuildBundle(std::string_view pane) {
  BundleParts p = loadBundleParts(pane);
  Json b = Json::object();
  b["pane_id"] = p.shortID;
  b["pane"] = paneOf(p.shortID);
  b["history_view"] = historyViewOf(p);
  b["provider_request_view"] = agentInspectorProviderRequestView(p.current, p.reply);
  return b;
}

void handleAgentInspectorByPane(ResponseWriter& w, Request& r) {
  std::string_view path = r.path;
  if (path.starts_with(kInspectorPrefix)) path.remove_prefix(kInspectorPrefix.size());
  std::string rest = trimChars(path, "/");
  if (rest.empty()) return httpErr(w, 404, "not found");
  auto parts = splitString(rest, "/");
  std::string shortID = inspectorShortID(parts[0]);
  if (shortID.empty() || !aiGatewayValidAgentID(shortID)) return httpErr(w, 404, "not found");
  if (refusePaneReach(w, r, shortID)) return;
  std::string sub = parts.size() > 1 ? parts[1] : "";
  if (r.method == "GET" && parts.size() == 1) {
    BundleParts p = loadBundleParts(shortID);
    Json out = Json::object();
    out["pane_id"] = p.shortID;
    out["pane"] = paneOf(p.shortID);
    out["provider_request_view"] = agentInspectorProviderRequestView(p.current, p.reply);
    return historyJ(w, out);
  }
  if (r.method == "PUT" && sub == "notes" && parts.size() == 2) {
    auto body = parseJSON(r.body);
    if (!body || !body->is_object()) return httpErr(w, 400, "invalid request body");
    std::string content;
    if (const Json* c = getMember(*body, "content"); c && !c->is_null()) {
      if (!c->is_string()) return httpErr(w, 400, "invalid request body");
      content = c->get<std::string>();
    }
    auto saved = agentInspectorSaveNotes(shortID, content);
    if (!saved) return httpErr(w, 500, saved.error().message);
    return historyJ(w, Json{{"success", true}, {"notes", {{"content", saved->content}, {"updated_at", saved->updated_at}}}});
  }
  httpErr(w, 404, "not found");
}

void handleAgentHistoryViewByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kHistoryViewPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  BundleParts p = loadBundleParts(*pane);
  // {"data": the turns, "pane_id": the id}, as J writes it, around the kept text of the turns
  // (whose keys are in byte order already).
  auto view = agentInspectorHistoryViewText(p.shortID, p.current, p.reply);
  const std::string paneJSON = toJSON(Json(*pane));
  std::string body;
  body.reserve(view->size() + paneJSON.size() + 24);
  body += R"({"data":)";
  body += *view;
  body += R"(,"pane_id":)";
  body += paneJSON;
  body += "}\n";
  w.header().set("Content-Type", "application/json");
  w.write(body);
}

void handleAgentChatHistory(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  auto body = decodeChatHistoryBody(r.body);
  if (!body) return httpErr(w, 400, "invalid body");
  std::string pane = trimSpace(body->paneID);
  if (pane.empty()) pane = trimSpace(body->winID);
  std::string id = inspectorShortID(pane);
  if (id.empty() || !aiGatewayValidAgentID(id)) return httpErr(w, 400, "pane_id required");
  if (refusePaneReach(w, r, id)) return;
  if (body->index < 0) return httpErr(w, 400, "index must be >= 0");
  auto db = agentHistoryOpen(id);
  if (!db) return httpErr(w, 500, "open history: " + db.error().message);
  auto row = (*db)->queryRow(
      "SELECT conversation_id, turn_key, q, a, thinking, model, status, q_time, a_time, created_at "
      "FROM history_turns WHERE agent_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?",
      {id, body->index});
  if (!row) return httpErr(w, 500, "query history: " + row.error().message);
  Json out = Json::object();
  out["pane_id"] = id;
  out["index"] = body->index;
  if (!*row) {
    out["found"] = false;
    return historyJ(w, out);
  }
  const SqlRow& rr = **row;
  for (size_t i = 0; i < 10; ++i) {
    if (rr.isNull(i)) return httpErr(w, 500, "query history: a column holds NULL");
  }
  out["found"] = true;
  out["conversation_id"] = rr.text(0);
  out["turn_id"] = rr.text(1);
  out["q"] = rr.text(2);
  out["a"] = rr.text(3);
  out["thinking"] = rr.text(4);
  out["model"] = rr.text(5);
  out["status"] = rr.text(6);
  out["q_time"] = rr.text(7);
  out["a_time"] = rr.text(8);
  out["created_at"] = rr.text(9);
  historyJ(w, out);
}

}  // namespace zanu
