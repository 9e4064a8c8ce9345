#include "agent/binding_routes.h"

#include "agent/memory_templates.h"
#include "agent/pane_bindings.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "hub/chat_hub.h"
#include "launch/agent_start.h"
#include "net/frame.h"

namespace zanu {

namespace {

std::string bindingShortID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return "";
  return shortPaneID(normPaneID(t));
}

void pushPollDataSoon(const std::string& master) {
  spawnTask("agent-bind-poll", [master] { theChatHub().broadcastPollData(master); });
}

std::string afterPrefix(const std::string& path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

}  // namespace

void handleAgentsByPane(ResponseWriter& w, Request& r) {
  std::string pane;
  if (r.hasQuery("pane_id")) {
    pane = r.query("pane_id");
  } else if (r.path.starts_with("/api/agents/pane/")) {
    pane = afterPrefix(r.path, "/api/agents/pane/");
  } else if (r.path.starts_with("/api/agents/by-pane/")) {
    pane = afterPrefix(r.path, "/api/agents/by-pane/");
  }
  if (refusePaneReach(w, r, pane)) return;
  auto list = listAgentsByPane(pane);
  J(w, list ? *list : Json::array());
}

void handleAgentBind(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid request body");
  const Json* p = getMember(*body, "pane_id");
  const Json* a = getMember(*body, "agent_name");
  std::string master = p != nullptr && p->is_string() ? trimSpace(p->get<std::string>()) : "";
  std::string agent = a != nullptr && a->is_string() ? trimSpace(a->get<std::string>()) : "";
  if (master.empty() || agent.empty()) return httpErr(w, 400, "pane_id and agent_name required");
  if (refusePaneReach(w, r, master) || refusePaneReach(w, r, agent)) return;
  const Json* inherit = getMember(*body, "inherit_guidance");
  bool inheritGuidance = inherit == nullptr || !inherit->is_boolean() || inherit->get<bool>();
  auto b = bindAgentCore(master, agent, inheritGuidance, getString(*body, "master_agent_type"));
  if (!b) {
    int status = b.error().message == "pane_id and agent_name required" ? 400 : 500;
    return httpErr(w, status, b.error().message);
  }
  Json out = {{"agent_name", b->agent}, {"id", b->id}, {"pane_id", b->master}, {"success", true}};
  if (b->alreadyBound) out["already_bound"] = true;
  J(w, out);
}

void handleAgentUnbind(ResponseWriter& w, Request& r) {
  if (r.method != "DELETE") return httpErr(w, 405, "method not allowed");
  std::string idText = r.path.starts_with("/api/agents/unbind/") ? afterPrefix(r.path, "/api/agents/unbind/") : r.path;
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto id = parseInt64(trimSpace(idText));
  std::string master, agent;
  if (id) {
    if (auto row = d->queryRow("SELECT pane_id, agent_name FROM pane_agents WHERE id = ?", {*id}); row && *row) {
      master = (*row)->text(0);
      agent = (*row)->text(1);
    }
  }
  if (refusePaneReach(w, r, master) || refusePaneReach(w, r, agent)) return;
  int64_t deleted = 0;
  if (id) {
    auto del = d->run("DELETE FROM pane_agents WHERE id = ?", {*id});
    if (!del) return httpErr(w, 500, del.error().message);
    deleted = *del;
  }
  if (deleted == 0) return httpErr(w, 404, "Agent binding not found");
  if (!master.empty()) syncBoundAgentWorkspaceLinks(master);
  if (!agent.empty()) {
    std::string full = agent.find(':') != std::string::npos ? agent : agent + ":main.0";
    if (paneAgentType(full) == "zanu") {
      logf("[agent-unbind] keep zanu agent {} alive: zanu is never killed by unbind", agent);
    } else {
      auto left = d->queryRow("SELECT COUNT(*) FROM pane_agents WHERE agent_name = ? AND status = 'active'", {agent});
      int64_t remaining = left && *left ? (*left)->integer(0) : 0;
      if (remaining > 0) {
        logf("[agent-unbind] keep {} alive: still bound to {} master(s)", agent, remaining);
      } else {
        stopAgentByPaneID(full);
      }
    }
  }
  if (!master.empty()) pushPollDataSoon(master);
  J(w, Json{{"success", true}});
}

void handleAgentGreeting(ResponseWriter& w, Request& r) {
  std::string pane = bindingShortID(afterPrefix(r.path, "/api/agents/greeting/"));
  if (pane.empty()) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, pane)) return;
  J(w, Json{{"greeting", agentOpeningGreeting(pane)}, {"pane_id", pane}});
}

void handleAgentReorder(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid request body");
  const Json* p = getMember(*body, "pane_id");
  const Json* names = getMember(*body, "agent_names");
  if ((p != nullptr && !p->is_string() && !p->is_null()) || (names != nullptr && !names->is_array() && !names->is_null())) {
    return httpErr(w, 400, "invalid request body");
  }
  std::string master = bindingShortID(p != nullptr && p->is_string() ? p->get<std::string>() : "");
  if (master.empty()) return httpErr(w, 400, "pane_id required");
  if (DB* d = db(); d != nullptr && names != nullptr && names->is_array()) {
    for (size_t i = 0; i < names->size(); ++i) {
      const Json& n = (*names)[i];
      std::string agent = bindingShortID(n.is_string() ? n.get<std::string>() : "");
      if (agent.empty()) continue;
      (void)d->run("UPDATE pane_agents SET sort_order = ? WHERE pane_id = ? AND agent_name = ?",
                   {static_cast<int64_t>(i), master, agent});
    }
  }
  pushPollDataSoon(master);
  J(w, Json{{"success", true}});
}

}  // namespace zanu
