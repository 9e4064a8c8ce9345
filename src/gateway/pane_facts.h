#pragma once
// What the gateway reads of a pane's `agent_config` row and of the agent-type vocabulary.
// The one place in the gateway that reaches the pane record, so it moves as one piece.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// The canonical agent type of a free-form name, "" for an unknown one.
std::string gatewayNormalizeAgentType(std::string_view name);

// The row's stored `agent_type`, trimmed, not canonicalised; "" without a row.
std::string paneRowAgentType(std::string_view pane);

// The row's `default_model`, trimmed; "" without a database, a row or a value.
std::string paneRowDefaultModel(std::string_view pane);

// The row's `config` text: none when the pane has no row, "" for NULL; a failed read is an
// error. Without an open database: none.
Result<std::optional<std::string>> paneRowConfigText(std::string_view pane);

// The pane's workspace directory as the pane record resolves it; "" when it has none.
std::string paneRowWorkspace(std::string_view pane);

// Every pane id of the table in query order (rows that cannot be read skipped); an error when
// the query fails. Without an open database: none.
Result<std::vector<std::string>> paneRowIDs();

// Whether the process-wide database is open.
bool paneRowsAvailable();

}  // namespace zanu
