#include "agent/queue_items.h"

#include <cmath>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

constexpr const char* kSelect =
    "SELECT q.id, q.pane_id, q.message, q.type, q.status, q.priority, q.step_kind, "
    "q.step_index, q.title, q.result_summary, q.result_payload, q.target_pane_id, "
    "q.created_by, q.workspace_id, q.work_item_id, q.artifact_id, q.handoff_id, "
    "q.employee_id, m.label, ac.title, q.workflow_id, q.parent_id, q.target_machine_id, "
    "q.created_at, q.sent_at, q.completed_at "
    "FROM agent_queue q "
    "LEFT JOIN machines m ON q.target_machine_id = m.id "
    "LEFT JOIN agent_config ac ON ac.pane_id = q.pane_id";
constexpr const char* kOrder =
    " ORDER BY q.workflow_id ASC, q.step_index ASC, q.priority DESC, q.id ASC";

std::string text(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

int64_t integer(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? 0 : c.getInt64();
}

// Decoded numbers are floating point, as a generic decoder gives them.
Json floatNumbers(Json v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (auto& item : v) item = floatNumbers(std::move(item));
  }
  return v;
}

Json rowMap(SQLite::Statement& q) {
  Json row = Json::object();
  row["id"] = integer(q, 0);
  row["pane_id"] = shortPaneID(text(q, 1));
  row["message"] = text(q, 2);
  row["type"] = text(q, 3);
  row["status"] = text(q, 4);
  row["priority"] = integer(q, 5);
  row["step_kind"] = text(q, 6);
  row["step_index"] = integer(q, 7);
  row["title"] = text(q, 8);
  row["result_summary"] = text(q, 9);
  row["result_payload"] = parseJSONOrString(text(q, 10));
  const char* texts[] = {"target_pane_id", "created_by", "workspace_id", "work_item_id",
                         "artifact_id",    "handoff_id", "employee_id",  "machine_label",
                         "pane_title"};
  for (int i = 0; i < 9; ++i) row[texts[i]] = text(q, 11 + i);
  const char* ints[] = {"workflow_id", "parent_id", "target_machine_id"};
  for (int i = 0; i < 3; ++i) {
    if (!q.getColumn(20 + i).isNull()) row[ints[i]] = q.getColumn(20 + i).getInt64();
  }
  const char* times[] = {"created_at", "sent_at", "completed_at"};
  for (int i = 0; i < 3; ++i) {
    if (!q.getColumn(23 + i).isNull()) row[times[i]] = q.getColumn(23 + i).getString();
  }
  // A map on the wire: keys in ascending order, like every free-form object.
  return sortedKeys(row);
}

}  // namespace

Result<Json> listQueueItems(std::string_view pane, std::string_view status,
                            std::string_view workflowID) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::string sql = kSelect;
  std::vector<std::string> params;
  std::vector<std::string> where;
  if (!pane.empty()) {
    where.push_back("q.pane_id = ?");
    params.push_back(normPaneID(pane));
  }
  if (!status.empty()) {
    where.push_back("q.status = ?");
    params.emplace_back(status);
  }
  if (!workflowID.empty()) {
    // Bound as text: the INTEGER column's affinity compares it numerically.
    where.push_back("q.workflow_id = ?");
    params.emplace_back(workflowID);
  }
  if (!where.empty()) sql += " WHERE " + joinStrings(where, " AND ");
  sql += kOrder;

  Json rows = Json::array();
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, sql);
    for (size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
    while (q.executeStep()) rows.push_back(rowMap(q));
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

Result<Json> getQueueItem(int64_t id) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::optional<Json> row;
  std::string sql(kSelect);
  sql.append(" WHERE q.id = ?");
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, sql);
    q.bind(1, id);
    if (q.executeStep()) row = rowMap(q);
  });
  if (!st) return std::unexpected(st.error());
  if (!row) return fail("queue item not found");
  return *row;
}

Json parseJSONOrString(std::string_view text) {
  if (isBlank(text)) return "";
  auto parsed = parseJSON(text);
  if (!parsed) return std::string(text);
  // A decoded object is a map: written with its keys in ascending order.
  return sortedKeys(floatNumbers(std::move(*parsed)));
}

int64_t intValue(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    return parseInt64(v.get<std::string>()).value_or(0);
  }
  return 0;
}

std::optional<int64_t> nullableInt(const Json& v) {
  int64_t n = intValue(v);
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace zanu
