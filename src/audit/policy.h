#pragma once
// The audit policy file "~/zanu-ai/audit/policy.json": its record with every default, loading
// and validation, the two writers, the allow-list test and the resolution of recipients.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audit/rules.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu::audit {

struct AllowList {
  std::vector<std::string> paths, content_hashes, agents;
};

struct NotifyConfig {
  std::string min_severity = "medium";
  int64_t window_seconds = 3600;
  int64_t max_per_agent_per_rule = 50;
  int64_t cooldown_seconds = 86400;
  std::vector<Json> channels;
  bool suspended = false;
};

struct PreventiveConfig {
  bool enabled = false;
  std::string fail_mode = "open";
};

struct ResponsiblePersonsConfig {
  std::vector<std::string> default_;
  std::map<std::string, std::vector<std::string>> by_severity, by_agent, by_user, by_rule;
  bool empty() const {
    return default_.empty() && by_severity.empty() && by_agent.empty() && by_user.empty() && by_rule.empty();
  }
  // Recipients for an event: trimmed, without blanks and duplicates, sorted.
  std::vector<std::string> Resolve(const std::string& severity, const std::string& agent, const std::string& user,
                                   const std::vector<std::string>& ruleIDs) const;
};

struct AIRemediationConfig {
  bool enabled = false;
  std::string endpoint, model, api_key;
  int64_t max_tokens = 0, timeout_seconds = 0;
};

struct IncidentResponseConfig {
  bool enabled = false;
  std::string trigger_min_severity = "high";
  int64_t cooldown_seconds = 1800;
  std::string output_dir;
  std::string email_template = "default";
  std::vector<std::string> languages{"zh-CN", "en"};
  std::string email_from;
  AIRemediationConfig ai_remediation;
};

struct AllowlistDecision {
  bool Suppressed = false;
  std::string Reason;  // "agent", "path" or "content_hash"
  std::string Match;
};

struct Policy {
  std::string Hash{kDefaultPolicyHash};
  int64_t version = 1;
  bool enabled = true;
  std::string fail_mode = "open";
  std::vector<RuleOverride> rules_override;
  std::vector<CustomRule> custom_rules;
  AllowList allow_list;
  NotifyConfig notify;
  PreventiveConfig preventive;
  ResponsiblePersonsConfig responsible_persons;
  IncidentResponseConfig incident_response;
  Json retention;  // free objects, left out when empty
  Json ai_assist;

  AllowlistDecision CheckAllowList(const std::string& agent, const std::string& payloadRef,
                                   const std::string& payloadDigest) const;
};

// Decodes a document over the defaults (absent or null keys keep them, unknown keys are
// ignored); a member of the wrong type fails with its JSON path.
Result<Policy> decodePolicy(std::string_view body);
// The serialised record (the effective-policy route): every key but the hash.
Json policyToJson(const Policy& p);
Json ruleOverrideToJson(const RuleOverride& o);
Json responsiblePersonsToJson(const ResponsiblePersonsConfig& r);
Result<RuleOverride> decodeRuleOverride(const Json& j, const std::string& where);
Json customRuleToJson(const CustomRule& c);
Result<CustomRule> decodeCustomRule(const Json& j, const std::string& where);
Result<ResponsiblePersonsConfig> decodeResponsiblePersons(const Json& j, const std::string& where);
// The checks shared by the loader and the writer; the first fault wins.
Status validatePolicy(Policy& p);

std::string DefaultPolicyPath();
Result<Policy> LoadPolicy(const std::string& path);
Result<std::string> WriteGlobalPolicy(std::string_view body);
Result<std::string> ReadGlobalPolicyRaw();
Result<std::string> AddToAllowList(const std::string& kind, const std::string& value);
// One locked read-modify-write of the policy document (a missing file reads as {}): modify gets
// the document and returns the body to write (through WriteGlobalPolicy's checks) or an error.
Result<std::string> ModifyGlobalPolicy(const std::function<Result<std::string>(const std::string& current)>& modify);

// Two-space indentation of a JSON text's own tokens (keys, order, numbers and strings kept; <,
// > and & inside strings escaped). The text must be valid JSON.
std::string reindentJSON(std::string_view body);

}  // namespace zanu::audit
