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
    "COALESCE(proxy_enable, 0), project_template, role_template, source_kind, source_ref, " \
    "tg_token, tg_chat_id, COALESCE(tg_enable, 0) FROM agent_config"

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
  // Columns 18 to 23, all text.
  std::string PaneRow::*const laterTexts[] = {&PaneRow::projectTemplate, &PaneRow::roleTemplate,
                                              &PaneRow::sourceKind,      &PaneRow::sourceRef,
                                              &PaneRow::tgToken,         &PaneRow::tgChatID};
  int col = 18;
  for (std::string PaneRow::*field : laterTexts) r.*field = q.text(col++);
  r.tgEnable = q.integer(24) == 1;
  return r;
}

Result<std::vector<SqlRow>> queryRows(const std::string& sql, const std::vector<SqlValue>& params = {}) {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  return d->query(sql, params);
}

Result<std::vector<PaneRow>> queryPaneRows(const std::string& sql, const std::vector<SqlValue>& params = {}) {
  auto rows = queryRows(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PaneRow> out;
  out.reserve(rows->size());
  for (const SqlRow& q : *rows) out.push_back(paneRowFrom(q));
  return out;
}

// The first column of each row that holds text.
Result<std::vector<std::string>> queryTexts(const std::string& sql) {
  auto rows = queryRows(sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const SqlRow& r : *rows) {
    if (!r.values.empty() && std::holds_alternative<std::string>(r.values[0])) out.push_back(r.text(0));
  }
  return out;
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

Result<std::vector<PaneRow>> listActivePaneRows() { return queryPaneRows(ZANU_PANE_ROW_SELECT " WHERE active=1"); }

Result<std::vector<PaneRow>> listPaneRows() { return queryPaneRows(ZANU_PANE_ROW_SELECT " ORDER BY pane_id ASC"); }

Result<std::vector<PaneRow>> listPaneRoster() {
  return queryPaneRows(ZANU_PANE_ROW_SELECT " WHERE title IS NOT NULL AND agent_type IS NOT NULL "
                       "ORDER BY termd_port DESC, pane_id");
}

Result<std::vector<std::string>> listBuiltInAgentPaneIDs(bool localOnly) {
  if (localOnly) {
    return queryTexts("SELECT pane_id FROM agent_config WHERE agent_type IN ('zanu','dispatcher','secretary') AND "
                      "COALESCE(machine_id,0)=0");
  }
  return queryTexts("SELECT pane_id FROM agent_config WHERE agent_type IN ('zanu','dispatcher','secretary')");
}

Result<std::vector<PaneRow>> listPaneRowsOfMachine(std::string_view machineID) {
  return queryPaneRows(ZANU_PANE_ROW_SELECT " WHERE machine_id = ? ORDER BY updated_at DESC, id DESC",
                       {std::string(machineID)});
}

Result<bool> anyPaneOnNode(std::string_view nodeURL) {
  auto rows = queryRows(
      "SELECT 1 FROM agent_config WHERE rtrim(node_url, '/') = ? AND rtrim(node_url, '/') <> '' LIMIT 1",
      {std::string(nodeURL)});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

Result<std::vector<PaneRow>> listPaneRowsWithTGToken(std::string_view token) {
  return queryPaneRows(ZANU_PANE_ROW_SELECT " WHERE tg_enable=1 AND tg_token=?", {std::string(token)});
}

Result<std::vector<std::string>> listEnabledTGTokens() {
  return queryTexts("SELECT DISTINCT tg_token FROM agent_config WHERE tg_enable=1 AND COALESCE(tg_token,'')<>''");
}

Result<int64_t> countPaneRows() {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed", ErrorKind::Unavailable);
  auto row = d->queryRow("SELECT COUNT(*) FROM agent_config");
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->integer(0) : 0;
}

Result<std::vector<std::string>> listPaneIDs() { return queryTexts("SELECT pane_id FROM agent_config"); }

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
