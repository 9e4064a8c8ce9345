#include "queue/queue_routes.h"

#include <array>
#include <string>
#include <vector>

#include "agent/queue_items.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/sql_json.h"
#include "net/frame.h"
#include "net/http.h"
#include "panes/typed_line.h"

namespace zanu {

namespace {

// The columns an update may set; table and column names never come from the request.
constexpr std::array<std::string_view, 23> kUpdatableColumns = {
    "pane_id",        "message",          "type",           "status",
    "priority",       "created_at",       "sent_at",        "step_kind",
    "workflow_id",    "parent_id",        "step_index",     "title",
    "result_summary", "result_payload",   "target_machine_id", "target_pane_id",
    "created_by",     "completed_at",     "workspace_id",   "work_item_id",
    "artifact_id",    "handoff_id",       "employee_id"};

const std::string_view* updatableColumn(std::string_view key) {
  for (const auto& c : kUpdatableColumns) {
    if (c == key) return &c;
  }
  return nullptr;
}

SqlValue nullableValue(const Json& body, std::string_view key) {
  const Json* v = getMember(body, key);
  auto n = nullableInt(v ? *v : Json());
  if (!n) return nullptr;
  return *n;
}

std::string queueIDText(const std::string& path) {
  for (std::string_view prefix : {"/api/workers/queue/", "/api/queue/"}) {
    if (path.starts_with(prefix)) return path.substr(prefix.size());
  }
  return path;
}

}  // namespace

void handleQueue(ResponseWriter& w, Request& r) {
  if (r.method == "GET") return handleQueueList(w, r);
  if (r.method == "POST") return handleQueuePush(w, r);
  httpErr(w, 405, "method not allowed");
}

void handleQueuePush(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  std::string dest = getString(body, "pane_id");
  if (isBlank(dest)) dest = getString(body, "target_pane_id");
  // Trimmed: " w-1002" would be stored under an id no dispatch ever selects.
  dest = trimSpace(dest);
  std::string message = getString(body, "message");
  std::string type = getString(body, "type");
  if (type.empty()) type = "message";
  if (auto admitted = admitQueuedRows(Typist::of(r), "queueing a message for a pane", {{type, {"message", message}}});
      !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  if (dest.empty() || message.empty()) return httpErr(w, 400, "pane_id and message required");
  if (refusePaneReach(w, r, dest)) return;

  std::string stepKind = getString(body, "step_kind");
  if (stepKind.empty()) stepKind = type;
  const std::string short_ = shortPaneID(dest);

  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto row = d->queryRow(
      "INSERT INTO agent_queue (pane_id, message, type, priority, step_kind, workflow_id, "
      "parent_id, step_index, title, status, target_machine_id, target_pane_id, created_by) "
      "VALUES (?,?,?,?,?,?,?,?,?,'pending',?,?,?) RETURNING id",
      {normPaneID(dest), message, type, getInt(body, "priority"), stepKind,
       nullableValue(body, "workflow_id"), nullableValue(body, "parent_id"),
       getInt(body, "step_index"), getString(body, "title"),
       nullableValue(body, "target_machine_id"), short_, getString(body, "created_by")});
  if (!row) return httpErr(w, 500, row.error().message);
  int64_t id = *row ? (*row)->integer(0) : 0;
  J(w, Json{{"success", true}, {"id", id}, {"pane_id", short_}});
}

void handleQueueList(ResponseWriter& w, Request& r) {
  std::string pane = r.query("pane");
  if (!pane.empty() && refusePaneReach(w, r, pane)) return;
  // A token held to one pane lists that pane's rows only.
  if (auto held = callerHeldPane(r)) pane = *held;
  auto items = listQueueItems(pane, r.query("status"), r.query("workflow_id"));
  if (!items) return httpErr(w, 500, items.error().message);
  J(w, Json{{"queue", *items}});
}

void handleQueueByID(ResponseWriter& w, Request& r) {
  auto id = parseInt64(queueIDText(r.path));
  if (!id) return httpErr(w, 400, "invalid id");
  if (callerHeldPane(r)) {
    // A row is reached through the pane it is queued for.
    std::string pane;
    if (auto row = db()->queryRow("SELECT pane_id FROM agent_queue WHERE id=?", {*id}); row && *row) {
      pane = (*row)->text(0);
    }
    if (refusePaneReach(w, r, pane)) return;
  }
  if (r.method == "PATCH") return handleQueueUpdate(w, r, *id);
  if (r.method == "DELETE") return handleQueueDelete(w, r, *id);
  httpErr(w, 405, "method not allowed");
}

namespace {

// The type and message the row will have once the update is written: a row made a "command",
// or a command given a new message, is checked as the line it will be.
QueuedRowText queueRowAfterUpdate(const Json& body, int64_t id) {
  QueuedRowText row{"", {"message", ""}};
  if (DB* d = db()) {
    if (auto cur = d->queryRow("SELECT type, message FROM agent_queue WHERE id=?", {id}); cur && *cur) {
      row.type = (*cur)->text(0);
      row.message.value = (*cur)->text(1);
    }
  }
  if (const Json* t = getMember(body, "type")) {
    row.type = t->is_string() ? t->get<std::string>() : "";
    row.strings = row.strings && t->is_string();
  }
  if (const Json* m = getMember(body, "message")) {
    row.message.value = m->is_string() ? m->get<std::string>() : "";
    row.strings = row.strings && m->is_string();
  }
  return row;
}

}  // namespace

void handleQueueUpdate(ResponseWriter& w, Request& r, int64_t id) {
  Json body = parseJSONObject(r.body);
  // A row moved to a pane reaches that pane.
  for (const char* key : {"pane_id", "target_pane_id"}) {
    if (const Json* v = getMember(body, key); v != nullptr && refusePaneReach(w, r, v->is_string() ? v->get<std::string>() : "")) {
      return;
    }
  }
  if (auto admitted = admitQueuedRows(Typist::of(r), "changing a queued message", {queueRowAfterUpdate(body, id)});
      !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  std::vector<std::string> sets;
  std::vector<SqlValue> params;
  for (const auto& [key, value] : body.items()) {
    const std::string_view* column = updatableColumn(key);
    if (column == nullptr) continue;
    sets.push_back(std::string(*column) + "=?");
    params.push_back(sqlValueOfJson(value));
  }
  if (sets.empty()) return httpErr(w, 400, "no fields to update");
  params.emplace_back(id);

  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto done =
      d->run("UPDATE agent_queue SET " + joinStrings(sets, ", ") + " WHERE id=?", params);
  if (!done) return httpErr(w, 500, done.error().message);
  J(w, Json{{"id", id}, {"success", true}});
}

void handleQueueDelete(ResponseWriter& w, Request&, int64_t id) {
  if (DB* d = db()) (void)d->run("DELETE FROM agent_queue WHERE id=?", {id});
  J(w, Json{{"id", id}, {"success", true}});
}

void registerQueueRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/queue", RC::WA, handleQueue);
  bindRoute(router, "/api/workers/queue", RC::WA, handleQueue);
  bindRoute(router, "/api/queue/push", RC::WA, handleQueuePush);
  bindRoute(router, "/api/queue/list", RC::WA, handleQueueList);
  bindRoute(router, "/api/queue/", RC::WA, handleQueueByID);
  bindRoute(router, "/api/workers/queue/", RC::WA, handleQueueByID);
}

}  // namespace zanu
