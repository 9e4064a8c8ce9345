#include "agent/agent_routes.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/binding_routes.h"
#include "agent/memory_templates_api.h"
#include "agent/shared_workspace.h"
#include "agent/todo.h"
#include "agent/zanu_session.h"
#include "agent/zanu_slash.h"
#include "base/strings.h"
#include "core/pane_reach.h"
#include "core/agent_types.h"
#include "core/bind_route.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "net/frame.h"
#include "net/router.h"

namespace zanu {

namespace {

std::string zanuShortID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return "";
  return shortPaneID(normPaneID(t));
}

bool isZanuAgent(const std::string& shortID) {
  return normalizeAgentType(paneAgentType(shortID + ":main.0")) == "zanu";
}

// The event writer of one chat response: each event is one frame, flushed at once. A client
// that went away loses the events; the turn goes on.
ZanuEmit zanuSSE(ResponseWriter& w) {
  return [&w](const Json& event) {
    std::string frame;
    try {
      frame = "data: " + toJSON(sortedKeys(event)) + "\n\n";
    } catch (const std::exception&) {
      return;
    }
    w.write(frame);
    w.flush();
  };
}

// The pane id of a control request: "pane_id", else "win_id".
std::string controlPaneID(const Request& r) {
  Json body = parseJSONObject(r.body);
  std::string id = getString(body, "pane_id");
  if (isBlank(id)) id = getString(body, "win_id");
  return zanuShortID(id);
}

// The agent check and the workspace; false after answering.
bool zanuTarget(ResponseWriter& w, const std::string& shortID, std::string& workspace) {
  if (!isZanuAgent(shortID)) {
    httpErr(w, 400, "agent is not a zanu lite agent");
    return false;
  }
  workspace = paneWorkspace(shortID);
  if (workspace.empty()) {
    httpErr(w, 404, "agent workspace not found");
    return false;
  }
  return true;
}

}  // namespace

void handleZanuChat(ResponseWriter& w, Request& r) {
  if (!r.fromLoopback()) return httpErr(w, 403, "zanu_chat_loopback_only");
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  auto parsed = parseJSON(r.body);
  if (!parsed || !parsed->is_object()) return httpErr(w, 400, "invalid body");
  const Json* idV = getMember(*parsed, "agent_id");
  const Json* textV = getMember(*parsed, "text");
  if ((idV != nullptr && !idV->is_string() && !idV->is_null()) ||
      (textV != nullptr && !textV->is_string() && !textV->is_null())) {
    return httpErr(w, 400, "invalid body");
  }
  std::string shortID = zanuShortID(getString(*parsed, "agent_id"));
  std::string text = getString(*parsed, "text");
  if (shortID.empty() || isBlank(text)) return httpErr(w, 400, "agent_id and text required");
  if (refusePaneReach(w, r, shortID)) return;
  std::string workspace;
  if (!zanuTarget(w, shortID, workspace)) return;

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  ZanuEmit emit = zanuSSE(w);
  ZanuSessionPtr s = getZanuSession(shortID, workspace);
  // A slash command is the request's own: a client that leaves ends a compaction's summary
  // request. A turn is not tied to its requester.
  ZanuContext requestCtx([&w] { return w.clientGone(); });
  if (runZanuSlashCommand(requestCtx, s, shortID, workspace, text, emit)) return;
  uint64_t owner = s->enqueueIfBusy(text);
  if (owner == 0) {
    emit(Json{{"type", "queued"}, {"text", "已加入队列,当前回复完成后一起处理。"}});
    emit(Json{{"type", "done"}});
    return;
  }
  runZanuOwnedTurnsCore(s, owner, shortID, workspace, text, false, emit);
}

void handleZanuHistory(ResponseWriter& w, Request& r) {
  if (!r.fromLoopback()) return httpErr(w, 403, "zanu_history_loopback_only");
  std::string shortID = zanuShortID(r.query("agent_id"));
  if (shortID.empty()) return httpErr(w, 400, "agent_id required");
  if (refusePaneReach(w, r, shortID)) return;
  std::string workspace;
  if (!zanuTarget(w, shortID, workspace)) return;
  ZanuSessionPtr s = getZanuSession(shortID, workspace);
  // A turn in flight holds the turn lock for its whole model call (minutes when the model
  // hangs): its published conversation answers at once, marked running, so a reader joining
  // mid-turn sees the question and can cancel.
  ZanuTurnView view = s->turnView();
  std::unique_lock lock(s->mu, std::defer_lock);
  // A turn that just began publishes before its model call: wait for whichever comes first.
  while (!(view.running && view.messages) && !lock.try_lock()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    view = s->turnView();
  }
  Json messages = Json::array();
  bool running = true;
  if (lock.owns_lock()) {
    for (const Json& m : s->messages) messages.push_back(m);
    lock.unlock();
    running = s->turnView().running;  // between two steps of a turn, or after it
  } else {
    for (const Json& m : *view.messages) messages.push_back(m);
  }
  Json out = Json::object();
  out["agent_id"] = shortID;
  out["messages"] = std::move(messages);
  out["running"] = running;
  J(w, out);
}

void handleZanuCancel(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  std::string shortID = controlPaneID(r);
  if (shortID.empty()) return httpErr(w, 400, "pane_id required");
  if (refusePaneReach(w, r, shortID)) return;
  bool canceled = cancelZanuPane(shortID);
  J(w, Json{{"canceled", canceled}, {"pane_id", shortID}, {"success", true}});
}

void handleZanuRetry(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  std::string shortID = controlPaneID(r);
  if (shortID.empty()) return httpErr(w, 400, "pane_id required");
  if (refusePaneReach(w, r, shortID)) return;
  std::string workspace;
  if (!zanuTarget(w, shortID, workspace)) return;
  auto [started, reason] = retryZanuPane(shortID, workspace);
  J(w, Json{{"pane_id", shortID}, {"reason", reason}, {"started", started}, {"success", started}});
}

void handleZanuClear(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  std::string shortID = controlPaneID(r);
  if (shortID.empty()) return httpErr(w, 400, "pane_id required");
  if (refusePaneReach(w, r, shortID)) return;
  std::string workspace;
  if (!zanuTarget(w, shortID, workspace)) return;
  clearZanuPane(shortID, workspace);
  J(w, Json{{"pane_id", shortID}, {"success", true}});
}

void registerAgentRoutes(Router& router) {
  using RC = RouteClass;
  // Token first (authM), then each handler's own loopback check on the socket peer.
  bindRoute(router, "/api/zanu/chat", RC::AuthOnly, handleZanuChat);
  bindRoute(router, "/api/dispatcher/chat", RC::AuthOnly, handleZanuChat);
  bindRoute(router, "/api/zanu/history", RC::AuthOnly, handleZanuHistory);
  bindRoute(router, "/api/zanu/cancel", RC::AuthOnly, handleZanuCancel);
  bindRoute(router, "/api/zanu/retry", RC::AuthOnly, handleZanuRetry);
  bindRoute(router, "/api/zanu/clear", RC::AuthOnly, handleZanuClear);
  bindRoute(router, "/api/memory/templates", RC::WA, handleMemoryTemplates);
  bindRoute(router, "/api/memory/templates/", RC::WA, handleMemoryTemplateByName);
  bindRoute(router, "/api/todo/list", RC::WA, handleTodoList);
  bindRoute(router, "/api/todo/add", RC::WA, handleTodoAdd);
  bindRoute(router, "/api/todo/counts", RC::WA, handleTodoCounts);
  bindRoute(router, "/api/todo/", RC::WA, handleTodoByID);
  bindRoute(router, "/api/agents/by-pane", RC::WA, handleAgentsByPane);
  bindRoute(router, "/api/agents/by-pane/", RC::WA, handleAgentsByPane);
  bindRoute(router, "/api/agents/pane/", RC::WA, handleAgentsByPane);
  bindRoute(router, "/api/agents/greeting/", RC::WA, handleAgentGreeting);
  bindRoute(router, "/api/agents/bind", RC::WA, handleAgentBind);
  bindRoute(router, "/api/agents/unbind", RC::WA, handleAgentUnbind);
  bindRoute(router, "/api/agents/unbind/", RC::WA, handleAgentUnbind);
  bindRoute(router, "/api/agents/reorder", RC::WA, handleAgentReorder);
  bindRoute(router, "/api/shared-workspace", RC::WA, handleSharedWorkspace);
  bindRoute(router, "/api/shared-workspace/work-items", RC::WA, handleSharedWorkItems);
  bindRoute(router, "/api/shared-workspace/work-items/", RC::WA, handleSharedWorkItems);
  bindRoute(router, "/api/shared-workspace/artifacts", RC::WA, handleSharedArtifacts);
  bindRoute(router, "/api/shared-workspace/artifacts/", RC::WA, handleSharedArtifacts);
  bindRoute(router, "/api/shared-workspace/handoffs", RC::WA, handleSharedHandoffs);
  bindRoute(router, "/api/shared-workspace/handoffs/", RC::WA, handleSharedHandoffs);
}

}  // namespace zanu
