#include "core/pane_row.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/workspace_paths.h"

namespace zanu {

namespace {

std::string textColumn(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
int64_t intColumn(const SQLite::Column& c) { return c.isNull() ? 0 : c.getInt64(); }

}  // namespace

Result<std::optional<PaneRow>> loadPaneRow(std::string_view pane) {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  std::string target = normPaneID(pane);
  std::optional<PaneRow> row;
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "SELECT id, pane_id, title, termd_port, workspace, agent_type, role, config, "
                        "active FROM agent_config WHERE pane_id=?");
    q.bind(1, target);
    if (!q.executeStep()) return;
    PaneRow r;
    r.id = intColumn(q.getColumn(0));
    r.paneID = textColumn(q.getColumn(1));
    r.title = textColumn(q.getColumn(2));
    r.termdPort = intColumn(q.getColumn(3));
    r.workspace = textColumn(q.getColumn(4));
    r.agentType = textColumn(q.getColumn(5));
    r.role = textColumn(q.getColumn(6));
    r.config = textColumn(q.getColumn(7));
    r.active = intColumn(q.getColumn(8)) != 0;
    row = std::move(r);
  });
  if (!st) return std::unexpected(st.error());
  return row;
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
