#pragma once
// The audit and breaker hooks the proxy is started with: the adapters into the turn recorder
// and the audit pipeline (mitm/adapters).
#include <memory>

#include "mitm/pump.h"

namespace zanu::mitm {

struct MITMHooks {
  std::shared_ptr<AuditHook> audit;
  std::shared_ptr<BreakerHook> breaker;
};

MITMHooks defaultMITMHooks();

}  // namespace zanu::mitm
