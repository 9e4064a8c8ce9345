#pragma once
// The audit advisor pane w-6001: at every start with auditing on, its skill and command link,
// its guidance file, the pane itself and its opening prompt; removed at a start with auditing off.
#include <string>

#include "base/error.h"

namespace zanu {

inline constexpr const char* kAuditPolicyPane = "w-6001:main.0";

// Sets up the audit advisor pane; every failure is logged and start-up goes on.
void setupAuditPolicyAgent();
// Stops the advisor pane's agent and deletes its rows when the pane exists.
void removeAuditPolicyPane();

// The skill folder "zanu-audit-policy" under the skills folder, rewritten from the embedded copy,
// and the "~/.local/bin/zanu-policy" link to its tool.
Status installAuditPolicySkill();
std::string auditPolicySkillDir();

}  // namespace zanu
