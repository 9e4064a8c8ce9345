#include "audit/audit.h"

#include "audit/pipeline.h"
#include "base/log.h"
#include "core/global_settings.h"

namespace zanu {

bool auditEnabled() {
  Json s = globalSettingsBlob();
  auto it = s.find("audit_enabled");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

Status auditInit() { return audit::Init(); }

void startAutonomy() {
  logf("[autonomy] config load failed (disabled): not available in this build");
}

}  // namespace zanu
