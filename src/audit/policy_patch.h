#pragma once
// A typed patch of "policy.json" (what the autonomy loop may change) and its merge into the
// file's own JSON object, which keeps every key the policy record does not know.
#include <optional>
#include <string>
#include <vector>

#include "audit/policy.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu::audit {

struct PatchPreventive {
  bool enabled = false;
  std::string fail_mode;
};

struct PolicyPatch {
  std::vector<RuleOverride> rules_override;
  std::vector<CustomRule> custom_rules;
  std::optional<AllowList> allow_list;
  std::optional<PatchPreventive> preventive;
};

// Keys left out when empty or absent; {} for an empty patch.
Json policyPatchToJson(const PolicyPatch& p);
// null or absent reads as the empty patch; a member of the wrong type fails.
Result<PolicyPatch> decodePolicyPatch(const Json& j);

// Reads, merges and writes "policy.json" under the policy-file lock (a missing file starts
// from the default policy); the writer's validation decides, and on error the file stays.
Status applyPatch(const PolicyPatch& patch);
void mergeAutonomyPatch(Json& policy, const PolicyPatch& patch);
Json mergeByIDList(const std::vector<Json>& existing, const std::vector<Json>& added);
std::vector<Json> marshalList(const std::vector<RuleOverride>& overrides);
std::vector<Json> marshalList(const std::vector<CustomRule>& rules);

}  // namespace zanu::audit
