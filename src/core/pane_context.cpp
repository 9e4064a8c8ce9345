#include "core/pane_context.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/db.h"

namespace zanu {

namespace {
std::string textColumn(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}
}  // namespace

Result<std::optional<int64_t>> paneMachineID(std::string_view paneTarget) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::optional<int64_t> machine;
  Status st = d->withStatement("SELECT machine_id FROM agent_config WHERE pane_id=?",
                               [&](SQLite::Statement& q) {
    q.bind(1, std::string(paneTarget));
    if (q.executeStep() && !q.getColumn(0).isNull()) machine = q.getColumn(0).getInt64();
  });
  if (!st) return std::unexpected(st.error());
  return machine;
}

Result<std::optional<PaneQueueTask>> newestQueueTaskForPane(std::string_view shortPane) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::optional<PaneQueueTask> task;
  Status st = d->withStatement(
      "SELECT id, workspace_id, work_item_id, artifact_id, handoff_id, employee_id "
      "FROM agent_queue WHERE target_pane_id=? ORDER BY id DESC LIMIT 1",
      [&](SQLite::Statement& q) {
    q.bind(1, std::string(shortPane));
    if (!q.executeStep()) return;
    task = PaneQueueTask{q.getColumn(0).getInt64(), textColumn(q, 1), textColumn(q, 2),
                         textColumn(q, 3),          textColumn(q, 4), textColumn(q, 5)};
  });
  if (!st) return std::unexpected(st.error());
  return task;
}

}  // namespace zanu
