#include "base/json.h"
#include "base/json_string.h"
#include "base/json_cursor.h"
#include "base/json_indent.h"

#include <algorithm>

#include <charconv>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace zanu {
namespace {

// Printable ASCII that goes out as it is.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The end of the run of plain bytes that starts at i. Sixteen at a time where SSE2 is there.
size_t plainRunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes of 0x80 and above are negative, so one compare finds them and controls.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                _mm_cmplt_epi8(v, low));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                           _mm_cmpeq_epi8(v, amp)));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size() && plainByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Walks s as the writer writes it, in pieces: onText gets ASCII text (runs that stand as they
// are, and the escapes), onRune a code point from U+0080 on that stands as it is, with its
// bytes. One walk serves the writer and the counter of what it writes.
template <class OnText, class OnRune>
void walkString(std::string_view s, OnText onText, OnRune onRune) {
  size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: such runs go whole rather than byte by byte.
    size_t run = plainRunEnd(s, i);
    if (run > i) {
      onText(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': onText("\\\""); break;
        case '\\': onText("\\\\"); break;
        case '\b': onText("\\b"); break;
        case '\f': onText("\\f"); break;
        case '\n': onText("\\n"); break;
        case '\r': onText("\\r"); break;
        case '\t': onText("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            onText(std::string_view(escape, sizeof escape));
          } else {
            onText(s.substr(i, 1));  // DEL stands as it is
          }
      }
      ++i;
      continue;
    }
    DecodedRune r = decodeRune(s, i);
    if (!r.valid) {
      onText("\\ufffd");
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      onText(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      onRune(s.substr(i, r.size), r.rune);
    }
    i += r.size;
  }
}

template <class Out>
void writeString(Out& out, std::string_view s) {
  out += '"';
  walkString(
      s, [&](std::string_view text) { out += text; }, [&](std::string_view bytes, char32_t) { out += bytes; });
  out += '"';
}

template <class Out>
void writeDouble(Out& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // not representable in JSON
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as d, then placed by hand: fixed notation of the
  // exact value would print digits no shorter form needs (12345678901234567168).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (neg) out += '-';
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    // Exponents as encoding/json writes them: "1e-07" is "1e-7", "1e+21" keeps its sign.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  int point = exp10 + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
}

template <class Out, class N>
void appendNumber(Out& out, N n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

template <class Out>
void indentedNewline(Out& out, int depth, int indent = 2) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * static_cast<size_t>(indent), ' ');
}

template <class Out>
void writeValue(Out& out, const Json& v, int indent, int depth, bool sorted = false) {
  auto newline = [&](int d) { indentedNewline(out, d, indent); };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const Json& value) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        writeString(out, key);
        out += indent ? ": " : ":";
        writeValue(out, value, indent, depth + 1, sorted);
      };
      if (sorted) {
        // The members in key order without copying the document.
        std::vector<std::pair<const std::string*, const Json*>> keys;
        keys.reserve(v.size());
        for (const auto& [key, value] : v.items()) keys.emplace_back(&key, &value);
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        // Duplicate keys cannot occur in an object, so the order is total.
        for (const auto& [key, value] : keys) member(*key, *value);
      } else {
        for (const auto& [key, value] : v.items()) member(key, value);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        writeValue(out, el, indent, depth + 1, sorted);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      appendNumber(out, v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendNumber(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeDouble(out, v.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// About the written size of a value, so the output is allocated once: a document of megabytes
// grown by doubling is copied, and its fresh pages faulted in, several times over. Strings count
// by their bytes (escapes make a few longer), the rest by a small allowance.
size_t estimateWrittenSize(const Json& v, int indent, int depth) {
  const size_t lineBreak = indent ? 1 + static_cast<size_t>(depth + 1) * static_cast<size_t>(indent) : 0;
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 2 + lineBreak;
      for (const auto& [key, value] : v.items()) n += key.size() + 4 + lineBreak + estimateWrittenSize(value, indent, depth + 1);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2 + lineBreak;
      for (const auto& el : v) n += 1 + lineBreak + estimateWrittenSize(el, indent, depth + 1);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

// Room for the estimate and a margin for escapes; small values keep the usual small start.
void reserveForWriting(std::string& out, const Json& v, int indent) {
  if (!v.is_structured() && !v.is_string()) return;
  size_t n = estimateWrittenSize(v, indent, 0);
  out.reserve(std::max<size_t>(256, n + n / 32 + 16));
}

// Nesting limit for documents read from outside, as Go's decoder has: the writer and
// sortedKeys recurse, so an absurdly deep document must not reach them.
constexpr int kMaxDepth = 10000;

bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { writeString(out, s); }

namespace {

// Moves p past bytes that stand for themselves in a string: not '"', '\\', a control character
// or a byte of a multi-byte sequence. Sixteen at a time where SSE2 is there.
void plainRun(const char*& p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes of 0x80 and above are negative, so one compare finds them and controls.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                _mm_cmplt_epi8(v, low));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask) {
      p += __builtin_ctz(mask);
      return;
    }
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
    ++p;
  }
}

// Where the string whose text goes on at p ends (its closing quote), or end: an escape's
// backslash and the byte after it are stepped over.
const char* closingQuote(const char* p, const char* end) {
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return end;
    // The quote is escaped when an odd number of backslashes stands right before it.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return q;
    p = q + 1;
  }
  return end;
}

// A decoded string past this size has the rest of its room reserved at once: a text of
// megabytes is not grown, copied and given new pages by doubling.
constexpr size_t kReserveRestFrom = 1u << 20;

}  // namespace

bool readJSONString(const char*& p, const char* end, std::string* out) {
  if (p >= end || *p != '"') return false;
  ++p;
  if (out) out->clear();
  bool reserved = false;
  for (;;) {
    const char* run = p;
    plainRun(p, end);
    if (out && p > run) {
      if (!reserved && out->size() + static_cast<size_t>(p - run) >= kReserveRestFrom) {
        // The decoded text is never longer than its escaped form.
        reserved = true;
        out->reserve(out->size() + static_cast<size_t>(closingQuote(run, end) - run));
      }
      out->append(run, static_cast<size_t>(p - run));
    }
    if (p >= end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const DecodedRune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0);
      if (!r.valid) return false;
      if (out) out->append(p, r.size);
      p += r.size;
      continue;
    }
    // An escape.
    if (end - p < 2) return false;
    const char e = p[1];
    if (e != 'u') {
      const char plain = jsonEscapedByte(e);
      if (plain == 0) return false;
      if (out) out->push_back(plain);
      p += 2;
      continue;
    }
    if (end - p < 6) return false;
    unsigned cp = 0;
    for (int i = 2; i < 6; i++) {
      const int h = hexDigitValue(p[i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<unsigned>(h);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p += 6;
    if (out) appendUTF8(*out, static_cast<char32_t>(cp));
  }
}

namespace {

void countCodePoints(const Json& v, char32_t from, JSONCodePoints& c) {
  auto text = [&](std::string_view s) {
    c.below += 2;  // the quotes
    walkString(
        s, [&](std::string_view ascii) { c.below += static_cast<int64_t>(ascii.size()); },
        [&](std::string_view, char32_t rune) { (rune >= from ? c.atOrAbove : c.below)++; });
  };
  auto separators = [&](size_t n) { c.below += 2 + (n == 0 ? 0 : static_cast<int64_t>(n) - 1); };
  switch (v.type()) {
    case Json::value_t::object:
      separators(v.size());  // braces and commas
      for (const auto& [key, el] : v.items()) {
        text(key);
        ++c.below;  // the colon
        countCodePoints(el, from, c);
      }
      return;
    case Json::value_t::array:
      separators(v.size());  // brackets and commas
      for (const auto& el : v) countCodePoints(el, from, c);
      return;
    case Json::value_t::string:
      text(v.get_ref<const std::string&>());
      return;
    default: {
      std::string scalar;  // a number or a literal: a few ASCII characters
      writeValue(scalar, v, 0, 0);
      c.below += static_cast<int64_t>(scalar.size());
    }
  }
}

}  // namespace

JSONCodePoints countJSONCodePoints(const Json& v, char32_t from) {
  JSONCodePoints c;
  countCodePoints(v, from, c);
  return c;
}

std::string toJSON(const Json& v) {
  std::string out;
  reserveForWriting(out, v, 0);
  writeValue(out, v, 0, 0);
  return out;
}

std::string toJSONSorted(const Json& v) {
  std::string out;
  reserveForWriting(out, v, 0);
  writeValue(out, v, 0, 0, true);
  return out;
}

namespace {

// The writer's output gathered into pieces of about kChunk bytes, each handed on as it fills:
// a document of megabytes is read in its written form without being held whole.
class ChunkedOutput {
 public:
  explicit ChunkedOutput(const std::function<void(std::string_view)>& onChunk) : onChunk_(onChunk) {
    buf_.reserve(kChunk + 64);
  }
  void operator+=(std::string_view s) {
    if (buf_.size() + s.size() > kChunk) {
      flush();
      if (s.size() >= kChunk) {
        onChunk_(s);
        return;
      }
    }
    buf_ += s;
  }
  void operator+=(char c) {
    if (buf_.size() >= kChunk) flush();
    buf_ += c;
  }
  void append(const char* p, size_t n) { *this += std::string_view(p, n); }
  void append(size_t n, char c) {
    while (n > 0) {
      if (buf_.size() >= kChunk) flush();
      size_t k = std::min(n, kChunk - buf_.size());
      buf_.append(k, c);
      n -= k;
    }
  }
  void flush() {
    if (!buf_.empty()) onChunk_(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kChunk = 64u << 10;
  const std::function<void(std::string_view)>& onChunk_;
  std::string buf_;
};

}  // namespace

void toJSONSortedChunks(const Json& v, const std::function<void(std::string_view)>& onChunk) {
  ChunkedOutput out(onChunk);
  writeValue(out, v, 0, 0, true);
  out.flush();
}

std::string toJSONIndent(const Json& v, bool trailingNewline) {
  std::string out;
  reserveForWriting(out, v, 2);
  writeValue(out, v, 2, 0);
  if (trailingNewline) out += '\n';
  return out;
}

Json sortedKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (const auto& [key, member] : v.items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    Json out = Json::object();
    for (const std::string* k : keys) out[*k] = sortedKeys(v.at(*k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& el : v) out.push_back(sortedKeys(el));
    return out;
  }
  return v;
}

namespace {

// Sorts every object's members by key where they stand: keys move, and keys are unique.
void sortKeysInPlace(Json& v) {
  if (v.is_object()) {
    auto& members = v.get_ref<Json::object_t&>();
    bool inOrder = true;
    const std::string* last = nullptr;
    for (auto& [key, value] : members) {
      if (last != nullptr && !(*last < key)) inOrder = false;
      last = &key;
      sortKeysInPlace(value);
    }
    if (!inOrder) {
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  } else if (v.is_array()) {
    for (auto& el : v) sortKeysInPlace(el);
  }
}

}  // namespace

Json sortedKeys(Json&& v) {
  sortKeysInPlace(v);
  return std::move(v);
}

namespace {

bool buildValue(JSONCursor& c, Json& out);

// A number as the library's parser reads it: an integer that fits is signed when it has a
// minus sign and unsigned when not, anything else a double. False for a double out of range,
// which the library's parser then judges.
bool buildNumber(JSONCursor& c, Json& out) {
  c.ws();
  const char* s = c.p;
  bool isInt = false;
  if (!c.number(isInt)) return false;
  const char* e = c.p;
  if (isInt) {
    if (*s == '-') {
      int64_t v = 0;
      if (auto r = std::from_chars(s, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(s, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(s, e, d);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
  out = d;
  return true;
}

// The tree in one pass over the text. Strings are copied in runs rather than byte by byte,
// which is where the library's parser spends most of its time. A later duplicate key replaces
// the value in the first one's place, as the library's parser does.
bool buildValue(JSONCursor& c, Json& out) {
  c.ws();
  if (c.p >= c.end) return false;
  switch (*c.p) {
    case '"': {
      std::string s;
      if (!readJSONString(c.p, c.end, &s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
      if (!c.literal("true", 4)) return false;
      out = true;
      return true;
    case 'f':
      if (!c.literal("false", 5)) return false;
      out = false;
      return true;
    case 'n':
      if (!c.literal("null", 4)) return false;
      out = nullptr;
      return true;
    case '[': {
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      return c.list([&] { return buildValue(c, items.emplace_back()); });
    }
    case '{': {
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      return c.object([&](const std::string& key) { return buildValue(c, members[key]); });
    }
    default:
      return buildNumber(c, out);
  }
}

}  // namespace

std::optional<Json> parseJSON(std::string_view text) {
  // Nearly every document is read in one pass that builds the tree directly. Whatever that
  // pass refuses (errors, surrogate escapes, deep nesting, a double out of range) goes to the
  // library's parser, which has the last word.
  {
    JSONCursor c{text.data(), text.data() + text.size()};
    Json v;
    if (buildValue(c, v)) {
      c.ws();
      if (c.p == c.end) return v;
    }
  }
  if (!nestingWithinLimit(text)) return std::nullopt;
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    // Invalid UTF-8 inside strings is read as U+FFFD rather than refusing the document.
    std::string repaired = toValidUTF8(text);
    if (repaired.size() == text.size() && repaired == text) return std::nullopt;
    v = Json::parse(repaired, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
  }
  return v;
}

std::optional<Json> parseJSONObjectWithout(std::string_view text, std::initializer_list<std::string_view> leave) {
  JSONCursor c{text.data(), text.data() + text.size()};
  Json out = Json::object();
  const bool ok = c.object([&](const std::string& key) {
    for (std::string_view name : leave) {
      if (key == name) return c.skipValue();
    }
    Json v;
    if (!buildValue(c, v)) return false;
    out[key] = std::move(v);
    return true;
  });
  if (!ok) return std::nullopt;
  c.ws();
  if (c.p != c.end) return std::nullopt;
  return out;
}

Json parseJSONObject(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

const Json* getMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::string getString(const Json& obj, std::string_view key, std::string_view def) {
  const Json* m = getMember(obj, key);
  if (!m || !m->is_string()) return std::string(def);
  return m->get<std::string>();
}

int64_t getInt(const Json& obj, std::string_view key, int64_t def) {
  const Json* m = getMember(obj, key);
  if (!m) return def;
  switch (m->type()) {
    case Json::value_t::number_integer:
      return m->get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = m->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(m->get<double>());
      if (std::isnan(d)) return def;
      // Saturate instead of the undefined out-of-range conversion.
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      return def;
  }
}

double getDouble(const Json& obj, std::string_view key, double def) {
  const Json* m = getMember(obj, key);
  if (!m || !m->is_number()) return def;
  return m->get<double>();
}

bool getBool(const Json& obj, std::string_view key, bool def) {
  const Json* m = getMember(obj, key);
  if (!m || !m->is_boolean()) return def;
  return m->get<bool>();
}

}  // namespace zanu

// ---- member-by-member indented writers (base/json_indent.h) ----

namespace zanu {

namespace {

// The close of an indented object or array: "{}" / "[]" when nothing was written in it.
void closeIndented(std::string& out, int depth, bool empty, const char* whenEmpty, char close) {
  if (empty) {
    out += whenEmpty;
    return;
  }
  indentedNewline(out, depth);
  out += close;
}

}  // namespace

void appendJSONIndent(std::string& out, const Json& v, int depth, bool sorted) {
  writeValue(out, v, 2, depth, sorted);
}

size_t jsonIndentSizeEstimate(const Json& v, int depth) { return estimateWrittenSize(v, 2, depth); }

void JSONIndentObject::key(std::string_view key) {
  out_ += first_ ? '{' : ',';
  first_ = false;
  indentedNewline(out_, depth_ + 1);
  writeString(out_, key);
  out_ += ": ";
}

void JSONIndentObject::string(std::string_view key, std::string_view v) {
  this->key(key);
  writeString(out_, v);
}

void JSONCompactObject::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  writeString(out_, key);
  out_ += ':';
}

void JSONCompactObject::string(std::string_view key, std::string_view v) {
  this->key(key);
  writeString(out_, v);
}

void JSONCompactObject::integer(std::string_view key, int64_t v) {
  this->key(key);
  appendNumber(out_, v);
}

void JSONCompactObject::number(std::string_view key, double v) {
  this->key(key);
  writeDouble(out_, v);
}

void JSONIndentObject::integer(std::string_view key, int64_t v) {
  this->key(key);
  appendNumber(out_, v);
}

void JSONIndentObject::number(std::string_view key, double v) {
  this->key(key);
  writeDouble(out_, v);
}

void JSONIndentObject::value(std::string_view key, const Json& v, bool sorted) {
  this->key(key);
  writeValue(out_, v, 2, depth_ + 1, sorted);
}

void JSONIndentObject::stringList(std::string_view key, const std::vector<std::string>& v) {
  JSONIndentArray a = array(key);
  for (const auto& s : v) a.string(s);
  a.end();
}

JSONIndentObject JSONIndentObject::object(std::string_view key) {
  this->key(key);
  return JSONIndentObject(out_, depth_ + 1);
}

JSONIndentArray JSONIndentObject::array(std::string_view key) {
  this->key(key);
  return JSONIndentArray(out_, depth_ + 1);
}

void JSONIndentObject::end() { closeIndented(out_, depth_, first_, "{}", '}'); }

void JSONIndentArray::element() {
  out_ += first_ ? '[' : ',';
  first_ = false;
  indentedNewline(out_, depth_ + 1);
}

void JSONIndentArray::string(std::string_view v) {
  element();
  writeString(out_, v);
}

void JSONIndentArray::value(const Json& v, bool sorted) {
  element();
  writeValue(out_, v, 2, depth_ + 1, sorted);
}

JSONIndentObject JSONIndentArray::object() {
  element();
  return JSONIndentObject(out_, depth_ + 1);
}

void JSONIndentArray::end() { closeIndented(out_, depth_, first_, "[]", ']'); }

}  // namespace zanu
