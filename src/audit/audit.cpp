#include "audit/audit.h"

#include "base/log.h"
#include "core/global_settings.h"

namespace zanu {

bool auditEnabled() {
  Json s = globalSettingsBlob();
  auto it = s.find("audit_enabled");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

Status auditInit() {
  static const Status first = fail("not available in this build", ErrorKind::Unavailable);
  return first;
}

void startAutonomy() {
  logf("[autonomy] config load failed (disabled): not available in this build");
}

}  // namespace zanu
