#include "runtime/runtime_tasks.h"

#include "base/strings.h"
#include "workspace/runtime_artifacts.h"

namespace zanu {

namespace {

std::string firstNonBlankTextOf(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = getMember(obj, k);
    if (v != nullptr && v->is_string() && !isBlank(v->get<std::string>())) return v->get<std::string>();
  }
  return "";
}

}  // namespace

Json runtimeTaskView(const Json& item) {
  Json v = item.is_object() ? item : Json::object();
  const Json* id = getMember(item, "id");
  v["task_id"] = id != nullptr ? *id : Json();
  v["kind"] = firstNonBlankTextOf(item, {"step_kind", "type"});
  const Json* machine = getMember(item, "target_machine_id");
  v["target_instance_id"] = machine != nullptr ? *machine : Json();
  std::string session = firstNonBlankTextOf(item, {"target_pane_id", "pane_id"});
  v["target_session_id"] = session;
  v["session_id"] = session;
  v["artifact_count"] = runtimeArtifactsFromTask(item).size();
  for (const char* key : {"workspace_id", "work_item_id", "handoff_id", "employee_id"}) {
    const Json* t = getMember(item, key);
    v[key] = t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
  }
  return sortedKeys(v);
}

}  // namespace zanu
