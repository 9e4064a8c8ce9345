#pragma once
// Tasks as the runtime interface shows them: a queue row map with the runtime's words added.
#include "base/json.h"

namespace zanu {

// The queue item's keys plus "task_id", "kind", "target_instance_id", "target_session_id",
// "session_id" and "artifact_count"; the shared-workspace ids always as texts.
Json runtimeTaskView(const Json& item);

}  // namespace zanu
