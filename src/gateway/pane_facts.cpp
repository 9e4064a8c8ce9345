#include "gateway/pane_facts.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/strings.h"
#include "core/db.h"
#include "net/frame.h"
#include "panes/pane_record.h"

namespace zanu {

namespace {

// One text column of the pane's row: none without a row, "" for NULL.
Result<std::optional<std::string>> readColumn(std::string_view pane, const char* sql) {
  using Opt = std::optional<std::string>;
  DB* d = db();
  if (d == nullptr) return Opt();
  std::string target = normPaneID(trimSpace(pane));
  if (target.empty()) return Opt();
  Opt value;
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, sql);
    q.bind(1, target);
    if (q.executeStep()) value = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString();
  });
  if (!st) return std::unexpected(st.error());
  return value;
}

}  // namespace

std::string gatewayNormalizeAgentType(std::string_view name) { return normalizeAgentType(name); }

std::string paneRowAgentType(std::string_view pane) { return storedPaneAgentType(pane); }

std::string paneRowDefaultModel(std::string_view pane) {
  auto v = readColumn(pane, "SELECT default_model FROM agent_config WHERE pane_id=?");
  return v && *v ? trimSpace(**v) : std::string();
}

Result<std::optional<std::string>> paneRowConfigText(std::string_view pane) {
  return readColumn(pane, "SELECT config FROM agent_config WHERE pane_id=?");
}

std::string paneRowWorkspace(std::string_view pane) { return paneWorkspace(pane); }

Result<std::vector<std::string>> paneRowIDs() {
  std::vector<std::string> ids;
  DB* d = db();
  if (d == nullptr) return ids;
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "SELECT pane_id FROM agent_config");
    while (q.executeStep()) {
      if (q.getColumn(0).isText()) ids.push_back(q.getColumn(0).getString());
    }
  });
  if (!st) return std::unexpected(st.error());
  return ids;
}

bool paneRowsAvailable() { return db() != nullptr; }

}  // namespace zanu
