#pragma once
// Writers of toJSONIndent's two-space indented form member by member, for records whose fields
// are at hand: the bytes come out as writing the record's Json value would give them, without
// building (and then freeing) that value or copying the values it would hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// The indented form of v at the given nesting depth of an enclosing document, appended to out;
// with sorted set, object members (at every level) in ascending key order, as toJSONIndent of
// sortedKeys(v) writes them.
void appendJSONIndent(std::string& out, const Json& v, int depth, bool sorted);

// About the bytes appendJSONIndent writes for v (escapes may add a few): for reserving the
// output once, so a document of megabytes is not grown by doubling.
size_t jsonIndentSizeEstimate(const Json& v, int depth);

class JSONIndentArray;

// One object: "{}" when no member is written, else its members on their own lines.
class JSONIndentObject {
 public:
  explicit JSONIndentObject(std::string& out, int depth = 0) : out_(out), depth_(depth) {}
  JSONIndentObject(const JSONIndentObject&) = delete;
  JSONIndentObject& operator=(const JSONIndentObject&) = delete;

  void string(std::string_view key, std::string_view v);
  void integer(std::string_view key, int64_t v);
  void number(std::string_view key, double v);
  void value(std::string_view key, const Json& v, bool sorted = false);
  void stringList(std::string_view key, const std::vector<std::string>& v);
  // A nested object or array under key; finish it with end() before the next member.
  JSONIndentObject object(std::string_view key);
  JSONIndentArray array(std::string_view key);
  // Closes the object (writes "{}" when it has no member).
  void end();

 private:
  friend class JSONIndentArray;
  void key(std::string_view key);
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// One array: "[]" when no element is written, else its elements on their own lines.
class JSONIndentArray {
 public:
  JSONIndentArray(const JSONIndentArray&) = delete;
  JSONIndentArray& operator=(const JSONIndentArray&) = delete;

  void string(std::string_view v);
  void value(const Json& v, bool sorted = false);
  // A nested object as the next element; finish it with end() before the next element.
  JSONIndentObject object();
  void end();

 private:
  friend class JSONIndentObject;
  JSONIndentArray(std::string& out, int depth) : out_(out), depth_(depth) {}
  void element();
  std::string& out_;
  int depth_;
  bool first_ = true;
};

}  // namespace zanu
