#pragma once
// Auditing as start-up and the settings see it.
#include "base/error.h"

namespace zanu {

// True only when the stored settings object has "audit_enabled": true (read on each call).
bool auditEnabled();
// Builds the audit pipeline once (audit::Init); later calls return the first result.
Status auditInit();
// Loads the autonomy configuration and starts its loop; without it, logs and returns.
void startAutonomy();

}  // namespace zanu
