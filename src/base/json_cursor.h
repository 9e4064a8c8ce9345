#pragma once
// A cursor over JSON text for readers that fill their own fields without building a tree. Each
// step accepts exactly what the JSON parser accepts for that part and returns false otherwise,
// so a reader can give up and leave the line to the parser.
#include <string>

#include "base/json_string.h"

namespace zanu {

struct JSONCursor {
  static constexpr int kMaxDepth = 128;

  const char* p;
  const char* end;
  int depth = 0;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    ws();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool literal(const char* s, size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 0; i < n; i++)
      if (p[i] != s[i]) return false;
    p += n;
    return true;
  }

  // A string at p; decoded into out when given.
  bool str(std::string* out) {
    ws();
    return readJSONString(p, end, out);
  }

  // A JSON number's grammar; isInt when it has neither fraction nor exponent, exponent when it
  // has one.
  bool number(bool& isInt, bool* exponent = nullptr) {
    ws();
    const char* s = p;
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    isInt = true;
    if (exponent) *exponent = false;
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      isInt = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      isInt = false;
      if (exponent) *exponent = true;
    }
    return p > s;
  }

  bool skipValue() {
    ws();
    if (p >= end) return false;
    switch (*p) {
      case '"': return str(nullptr);
      case 't': return literal("true", 4);
      case 'f': return literal("false", 5);
      case 'n': return literal("null", 4);
      case '[': return list([&] { return skipValue(); });
      case '{': return object([&](const std::string&) { return skipValue(); });
      default: {
        bool isInt;
        return number(isInt);
      }
    }
  }

  // Walks an object: for each member, onKey(key) reads the value and returns false to give up.
  template <class F>
  bool object(F&& onKey) {
    if (!eat('{')) return false;
    if (++depth > kMaxDepth) return false;
    if (eat('}')) {
      --depth;
      return true;
    }
    std::string key;
    do {
      if (!str(&key) || !eat(':')) return false;
      if (!onKey(key)) return false;
    } while (eat(','));
    if (!eat('}')) return false;
    --depth;
    return true;
  }

  template <class F>
  bool list(F&& onItem) {
    if (!eat('[')) return false;
    if (++depth > kMaxDepth) return false;
    if (eat(']')) {
      --depth;
      return true;
    }
    do {
      if (!onItem()) return false;
    } while (eat(','));
    if (!eat(']')) return false;
    --depth;
    return true;
  }
};

}  // namespace zanu
