#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/json_object_map.h"

namespace zanu {

// The one JSON value type: objects keep their insertion order (records in field order).
using Json = nlohmann::basic_json<JsonObjectMap>;

// Compact JSON in the system's wire form: "<", ">", "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, control bytes as \b \f \n \r \t or \u00XX, invalid UTF-8 bytes as
// \ufffd, doubles in shortest round-trip form (20 not 20.0; 1e+21; 1e-07).
std::string toJSON(const Json& v);
// toJSON(sortedKeys(v)) without the sorted copy: object members in ascending key order.
std::string toJSONSorted(const Json& v);
// The bytes of toJSONSorted(v) handed to onChunk in order, a piece of some kilobytes at a time,
// without the whole text being made: for readers that only pass over it (hashes).
void toJSONSortedChunks(const Json& v, const std::function<void(std::string_view)>& onChunk);
// The code points toJSON(v) writes, counted without writing it: those below `from` and those
// from it on (from at U+0080 or above: what the writer adds is ASCII).
struct JSONCodePoints {
  int64_t below = 0, atOrAbove = 0;
};
JSONCodePoints countJSONCodePoints(const Json& v, char32_t from);
// Two-space indented form, same escaping; optional trailing newline.
std::string toJSONIndent(const Json& v, bool trailingNewline = true);
// A copy whose objects (recursively) have their keys in ascending byte order.
Json sortedKeys(const Json& v);
// The same value taken over: its members are moved, not copied.
Json sortedKeys(Json&& v);

// Strict parse: nullopt when the text is not JSON.
std::optional<Json> parseJSON(std::string_view text);
// Lenient parse: anything that is not a JSON object becomes {}.
Json parseJSONObject(std::string_view text);
// A JSON object's members other than those named in `leave`, which are checked as JSON but
// never built: for readers that want a record's small fields from a file of megabytes.
// nullopt when the text is not a JSON object, and also for what this walk leaves to parseJSON
// (surrogate escapes, invalid UTF-8, deep nesting): the caller then parses the text whole.
std::optional<Json> parseJSONObjectWithout(std::string_view text, std::initializer_list<std::string_view> leave);

// Lenient getters: a missing member or one of the wrong type gives the default.
// getInt accepts integers and truncates floating numbers toward zero.
std::string getString(const Json& obj, std::string_view key, std::string_view def = "");
int64_t getInt(const Json& obj, std::string_view key, int64_t def = 0);
double getDouble(const Json& obj, std::string_view key, double def = 0);
bool getBool(const Json& obj, std::string_view key, bool def = false);
// The member when present (any type), else nullptr.
const Json* getMember(const Json& obj, std::string_view key);

// The byte a one-letter escape stands for (the letter after the backslash: " \\ / b f n r t);
// 0 for "u" (four hex digits follow) and for any letter JSON does not allow.
constexpr char jsonEscapedByte(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace zanu
