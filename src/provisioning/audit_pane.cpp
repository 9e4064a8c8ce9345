#include "provisioning/audit_pane.h"

#include "base/log.h"
#include "core/db.h"
#include "launch/agent_start.h"

namespace zanu {

void setupAuditPolicyAgent() {
  logf("[startup] audit enabled: the audit advisor pane {} is not available in this build",
       kAuditPolicyPane);
}

void removeAuditPolicyPane() {
  DB* d = db();
  if (d == nullptr) return;
  auto row = d->queryRow("SELECT COUNT(*) FROM agent_config WHERE pane_id=?",
                         {std::string(kAuditPolicyPane)});
  if (!row || !*row || (*row)->integer(0) == 0) return;
  stopAgentByPaneID(kAuditPolicyPane);
  if (auto r = d->run("DELETE FROM pane_agents WHERE pane_id='w-6001' OR agent_name='w-6001'"); !r) {
    logf("[startup] failed to remove audit advisor bindings: {}", r.error().message);
  }
  if (auto r = d->run("DELETE FROM agent_config WHERE pane_id=?", {std::string(kAuditPolicyPane)}); !r) {
    logf("[startup] failed to remove audit advisor pane: {}", r.error().message);
  }
}

}  // namespace zanu
