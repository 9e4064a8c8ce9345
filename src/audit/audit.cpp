#include "audit/audit.h"

#include "audit/autonomy.h"
#include "audit/autonomy_cmd.h"
#include "audit/pipeline.h"
#include "base/log.h"
#include "core/global_settings.h"

namespace zanu {

bool auditEnabled() {
  auto s = globalSettingsShared();
  auto it = s->find("audit_enabled");
  return it != s->end() && it->is_boolean() && it->get<bool>();
}

Status auditInit() { return audit::Init(); }

void startAutonomy() {
  auto cfg = audit::LoadAutonomyConfig("");
  if (!cfg) {
    logf("[autonomy] config load failed (disabled): {}", cfg.error().message);
    return;
  }
  audit::StartAutonomy(*cfg);
  // The route table is built later in start-up; it binds the decision routes only now.
  audit::setAutonomyRoutesEnabled(true);
}

}  // namespace zanu
