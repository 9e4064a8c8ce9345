#pragma once
// Per-agent audit overrides ("<workers>/<agent>/.zanu/audit-overrides.json") and the effective
// policy they make with the global one.
#include <optional>
#include <string>
#include <vector>

#include "audit/policy.h"

namespace zanu::audit {

struct AgentOverride {
  std::vector<RuleOverride> rules_override;
  std::vector<std::string> paths, content_hashes;  // "allow_list"
  std::optional<ResponsiblePersonsConfig> responsible_persons;
  bool empty() const;
};

Json agentOverrideToJson(const AgentOverride& o);
Result<AgentOverride> decodeAgentOverride(std::string_view body);
Status validateAgentOverride(const AgentOverride& o);
std::string agentOverridePath(const std::string& workersDir, const std::string& agent);

Result<std::optional<AgentOverride>> LoadAgentOverride(const std::string& workersDir, const std::string& agent);
Status SaveAgentOverride(const std::string& workersDir, const std::string& agent, const std::optional<AgentOverride>& o);
Policy MergeIntoEffective(const Policy* global, const AgentOverride* o);
std::vector<Finding> ApplyRulesOverrideToFindings(const std::vector<Finding>& findings,
                                                  const std::vector<RuleOverride>& overrides);

}  // namespace zanu::audit
