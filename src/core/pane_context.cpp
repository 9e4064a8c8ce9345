#include "core/pane_context.h"

#include "core/db.h"
#include "core/pane_row.h"
#include "core/read_cache.h"

namespace zanu {

Result<std::optional<int64_t>> paneMachineID(std::string_view paneTarget) {
  auto row = loadPaneRow(paneTarget);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return (*row)->machineID;
}

Result<std::optional<PaneQueueTask>> newestQueueTaskForPane(std::string_view shortPane) {
  DB* d = db();
  if (d == nullptr) return fail("database not open", ErrorKind::Unavailable);
  // Every gateway turn and runtime event asks: kept until the next commit.
  static auto* kept = new ReadCache<std::optional<PaneQueueTask>>(256);  // never destroyed: turns may end after main
  return kept->getOrError(*d, std::string(shortPane), [&]() -> Result<std::optional<PaneQueueTask>> {
    auto found = d->queryRow(
        "SELECT id, workspace_id, work_item_id, artifact_id, handoff_id, employee_id "
        "FROM agent_queue WHERE target_pane_id=? ORDER BY id DESC LIMIT 1",
        {std::string(shortPane)});
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<PaneQueueTask>();
    const SqlRow& q = **found;
    return std::optional<PaneQueueTask>(
        PaneQueueTask{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)});
  });
}

}  // namespace zanu
