#pragma once
// Detection rules: the built-in table, custom rules from the policy, and the rule set a policy
// turns them into.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/event.h"
#include "base/error.h"

namespace zanu::audit {

struct Policy;

using Detector = std::function<std::vector<Span>(std::string_view)>;

struct BuiltinRule {
  std::string ID;
  std::string Label;
  std::string Category;
  std::string Severity;
  std::vector<std::string> ScanDirections;
  bool Inline = false;
  std::string DefaultAction;
  Detector Detect;
  // A pattern that matches wherever the detector could report (a prefilter); empty: always run.
  std::string prefilter;
};

// The compiled prefilter of a rule set: which rules can match at all in a buffer.
class RulePrefilter;

struct RuleSet {
  std::vector<BuiltinRule> Rules;
  std::shared_ptr<RulePrefilter> prefilter;  // built by BuildRuleSet
  // For each rule, whether it may report anything in buf (false only when it surely will not).
  std::vector<bool> candidates(std::string_view buf) const;
};

struct RuleMatch {
  std::string type, pattern, flags, path;
};

struct RuleOverride {
  std::string id;
  bool disabled = false;
  std::string severity;
  std::string default_action;
};

struct CustomRule {
  std::string id, label, category, severity;
  std::vector<std::string> scan_directions;
  bool inline_ = false;
  std::string default_action;
  RuleMatch match;
};

std::vector<BuiltinRule> BuiltinRules();
bool isBuiltinRuleID(std::string_view id);
bool validSeverity(std::string_view s);
bool validAction(std::string_view a);

// The rule set of a policy (null: the default policy).
Result<RuleSet> BuildRuleSet(const std::vector<BuiltinRule>& builtin, const Policy* policy);
Result<BuiltinRule> compileCustomRule(const CustomRule& c);
Result<std::vector<std::string>> loadDictFile(const std::string& path);
std::string expandUserPath(const std::string& path);

Detector regexDetect(const std::string& pattern);  // the pattern must compile
Detector dictDetect(std::vector<std::string> words);
std::vector<Span> detectAWSSecret(std::string_view b);
std::vector<Span> detectHighEntropy(std::string_view b);
std::vector<Span> detectIDCardCN(std::string_view b);
std::vector<Span> detectBankCard(std::string_view b);
double shannonEntropy(std::string_view b);
std::string maskPreview(std::string_view s);
// The error text of compiling pattern (empty when it compiles).
std::string regexCompileError(const std::string& pattern);

}  // namespace zanu::audit
