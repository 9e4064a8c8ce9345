#include "queue/collab_routes.h"

#include "agent/queue_items.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_reach.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "net/router.h"
#include "panes/typed_line.h"
#include "queue/queue_routes.h"

namespace zanu {

namespace {

std::string collabText(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string collabFirst(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!isBlank(v)) return v;
  }
  return "";
}

SqlValue collabNullable(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  auto n = nullableInt(v != nullptr ? *v : Json());
  return n ? SqlValue(*n) : SqlValue(nullptr);
}

int64_t collabInt(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return intValue(v != nullptr ? *v : Json());
}

std::string collabTail(const std::string& path, std::string_view prefix) {
  std::string rest = path.starts_with(prefix) ? path.substr(prefix.size()) : "";
  return trimChars(rest, "/");
}

void handleCollabStepCreate(ResponseWriter& w, Request& r) {
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, body ? "json: body is not an object" : "invalid JSON body");
  std::string pane = collabFirst({collabText(*body, "pane_id"), collabText(*body, "target_pane_id")});
  std::string message = collabText(*body, "message");
  std::string type = collabFirst({collabText(*body, "type"), "message"});
  if (auto admitted = admitQueuedRows(Typist::of(r), "a collaboration step", {{type, {"message", message}}});
      !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  if (isBlank(pane) || message.empty()) return httpErr(w, 400, "target_pane_id and message required");
  if (refusePaneReach(w, r, pane)) return;
  std::string kind = collabFirst({collabText(*body, "step_kind"), type});
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto row = d->queryRow(
      "INSERT INTO agent_queue (pane_id, message, type, priority, status, step_kind, workflow_id, parent_id, "
      "step_index, title, target_machine_id, target_pane_id, created_by, result_summary, result_payload, "
      "workspace_id, work_item_id, handoff_id, employee_id) "
      "VALUES (?,?,?,?,'pending',?,?,?,?,?,?,?,?,'','',?,?,?,?) RETURNING id",
      {normPaneID(trimSpace(pane)), message, type, collabInt(*body, "priority"), kind, collabNullable(*body, "workflow_id"),
       collabNullable(*body, "parent_id"), collabInt(*body, "step_index"), collabText(*body, "title"),
       collabNullable(*body, "target_machine_id"), shortPaneID(normPaneID(trimSpace(pane))), collabText(*body, "created_by"),
       collabText(*body, "workspace_id"), collabText(*body, "work_item_id"), collabText(*body, "handoff_id"),
       collabText(*body, "employee_id")});
  if (!row) return httpErr(w, 500, row.error().message);
  if (!*row) return httpErr(w, 500, "insert returned no row");
  auto step = getQueueItem((*row)->integer(0));
  if (!step) return httpErr(w, 500, step.error().message);
  J(w, Json{{"step", *step}, {"success", true}});
}

void handleWorkflowCreate(ResponseWriter& w, Request& r) {
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, body ? "json: body is not an object" : "invalid JSON body");
  const Json* steps = getMember(*body, "steps");
  if (steps != nullptr && !steps->is_array() && !steps->is_null()) return httpErr(w, 400, "json: steps is not an array");
  // Every step is checked before anything is written: a refused step leaves no workflow behind.
  std::vector<QueuedRowText> typed;
  if (steps != nullptr && steps->is_array()) {
    for (size_t i = 0; i < steps->size(); ++i) {
      const Json& el = (*steps)[i];
      typed.push_back({collabFirst({collabText(el, "type"), "message"}),
                       {"steps[" + std::to_string(i) + "].message", collabText(el, "message")}});
    }
  }
  if (auto admitted = admitQueuedRows(Typist::of(r), "a workflow", typed); !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  if (steps != nullptr && steps->is_array()) {
    for (const Json& el : *steps) {
      std::string pane = collabFirst({collabText(el, "pane_id"), collabText(el, "target_pane_id")});
      if (!isBlank(pane) && refusePaneReach(w, r, pane)) return;
    }
  }
  std::string title = collabText(*body, "title");
  if (title.empty()) return httpErr(w, 400, "title required");
  std::string createdBy = collabText(*body, "created_by");
  std::string now = formatRFC3339(nowTime(), true);
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto wf = d->queryRow(
      "INSERT INTO workflows (title, description, status, created_by, created_at, updated_at) "
      "VALUES (?,?,'pending',?,?,?) RETURNING id",
      {title, collabText(*body, "description"), createdBy, now, now});
  if (!wf) return httpErr(w, 500, wf.error().message);
  if (!*wf) return httpErr(w, 500, "insert returned no row");
  int64_t wfID = (*wf)->integer(0);
  Json out = Json::array();
  if (steps != nullptr && steps->is_array()) {
    int64_t position = 0;
    for (const Json& el : *steps) {
      ++position;
      std::string pane = collabFirst({collabText(el, "pane_id"), collabText(el, "target_pane_id")});
      std::string message = collabText(el, "message");
      if (isBlank(pane) || message.empty()) continue;
      std::string type = collabFirst({collabText(el, "type"), "message"});
      std::string kind = collabFirst({collabText(el, "step_kind"), type});
      auto row = d->queryRow(
          "INSERT INTO agent_queue (pane_id, message, type, priority, status, step_kind, workflow_id, step_index, "
          "title, target_machine_id, target_pane_id, created_by, result_summary, result_payload) "
          "VALUES (?,?,?,?,'pending',?,?,?,?,?,?,?,'','') RETURNING id",
          {normPaneID(trimSpace(pane)), message, type, collabInt(el, "priority"), kind, wfID, position,
           collabFirst({collabText(el, "title"), title}), collabNullable(el, "target_machine_id"),
           shortPaneID(normPaneID(trimSpace(pane))), createdBy});
      if (!row || !*row) continue;
      if (auto step = getQueueItem((*row)->integer(0))) out.push_back(std::move(*step));
    }
  }
  J(w, Json{{"steps", std::move(out)}, {"success", true}, {"workflow_id", wfID}});
}

}  // namespace

void handleCollabSteps(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    std::string pane = r.query("pane");
    if (!pane.empty() && refusePaneReach(w, r, pane)) return;
    if (auto held = callerHeldPane(r)) pane = *held;  // a held token lists its pane's rows only
    auto list = listQueueItems(pane, r.query("status"), r.query("workflow_id"));
    if (!list) return httpErr(w, 500, list.error().message);
    return J(w, Json{{"steps", *list}});
  }
  if (r.method == "POST") return handleCollabStepCreate(w, r);
  httpErr(w, 405, "method not allowed");
}

void handleCollabStepByID(ResponseWriter& w, Request& r) {
  auto id = parseInt64(collabTail(r.path, "/api/collab/steps/"));
  if (!id) return httpErr(w, 400, "invalid id");
  if (callerHeldPane(r)) {
    auto step = getQueueItem(*id);
    if (refusePaneReach(w, r, step ? getString(*step, "pane_id") : std::string())) return;
  }
  if (r.method == "GET") {
    auto step = getQueueItem(*id);
    if (!step) return httpErr(w, 404, "step not found");
    return J(w, *step);
  }
  if (r.method == "PATCH") return handleQueueUpdate(w, r, *id);
  httpErr(w, 405, "method not allowed");
}

void handleCollabWorkflows(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  handleWorkflowCreate(w, r);
}

void handleCollabWorkflowByID(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string id = collabTail(r.path, "/api/collab/workflows/");
  if (id.empty()) return httpErr(w, 400, "workflow id required");
  DB* d = db();
  if (d == nullptr) return httpErr(w, 404, "workflow not found");
  auto row = d->queryRow(
      "SELECT title, description, status, created_by, created_at, updated_at, completed_at FROM workflows WHERE id = ?",
      {id});
  if (!row || !*row) return httpErr(w, 404, "workflow not found");
  auto steps = listQueueItems("", "", id);
  if (!steps) return httpErr(w, 500, steps.error().message);
  if (callerHeldPane(r)) {
    // A held token sees its pane's steps, and a workflow with none of them not at all.
    Json own = Json::array();
    for (const Json& step : *steps) {
      if (callerMayReachPane(r, getString(step, "pane_id"))) own.push_back(step);
    }
    if (own.empty()) return httpErr(w, 403, "permission denied");
    *steps = std::move(own);
  }
  const SqlRow& q = **row;
  J(w, Json{{"steps", *steps},
            {"workflow",
             {{"completed_at", q.text(6)}, {"created_at", q.text(4)}, {"created_by", q.text(3)}, {"description", q.text(1)},
              {"id", id}, {"status", q.text(2)}, {"title", q.text(0)}, {"updated_at", q.text(5)}}}});
}

void registerCollabRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/collab/steps", RC::WA, handleCollabSteps);
  bindRoute(router, "/api/collab/steps/", RC::WA, handleCollabStepByID);
  bindRoute(router, "/api/collab/workflows", RC::WA, handleCollabWorkflows);
  bindRoute(router, "/api/collab/workflows/", RC::WA, handleCollabWorkflowByID);
}

}  // namespace zanu
