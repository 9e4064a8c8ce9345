#include "workspace/runtime_artifacts.h"

#include "agent/queue_items.h"
#include "base/strings.h"

namespace zanu {

namespace {
// A fresh queue row stores the empty text as its payload: that is no result.
bool hasResult(const Json& row) {
  const Json* payload = getMember(row, "result_payload");
  bool hasPayload = payload != nullptr && !payload->is_null() &&
                    !(payload->is_string() && payload->get<std::string>().empty());
  return !getString(row, "result_summary").empty() || hasPayload;
}
}  // namespace

Json runtimeArtifactsFromTask(const Json& row) {
  Json out = Json::array();
  if (!hasResult(row)) return out;
  int64_t id = intValue(row.value("id", Json()));
  std::string artifactID = getString(row, "artifact_id");
  if (isBlank(artifactID)) artifactID = "task-" + std::to_string(id) + "-summary";
  Json a = Json::object();
  a["artifact_id"] = artifactID;
  a["task_id"] = id;
  a["kind"] = "summary";
  a["summary"] = getString(row, "result_summary");
  const Json* payload = getMember(row, "result_payload");
  a["payload"] = payload != nullptr ? *payload : Json();
  a["workspace_id"] = getString(row, "workspace_id");
  a["work_item_id"] = getString(row, "work_item_id");
  a["handoff_id"] = getString(row, "handoff_id");
  for (const char* key : {"completed_at", "sent_at", "created_at"}) {
    std::string t = getString(row, key);
    if (!t.empty()) {
      a["created_at"] = t;
      break;
    }
  }
  out.push_back(sortedKeys(a));
  return out;
}

std::vector<runtimeEvent> bootstrapRuntimeEvents(std::string_view paneOrAgent) {
  std::string session = runtimeSessionID(paneOrAgent);
  std::vector<runtimeEvent> events;
  if (auto status = getPaneStatus(session)) {
    Json payload = Json::object();
    if (const Json* s = getMember(*status, "status"); s != nullptr && !s->is_null()) {
      payload["status"] = *s;
    }
    if (const Json* t = getMember(*status, "title"); t != nullptr && !t->is_null()) {
      payload["title"] = *t;
    }
    events.push_back(appendRuntimeEvent(session, "session_status_changed", std::move(payload)));
  }
  auto tasks = listQueueItems(session, "", "");
  if (!tasks) return events;
  for (const auto& task : *tasks) {
    if (!hasResult(task)) continue;
    for (const auto& artifact : runtimeArtifactsFromTask(task)) {
      events.push_back(appendRuntimeEvent(session, "artifact_emitted", artifact));
    }
    break;
  }
  return events;
}

}  // namespace zanu
