#pragma once
// Strict record reading for the skill package's JSON files: keys match without regard to
// case (an exact match first), unknown keys are ignored, null leaves a field empty, and a
// value of the wrong JSON type fails the whole read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zanu::skillcmd {

class FieldReader {
 public:
  FieldReader(const Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}
  // The member for key, or nullptr when absent or null.
  const Json* find(std::string_view key);
  void str(std::string_view key, std::string& out);
  void optStr(std::string_view key, std::optional<std::string>& out);
  void boolean(std::string_view key, bool& out);
  void integer(std::string_view key, int64_t& out);
  void strings(std::string_view key, std::vector<std::string>& out);
  // The member when it is an object (nullptr when absent/null; a failure when another type).
  const Json* object(std::string_view key);
  const Json* array(std::string_view key);
  void typeError(std::string_view key, std::string_view want, const Json& got);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void setError(std::string e) {
    if (error_.empty()) error_ = std::move(e);
  }

 private:
  const Json& obj_;
  std::string record_;
  std::string error_;
};

// The JSON type word of a value as error texts name it ("string", "number", "object", ...).
std::string jsonTypeWord(const Json& v);

// Nesting allowed in the skill package's JSON (manifests, registry answers, its own files):
// their records are a few levels deep, and copying or writing a value recurses per level.
constexpr int kMaxSkillJSONDepth = 64;
// Parses text as JSON, refusing more nesting than maxDepth before the parser sees it; the
// failure carries the parser's message (or "nesting deeper than N").
Result<Json> parseJSONBounded(std::string_view text, int maxDepth = kMaxSkillJSONDepth);

}  // namespace zanu::skillcmd
