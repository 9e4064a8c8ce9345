#include "app/startup_hook.h"

#include "base/log.h"
#include "base/tasks.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "hub/chat_hub.h"
#include "queue/dispatch.h"

namespace zanu {

void startupStatusHook(const std::string& pane, paneSt oldSt, paneSt newSt) {
  if (oldSt.Status.value_or("") != "thinking" || newSt.Status.value_or("") != "idle") return;
  spawnTask("queue-dispatch", [pane] { dispatchQueue(pane); });

  // shortPaneID removes only the first ":main.0".
  std::string worker = shortPaneID(pane);
  DB* d = db();
  if (d == nullptr) return;
  auto rows = d->query("SELECT pane_id FROM pane_agents WHERE agent_name=? AND status='active'",
                       {worker});
  if (!rows) return;
  Json data = {{"protocol", "zanu/v1"},
               {"from", worker},
               {"type", "task_result"},
               {"data",
                {{"worker", worker},
                 {"status", "idle"},
                 {"message", "Worker " + worker + " finished (thinking \u2192 idle)"}}}};
  for (const SqlRow& row : *rows) {
    std::string master = row.text(0);
    theChatHub().broadcast(master, "worker_idle", data);
    logf("[hook] notified master {} (chatbus): worker {} idle", master, worker);
  }
}

}  // namespace zanu
