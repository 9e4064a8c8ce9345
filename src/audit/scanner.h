#pragma once
// The scanner: the rule set over one body, aware of JSON string values (paths, contexts, and
// fields of harmless encoded data left out).
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/event.h"
#include "audit/rules.h"

namespace zanu::audit {

struct Policy;

struct jsonStrRange {
  size_t start = 0, end = 0;
  std::string key, path;
};

// Every string value of a JSON body with its range and path, in input order; nullopt when the
// body is not indexed (it does not begin with "{" or "[", or it is not valid JSON).
std::optional<std::vector<jsonStrRange>> indexJSONStrings(std::string_view body);
bool isBenignField(std::string_view body, const jsonStrRange& r);
std::string matchContext(std::string_view body, size_t rs, size_t re, size_t s, size_t e);
std::string sanitizeContext(std::string_view s);

inline constexpr size_t kMaxSpansPerFinding = 100;

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual std::vector<Finding> Scan(std::string_view payload, const std::string& direction, const Policy* policy) = 0;
  virtual std::vector<Finding> ScanInline(std::string_view payload, const std::string& direction,
                                          const Policy* policy) = 0;
};

class BuiltinScanner : public Scanner {
 public:
  BuiltinScanner();
  // Builds the policy's rule set; on error the current set stays.
  Status SetPolicy(const Policy* policy);
  int RuleCount() const;
  std::shared_ptr<const RuleSet> currentSet() const;
  std::vector<Finding> Scan(std::string_view payload, const std::string& direction, const Policy* policy) override;
  std::vector<Finding> ScanInline(std::string_view payload, const std::string& direction,
                                  const Policy* policy) override;

 private:
  std::vector<Finding> scan(std::string_view payload, const std::string& direction, const Policy* policy,
                            bool inlineOnly);
  std::vector<BuiltinRule> builtin_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const RuleSet> set_;
};

}  // namespace zanu::audit
