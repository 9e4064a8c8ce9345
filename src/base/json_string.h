#pragma once
// One JSON string (quotes included) in the wire form of toJSON, appended to out: for writers of
// fixed records that skip building a Json value.
#include <cstdint>
#include <string>
#include <string_view>

namespace zanu {

void appendJSONString(std::string& out, std::string_view s);

// Reads the JSON string that starts at p (its opening quote) as the JSON parser would, decoded
// into out when given, and moves p past its closing quote. False, with p anywhere, for any
// string the parser would refuse, and for one holding a surrogate escape (\ud800-\udfff),
// which readers that skip the tree leave to the parser.
bool readJSONString(const char*& p, const char* end, std::string* out);

// One compact object written member by member: the bytes toJSON writes for the same Json
// object, for records appended line by line (no tree is built and freed per line).
class JSONCompactObject {
 public:
  explicit JSONCompactObject(std::string& out) : out_(out) { out_ += '{'; }
  JSONCompactObject(const JSONCompactObject&) = delete;
  JSONCompactObject& operator=(const JSONCompactObject&) = delete;

  void string(std::string_view key, std::string_view v);
  void integer(std::string_view key, int64_t v);
  void number(std::string_view key, double v);
  void end() { out_ += '}'; }

 private:
  void key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace zanu
