#include "core/pane_row.h"

#include <map>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/read_cache.h"
#include "core/workspace_paths.h"

namespace zanu {

namespace {

#define ZANU_PANE_ROW_SELECT \
    "SELECT id, pane_id, title, termd_port, workspace, agent_type, role, config, active, " \
    "machine_id, default_model, init_script, node_url, COALESCE(allow_all_actions, 0), " \
    "COALESCE(reply_in_chinese, 0), COALESCE(use_custom_gateway, 0), COALESCE(use_mitm, 1), " \
    "COALESCE(proxy_enable, 0) FROM agent_config"

PaneRow paneRowFrom(const SqlRow& q) {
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
  r.initScript = q.text(11);
  r.nodeURL = q.text(12);
  r.allowAllActions = q.integer(13) != 0;
  r.replyInChinese = q.integer(14) != 0;
  r.useCustomGateway = q.integer(15) != 0;
  r.useMitm = q.integer(16) != 0;
  r.proxyEnable = q.integer(17) != 0;
  return r;
}

}  // namespace

// The rows read under the thread's outermost PaneRowReadScope; read errors are not kept.
struct PaneRowMemo : std::map<std::string, std::optional<PaneRow>, std::less<>> {};

PaneRowReadScope::PaneRowReadScope() = default;
PaneRowReadScope::~PaneRowReadScope() = default;

Result<std::optional<PaneRow>> loadPaneRow(std::string_view pane) {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  std::string target = normPaneID(pane);
  PaneRowMemo* memo = ThreadMemoScope<PaneRowMemo>::current();
  if (memo != nullptr) {
    if (auto it = memo->find(target); it != memo->end()) return it->second;
  }
  // Every gateway turn and many routes read a pane's row: kept until the next commit.
  static auto* kept = new ReadCache<std::optional<PaneRow>>(1024);  // never destroyed: requests may end after main
  auto row = kept->getOrError(*d, target, [&]() -> Result<std::optional<PaneRow>> {
    auto found = d->queryRow(ZANU_PANE_ROW_SELECT " WHERE pane_id=?", {target});
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<PaneRow>();
    return std::optional<PaneRow>(paneRowFrom(**found));
  });
  if (!row) return row;
  if (memo != nullptr) memo->emplace(target, *row);
  return row;
}

Result<std::vector<PaneRow>> listActivePaneRows() {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  auto rows = d->query(ZANU_PANE_ROW_SELECT " WHERE active=1");
  if (!rows) return std::unexpected(rows.error());
  std::vector<PaneRow> out;
  out.reserve(rows->size());
  for (const SqlRow& q : *rows) out.push_back(paneRowFrom(q));
  return out;
}

Result<int64_t> countPaneRows() {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  auto row = d->queryRow("SELECT COUNT(*) FROM agent_config");
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->integer(0) : 0;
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
