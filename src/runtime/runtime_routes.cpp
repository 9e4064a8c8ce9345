#include "runtime/runtime_routes.h"

#include "agent/queue_items.h"
#include "agent/shared_workspace.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "hub/runtime_events.h"
#include "net/frame.h"
#include "net/router.h"
#include "panes/typed_line.h"
#include "queue/queue_routes.h"
#include "runtime/builtin_skills.h"
#include "runtime/runtime_tasks.h"
#include "skills/json_fields.h"
#include "workspace/machines.h"
#include "workspace/request_body.h"
#include "workspace/runtime_artifacts.h"

namespace zanu {

namespace {

std::string pathAfter(const std::string& path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

SqlValue nullableValue(const Json* v) {
  auto n = nullableInt(v != nullptr ? *v : Json());
  return n ? SqlValue(*n) : SqlValue(nullptr);
}

Json eventsJSON(const std::vector<runtimeEvent>& events) {
  if (events.empty()) return nullptr;
  Json out = Json::array();
  for (const runtimeEvent& e : events) out.push_back(runtimeEventToJSON(e));
  return out;
}

void createTask(ResponseWriter& w, Request& r) {
  auto body = decodeRequestObject(r.body, "runtimeTaskRequest");
  if (!body) return httpErr(w, 400, body.error().message);
  skillcmd::FieldReader fr(*body, "runtimeTaskRequest");
  std::string title, kind, session, createdBy, workspaceID, workItemID, handoffID, employeeID, message;
  fr.str("title", title);
  fr.str("kind", kind);
  fr.str("target_session_id", session);
  fr.str("created_by", createdBy);
  fr.str("workspace_id", workspaceID);
  fr.str("work_item_id", workItemID);
  fr.str("handoff_id", handoffID);
  fr.str("employee_id", employeeID);
  if (const Json* payload = fr.object("payload")) {
    skillcmd::FieldReader pr(*payload, "runtimeTaskPayload");
    pr.str("message", message);
    if (pr.failed()) fr.setError(pr.error());
  }
  if (fr.failed()) return httpErr(w, 400, fr.error());
  if (auto admitted = admitQueuedRows(Typist::of(r), "a task for a pane", {{"message", {"payload.message", message}}});
      !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  if (session.empty() || message.empty()) {
    return httpErr(w, 400, "target_session_id and payload.message required");
  }
  if (refusePaneReach(w, r, session)) return;
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  auto row = d->queryRow(
      "INSERT INTO agent_queue (pane_id, message, type, priority, status, step_kind, workflow_id, title, "
      "target_machine_id, target_pane_id, created_by, workspace_id, work_item_id, handoff_id, employee_id) "
      "VALUES (?, ?, 'message', 0, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {normPaneID(session), message, isBlank(kind) ? std::string("task") : kind,
       nullableValue(fr.find("workflow_id")), title, nullableValue(fr.find("target_instance_id")), session,
       createdBy, workspaceID, workItemID, handoffID, employeeID});
  if (!row) return httpErr(w, 500, row.error().message);
  Json item = Json::object();
  if (*row) {
    if (auto read = getQueueItem((*row)->integer(0))) {
      item = std::move(*read);
      // The shared workspace mirrors the task; it never fails the request.
      (void)syncSharedWorkItem(item);
      (void)syncSharedHandoff(item);
    }
  }
  J(w, Json{{"success", true}, {"task", runtimeTaskView(item)}});
}

void postArtifact(ResponseWriter& w, Request& r) {
  auto body = decodeRequestObject(r.body, "runtimeArtifactRequest");
  if (!body) return httpErr(w, 400, body.error().message);
  skillcmd::FieldReader fr(*body, "runtimeArtifactRequest");
  const Json* taskField = fr.find("task_id");
  if (taskField == nullptr) return httpErr(w, 400, "task_id required");
  if (!taskField->is_number_integer()) return httpErr(w, 400, "invalid task_id");
  const int64_t taskID = taskField->get<int64_t>();
  std::string kind, summary, artifactID, workspaceID, workItemID, handoffID;
  fr.str("kind", kind);
  fr.str("summary", summary);
  fr.str("artifact_id", artifactID);
  fr.str("workspace_id", workspaceID);
  fr.str("work_item_id", workItemID);
  fr.str("handoff_id", handoffID);
  if (fr.failed()) return httpErr(w, 400, fr.error());
  const Json* payload = getMember(*body, "payload");
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  // Ids of the shared workspace, once set, stay.
  auto done = d->run(
      "UPDATE agent_queue SET result_summary=?, result_payload=?, completed_at=?, status='completed', "
      "artifact_id=?, "
      "workspace_id=CASE WHEN COALESCE(workspace_id,'')='' THEN ? ELSE workspace_id END, "
      "work_item_id=CASE WHEN COALESCE(work_item_id,'')='' THEN ? ELSE work_item_id END, "
      "handoff_id=CASE WHEN COALESCE(handoff_id,'')='' THEN ? ELSE handoff_id END "
      "WHERE id=?",
      {summary, machineCapabilitiesJSON(payload != nullptr ? *payload : Json()),
       formatRFC3339(nowTime(), true), artifactID, workspaceID, workItemID, handoffID, taskID});
  if (!done) return httpErr(w, 500, done.error().message);
  auto task = getQueueItem(taskID);
  if (!task) return httpErr(w, 404, "task not found");
  Json artifacts = runtimeArtifactsFromTask(*task);
  Json artifact = artifacts.empty() ? Json::object() : artifacts[0];
  // The kind is the caller's word for this reply and the mirror; the row keeps none.
  if (!kind.empty()) artifact["kind"] = kind;
  (void)syncSharedArtifact(artifact);
  (void)syncSharedWorkItem(*task);
  (void)syncSharedHandoff(*task);
  J(w, Json{{"artifact", artifact}, {"success", true}});
}

}  // namespace

void handleRuntimeInstances(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  auto views = listMachines();
  if (!views) return httpErr(w, 500, views.error().message);
  J(w, Json{{"instances", *views}});
}

void handleRuntimeInstanceRegister(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = decodeRequestObject(r.body, "runtimeInstanceRegistration");
  if (!body) return httpErr(w, 400, body.error().message);
  skillcmd::FieldReader fr(*body, "runtimeInstanceRegistration");
  std::string instanceID, instanceKey, instanceLabel, runtimeKind, region, endpoint;
  machineConfigNode n;
  fr.str("instance_id", instanceID);
  fr.str("instance_key", instanceKey);
  fr.str("instance_label", instanceLabel);
  fr.str("runtime_kind", runtimeKind);
  fr.str("reported_region", region);
  fr.str("endpoint", endpoint);
  fr.str("token", n.Token);
  fr.str("status", n.Status);
  fr.str("last_seen_at", n.LastSeenAt);
  fr.str("host", n.Host);
  fr.integer("port", n.Port);
  if (const Json* caps = fr.object("capabilities")) n.Capabilities = *caps;
  if (fr.failed()) return httpErr(w, 400, fr.error());
  auto firstNonBlank = [](const std::string& a, const std::string& b) { return !isBlank(a) ? a : !isBlank(b) ? b : ""; };
  n.ID = firstNonBlank(instanceID, instanceKey);
  n.MachineKey = firstNonBlank(instanceKey, instanceID);
  n.Label = firstNonBlank(instanceLabel, instanceKey);
  n.URL = endpoint;
  n = normalizeInstanceNode(std::move(n));
  if (!runtimeKind.empty()) n.Capabilities["runtime_kind"] = runtimeKind;
  // Without a key or an endpoint every such call would share one blank-keyed row.
  if (n.MachineKey.empty()) return httpErr(w, 400, "instance_key and url required");
  if (!n.URL.empty() && !isHTTPURL(n.URL)) return httpErr(w, 400, "url must be http or https");
  auto id = upsertMachine(n);
  if (!id) return httpErr(w, 500, id.error().message);
  Json instance = nullptr;
  if (auto view = findMachineByID(std::to_string(*id))) {
    instance = std::move(*view);
    instance.erase("token");
  }
  J(w, Json{{"instance", instance}, {"success", true}});
}

void handleRuntimeSessionEvents(ResponseWriter& w, Request& r) {
  std::string id = trimChars(pathAfter(r.path, "/api/runtime/sessions/"), "/");
  if (id.ends_with("/events")) id.resize(id.size() - 7);
  id = trimChars(id, "/");
  if (id.empty()) return httpErr(w, 400, "session id required");
  if (refusePaneReach(w, r, id)) return;
  if (r.method == "GET") {
    std::string since = r.query("since");
    auto events = listRuntimeEvents(id, since);
    if (events.empty() && since.empty()) events = bootstrapRuntimeEvents(id);
    return J(w, Json{{"events", eventsJSON(events)}});
  }
  if (r.method == "POST") {
    auto body = decodeRequestObject(r.body, "runtimeEventRequest");
    if (!body) return httpErr(w, 400, body.error().message);
    skillcmd::FieldReader fr(*body, "runtimeEventRequest");
    std::string type;
    fr.str("type", type);
    if (fr.failed()) return httpErr(w, 400, fr.error());
    if (type.empty()) return httpErr(w, 400, "type required");
    const Json* payload = fr.find("payload");
    runtimeEvent e = appendRuntimeEvent(id, type, payload != nullptr ? *payload : Json());
    return J(w, Json{{"event", runtimeEventToJSON(e)}, {"success", true}});
  }
  httpErr(w, 405, "method not allowed");
}

void handleRuntimeTasks(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    std::string pane = r.query("pane");
    if (!pane.empty() && refusePaneReach(w, r, pane)) return;
    if (auto held = callerHeldPane(r)) pane = *held;  // a held token lists its pane's rows only
    auto items = listQueueItems(pane, r.query("status"), r.query("workflow_id"));
    if (!items) return httpErr(w, 500, items.error().message);
    Json tasks = Json::array();
    for (const Json& item : *items) tasks.push_back(runtimeTaskView(item));
    return J(w, Json{{"tasks", std::move(tasks)}});
  }
  if (r.method == "POST") return createTask(w, r);
  httpErr(w, 405, "method not allowed");
}

void handleRuntimeTaskByID(ResponseWriter& w, Request& r) {
  auto id = parseInt64(trimChars(pathAfter(r.path, "/api/runtime/tasks/"), "/"));
  if (!id) return httpErr(w, 400, "invalid id");
  if (r.method != "GET" && r.method != "PATCH") return httpErr(w, 405, "method not allowed");
  auto item = getQueueItem(*id);
  if (!item) return httpErr(w, 404, "task not found");
  if (refusePaneReach(w, r, getString(*item, "pane_id"))) return;
  if (r.method == "GET") return J(w, Json{{"task", runtimeTaskView(*item)}});
  handleQueueUpdate(w, r, *id);
}

void handleRuntimeArtifacts(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    std::string raw = r.query("task_id");
    if (raw.empty()) return httpErr(w, 400, "task_id required");
    auto id = parseInt64(raw);
    if (!id) return httpErr(w, 400, "invalid task_id");
    auto item = getQueueItem(*id);
    if (!item) return httpErr(w, 404, "task not found");
    if (refusePaneReach(w, r, getString(*item, "pane_id"))) return;
    return J(w, Json{{"artifacts", runtimeArtifactsFromTask(*item)}});
  }
  if (r.method == "POST") return postArtifact(w, r);
  httpErr(w, 405, "method not allowed");
}

void registerRuntimeRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/runtime/instances", RC::WA, handleRuntimeInstances);
  bindRoute(router, "/api/runtime/instances/register", RC::WA, handleRuntimeInstanceRegister);
  bindRoute(router, "/api/runtime/sessions/", RC::WA, handleRuntimeSessionEvents);
  bindRoute(router, "/api/runtime/tasks", RC::WA, handleRuntimeTasks);
  bindRoute(router, "/api/runtime/tasks/", RC::WA, handleRuntimeTaskByID);
  bindRoute(router, "/api/runtime/artifacts", RC::WA, handleRuntimeArtifacts);
  bindRoute(router, "/api/skills", RC::WA, handleSkills);
  bindRoute(router, "/api/skills/run", RC::WA, handleSkillRun);
}

}  // namespace zanu
