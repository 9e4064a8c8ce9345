#pragma once
// The audit advisor pane w-6001 as start-up sees it.

namespace zanu {

inline constexpr const char* kAuditPolicyPane = "w-6001:main.0";

// Sets up the audit advisor pane; until the audit pipeline exists it only says so.
void setupAuditPolicyAgent();
// Stops the advisor pane's agent and deletes its rows when the pane exists.
void removeAuditPolicyPane();

}  // namespace zanu
