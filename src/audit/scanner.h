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
  size_t quote = 0;      // the opening quote; the value's bytes are (quote, end - 1)
  bool escaped = false;  // the value holds a backslash escape
};

// Every string value of a JSON body with its range and path, in input order; nullopt when the
// body is not indexed (it does not begin with "{" or "[", or it is not valid JSON).
std::optional<std::vector<jsonStrRange>> indexJSONStrings(std::string_view body);
// A field of harmless encoded data, judged by its key, path and the form of its decoded value:
// base64 text (of at least kMinBenignBase64 characters) under "signature" and under a long
// "data" of a ".source"; a "url" that is a base64 "data:image/" URL. Any other value under those keys is scanned like the rest.
bool isBenignField(std::string_view body, const jsonStrRange& r);
// A point where decoded and raw offsets of a JSON string's content meet (both from its start).
struct DecodeMark {
  size_t dec = 0, raw = 0;
};
// The decoded value of a JSON string's raw content (between its quotes) appended to out,
// escapes resolved; a lone surrogate becomes U+FFFD and a backslash that starts no escape
// stands for itself. marks, when given, gets a point every so many escapes.
void appendDecodedJSONString(std::string_view content, std::string& out, std::vector<DecodeMark>* marks = nullptr);
// The content offset of the escape or byte that holds decoded byte d: where it starts, or
// (end) just after it; the walk starts at from.
size_t rawOffsetOfDecoded(std::string_view content, size_t d, bool end, DecodeMark from = {});
// Base64 text (standard or URL-safe alphabet, "=" padding) of at least minLen characters.
bool isBase64Text(std::string_view s, size_t minLen = 1);
inline constexpr size_t kMinBenignBase64 = 64;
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
