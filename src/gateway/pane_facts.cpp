#include "gateway/pane_facts.h"

#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"

namespace zanu {

namespace {

// The pane's row: none without an open database, a blank id or a row.
Result<std::optional<PaneRow>> rowOf(std::string_view pane) {
  if (db() == nullptr) return std::optional<PaneRow>();
  std::string target = normPaneID(trimSpace(pane));
  if (target.empty()) return std::optional<PaneRow>();
  return loadPaneRow(target);
}

}  // namespace

std::string gatewayNormalizeAgentType(std::string_view name) { return normalizeAgentType(name); }

std::string paneRowAgentType(std::string_view pane) { return storedPaneAgentType(pane); }

std::string paneRowDefaultModel(std::string_view pane) {
  auto row = rowOf(pane);
  return row && *row ? trimSpace((*row)->defaultModel) : std::string();
}

Result<std::optional<std::string>> paneRowConfigText(std::string_view pane) {
  auto row = rowOf(pane);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->config);
}

std::string paneRowWorkspace(std::string_view pane) { return paneWorkspace(pane); }

Result<std::vector<std::string>> paneRowIDs() {
  if (db() == nullptr) return std::vector<std::string>();
  return listPaneIDs();
}

bool paneRowsAvailable() { return db() != nullptr; }

}  // namespace zanu
