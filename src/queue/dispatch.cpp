#include "queue/dispatch.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/zanu_delivery.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "panes/send_worker.h"
#include "platform/tmux.h"
#include "workspace/machines.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

struct DispatchState {
  std::mutex mu;
  DispatchPause pause;
  // One lock per pane (normalised id), created on first use and kept.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> paneLocks;
};

DispatchState& state() {
  static DispatchState s;
  return s;
}

std::shared_ptr<std::mutex> paneDispatchLock(std::string_view pane) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.paneLocks.find(pane);
  if (it == s.paneLocks.end()) {
    it = s.paneLocks.emplace(std::string(pane), std::make_shared<std::mutex>()).first;
  }
  return it->second;
}

void pauseBetweenDeliveries() {
  DispatchPause p;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    p = s.pause;
  }
  if (p) {
    p(kDispatchPause);
  } else {
    std::this_thread::sleep_for(kDispatchPause);
  }
}

// A failure leaves the row waiting; it is delivered again at the next dispatch.
void markSent(int64_t id) {
  if (DB* d = db()) {
    (void)d->run("UPDATE agent_queue SET status='sent', sent_at=datetime('now') WHERE id=?", {id});
  }
}

struct QueuedRow {
  int64_t id = 0;
  std::string message, type;
  std::optional<int64_t> machineID;
};

}  // namespace

void setDispatchPause(DispatchPause pause) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.pause = std::move(pause);
}

Status forwardQueueToMachine(int64_t machineID, std::string_view pane, std::string_view message,
                             std::string_view type) {
  auto machine = findMachineByID(std::to_string(machineID));
  if (!machine) return std::unexpected(machine.error());
  std::string url = getString(*machine, "url");
  if (url.empty()) return fail(fmt::format("machine {} missing url", machineID));
  return remoteQueuePush(url, getString(*machine, "token"), shortPaneID(pane), message, type);
}

void dispatchQueue(std::string_view paneView) {
  const std::string pane(paneView);
  auto lock = paneDispatchLock(pane);
  std::lock_guard held(*lock);

  DB* d = db();
  if (d == nullptr) return;
  auto selected = d->query(
      "SELECT id, message, type, target_machine_id FROM agent_queue "
      "WHERE pane_id=? AND status IN ('pending','queued') ORDER BY priority DESC, id ASC",
      {pane});
  if (!selected) return;
  std::vector<QueuedRow> rows;
  for (const SqlRow& r : *selected) {
    QueuedRow row{r.integer(0), r.text(1), r.text(2), std::nullopt};
    if (!r.isNull(3)) row.machineID = r.integer(3);
    rows.push_back(std::move(row));
  }

  const std::string short_ = shortPaneID(pane);
  for (size_t i = 0; i < rows.size(); ++i) {
    const QueuedRow& row = rows[i];
    if (row.machineID) {
      // The pane of that id here is another agent: a row meant for the other machine waits.
      Status fwd = forwardQueueToMachine(*row.machineID, pane, row.message, row.type);
      if (fwd) {
        markSent(row.id);
      } else {
        logf("[queue] failed to forward msg id={} to machine {}: {}", row.id, *row.machineID,
             fwd.error().message);
      }
      continue;
    }

    std::string workspace;
    if (row.type != "command" && paneAgentType(pane) == "zanu") workspace = paneWorkspace(short_);
    if (!workspace.empty()) {
      spawnTask("zanu-deliver " + short_, [short_, workspace, message = row.message] {
        deliverZanuMessage(short_, workspace, message);
      });
    } else if (row.type == "command") {
      // "--": a message starting with "-" is keys, never a tmux option.
      auto r = tmuxOnPane("send-keys", pane, {"--", row.message, "Enter"});
      if (!r) {
        logf("[queue] failed to dispatch msg id={} to {}: {}", row.id, short_, r.error().message);
        continue;
      }
    } else {
      SendResult sent = sendTextToPane(pane, row.message, true);
      if (!sent) {
        logf("[queue] failed to dispatch msg id={} to {}: {}", row.id, short_,
             sent.error().Message);
        continue;
      }
    }
    markSent(row.id);
    if (i + 1 < rows.size()) pauseBetweenDeliveries();
  }
  if (!rows.empty()) logf("[queue] dispatched {} msg(s) to {}", rows.size(), short_);
}

}  // namespace zanu
