#pragma once
// Shared by the audit tests: a temporary home with the audit and workers roots, and events.
#include <string>

#include "audit/event.h"
#include "audit/store.h"
#include "base/files.h"
#include "support/temp_home.h"

namespace zanu::audit::testutil {

struct AuditHome : test::TempHome {
  std::string auditRoot() const { return stateRoot() + "/audit"; }
  std::string workersRoot() const { return stateRoot() + "/workers"; }
  std::unique_ptr<Store> openStore() {
    auto s = NewStore(auditRoot(), workersRoot());
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
};

inline Event sampleEvent(const std::string& agent, const std::string& preview = "p") {
  Envelope env;
  env.AgentID = agent;
  env.AgentType = "claude";
  env.SourceChannel = "mitm";
  env.Provider = "anthropic";
  env.Model = "m<1>";
  env.Direction = "outbound";
  env.Payload = "hello";
  Event e = buildEvent("host_0123456789abcdef", std::string(kDefaultPolicyHash), env);
  Finding f{"secret.jwt", "1", "high", "secret", 1, {{0, 3, preview, "", ""}}};
  e.findings.push_back(f);
  return e;
}

}  // namespace zanu::audit::testutil
