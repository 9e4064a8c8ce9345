#pragma once
// The inspector's look at a pane's `agent_config` row (with its group and machine), and the
// owner's notes stored in that row. Beside the pane-row reader: the one place reading
// `agent_config`.
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// The pane detail object in its key order, credentials masked; none without a row.
std::optional<Json> agentInspectorLoadPaneDetail(std::string_view pane);

struct agentInspectorTextFile {
  std::string content, updated_at;
};
// Stores the notes on the pane's row (target form, short id or short id + ":main.0"); a
// not-found error "file does not exist" when no row changed.
Result<agentInspectorTextFile> agentInspectorSaveNotes(std::string_view pane, std::string_view content);

}  // namespace zanu
