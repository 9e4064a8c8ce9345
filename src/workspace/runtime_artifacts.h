#pragma once
// Artifacts of runtime tasks and the first events of a runtime session.
#include <string_view>
#include <vector>
#include "base/json.h"
#include "hub/runtime_events.h"

namespace zanu {

// The artifacts of one queue row map: none when it has neither a summary nor a payload (null
// and the empty text are none), else its summary artifact.
Json runtimeArtifactsFromTask(const Json& row);

// For a session whose log is empty: appends a status event (when a status is stored) and
// the artifacts of the first queued task that has a result; returns what it appended.
std::vector<runtimeEvent> bootstrapRuntimeEvents(std::string_view paneOrAgent);

}  // namespace zanu
