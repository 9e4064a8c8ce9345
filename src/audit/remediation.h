#pragma once
// Model-written remediation advice for an escalated incident. Only finding metadata (rule ids,
// severities, counts, masked previews) leaves the machine, never the captured payload.
#include <string>
#include <vector>

#include "audit/event.h"
#include "audit/policy.h"
#include "base/error.h"

namespace zanu::audit {

struct AIRemediation {
  std::string summary, severity_explain;
  std::vector<std::string> immediate_actions, agent_guidance, longer_term;
};

extern const char* const kRemediationSystemPrompt;

Result<std::string> buildAIPrompt(const Event& e);
Result<AIRemediation> callAIRemediation(const AIRemediationConfig& cfg, const Event& e);

}  // namespace zanu::audit
