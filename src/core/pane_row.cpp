#include "core/pane_row.h"

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/workspace_paths.h"

namespace zanu {

Result<std::optional<PaneRow>> loadPaneRow(std::string_view pane) {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  std::string target = normPaneID(pane);
  auto found = d->queryRow(
      "SELECT id, pane_id, title, termd_port, workspace, agent_type, role, config, active, "
      "machine_id, default_model "
      "FROM agent_config WHERE pane_id=?",
      {target});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<PaneRow>();
  const SqlRow& q = **found;
  PaneRow r;
  r.id = q.integer(0);
  r.paneID = q.text(1);
  r.title = q.text(2);
  r.termdPort = q.integer(3);
  r.workspace = q.text(4);
  r.agentType = q.text(5);
  r.role = q.text(6);
  r.config = q.text(7);
  r.active = q.integer(8) != 0;
  if (!q.isNull(9)) r.machineID = q.integer(9);
  r.defaultModel = q.text(10);
  return std::optional<PaneRow>(std::move(r));
}

Result<std::vector<std::string>> listPaneIDs() {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  auto rows = d->query("SELECT pane_id FROM agent_config");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  for (const SqlRow& r : *rows) {
    if (std::holds_alternative<std::string>(r.values.at(0))) ids.push_back(r.text(0));
  }
  return ids;
}

std::string storedPaneAgentType(std::string_view pane) {
  std::string trimmed = trimSpace(pane);
  if (trimmed.empty()) return "";
  auto row = loadPaneRow(trimmed);
  if (!row || !*row) return "";
  return trimSpace((*row)->agentType);
}

std::string paneAgentType(std::string_view pane) { return normalizeAgentType(storedPaneAgentType(pane)); }

std::string paneWorkspace(std::string_view pane) {
  std::string trimmed = trimSpace(pane);
  if (trimmed.empty()) return "";
  auto row = loadPaneRow(trimmed);
  if (!row || !*row || (*row)->workspace.empty()) return "";
  std::string ws = (*row)->workspace;
  // Only a leading "~" names the home folder; a "~" inside a path is an ordinary character.
  if (ws == "~" || ws.starts_with("~/")) ws = homeDir() + ws.substr(1);
  ws = expandEnvVars(ws);
  return normalizeLegacyWorkspacePath(ws);
}

}  // namespace zanu
