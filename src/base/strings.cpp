#include "base/strings.h"

#include <array>
#include <cstring>

#include <charconv>
#include <locale.h>
#include <wctype.h>

#include "base/crypto.h"

namespace zanu {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Format characters (general category Cf): invisible, so never printed as they are.
bool isFormatRune(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (auto [lo, hi] : kRanges)
    if (r >= lo && r <= hi) return true;
  return false;
}

bool isPrivateUse(char32_t r) {
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) ||
         (r >= 0x100000 && r <= 0x10FFFD);
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}


enum class EscapeMode { Query, Path };

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      if (mode == EscapeMode::Path) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string urlEscape(std::string_view s, EscapeMode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == EscapeMode::Query) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

bool urlUnescape(std::string_view s, std::string& out, EscapeMode mode) {
  std::string res;
  res.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) return false;
      res += static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
      i += 3;
    } else if (c == '+' && mode == EscapeMode::Query) {
      res += ' ';
      ++i;
    } else {
      res += c;
      ++i;
    }
  }
  out = std::move(res);
  return true;
}

constexpr bool validHeaderFieldByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

size_t leadingSpaceBytes(std::string_view s) {
  for (const RuneStep& r : runesOf(s)) {
    if (!r.valid || !isSpaceRune(r.rune)) return r.pos;
  }
  return s.size();
}

// Byte offset where the trailing white space starts.
size_t trailingSpaceStart(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Walk back to the start of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    DecodedRune r = decodeRune(s, start);
    if (!r.valid || start + r.size != end || !isSpaceRune(r.rune)) break;
    end = start;
  }
  return end;
}

}  // namespace

bool isSpaceRune(char32_t r) {
  if (r < 0x80) return isAsciiSpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // Only the ASCII space prints as itself; other spaces, format and private-use code points
  // are escaped.
  if (isSpaceRune(r) || isFormatRune(r) || isPrivateUse(r)) return false;
  locale_t loc = utf8Locale();
  if (!loc) return r >= 0xA0;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DecodedRune decodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0, false};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4, true};
  }
  return {kRuneError, 1, false};
}

void appendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t asciiRunEnd(std::string_view s, size_t pos) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (pos + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (uint64_t high = w & kHigh) return pos + static_cast<size_t>(__builtin_ctzll(high) / 8);
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t run = asciiRunEnd(s, i);
    n += run - i;
    i = run;
    if (i < s.size()) {
      i += decodeRune(s, i).size;
      ++n;
    }
  }
  return n;
}

std::string substrCodePoints(std::string_view s, size_t start, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < start && i < s.size(); ++k) i += decodeRune(s, i).size;
  size_t begin = i;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).size;
  return std::string(s.substr(begin, i - begin));
}

std::string firstCodePoints(std::string_view s, size_t n) { return substrCodePoints(s, 0, n); }

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  for (const RuneStep& r : runesOf(s)) out += r.rune;
  return out;
}

std::string fromRunes(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) appendUTF8(out, r);
  return out;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const RuneStep& r : runesOf(s)) {
    if (r.valid)
      out.append(r.bytes);
    else
      appendUTF8(out, kRuneError);
  }
  return out;
}

std::string_view skipLeadingSpace(std::string_view s) { return s.substr(leadingSpaceBytes(s)); }

std::string trimLeftSpace(std::string_view s) { return std::string(skipLeadingSpace(s)); }

std::string trimRightSpace(std::string_view s) { return std::string(s.substr(0, trailingSpaceStart(s))); }

std::string trimSpace(std::string_view s) {
  size_t begin = leadingSpaceBytes(s);
  s.remove_prefix(begin);
  return std::string(s.substr(0, trailingSpaceStart(s)));
}

std::string_view trimSpaceView(std::string_view s) {
  s.remove_prefix(leadingSpaceBytes(s));
  return s.substr(0, trailingSpaceStart(s));
}

bool isBlank(std::string_view s) { return leadingSpaceBytes(s) == s.size(); }

std::string trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool containsStr(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Like Go: the replacement goes before every code point and at the end.
    out += to;
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeRune(s, i).size;
      out.append(s.substr(i, n));
      out += to;
      i += n;
    }
    return out;
  }
  // One pass: the output is sized for the input up front, so a long text is not moved again
  // and again as it grows.
  size_t hit = s.find(from);
  if (hit == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  size_t pos = 0;
  while (hit != std::string_view::npos) {
    out.append(s.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
    hit = s.find(from, pos);
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  for (const RuneStep& r : runesOf(s)) {
    bool space = r.valid && isSpaceRune(r.rune);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, r.pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = r.pos;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string concatPieces(const std::vector<std::string_view>& pieces) {
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::string out;
  out.reserve(total);
  for (auto p : pieces) out += p;
  return out;
}

std::string quoteQ(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits;
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
          for (int k = digits - 1; k >= 0; --k) out += kHexDigits[(r >> (4 * k)) & 0xF];
        }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string canonicalHeaderKey(std::string_view s) {
  // One pass: bytes that may not stand in a field name leave the key as it was given.
  static constexpr auto kValid = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = validHeaderFieldByte(static_cast<unsigned char>(c));
    return t;
  }();
  std::string out(s);
  bool upper = true;
  for (char& ch : out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!kValid[c]) return std::string(s);
    if (upper && c >= 'a' && c <= 'z')
      ch = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      ch = static_cast<char>(c - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

std::string queryEscape(std::string_view s) { return urlEscape(s, EscapeMode::Query); }
std::string pathEscape(std::string_view s) { return urlEscape(s, EscapeMode::Path); }
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  if (!urlUnescape(s, out, EscapeMode::Query)) return std::nullopt;
  return out;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  if (!urlUnescape(s, out, EscapeMode::Path)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A semicolon is no separator (and makes the pair invalid), as in current Go.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = queryUnescape(part.substr(0, eq));
    if (!key) continue;
    std::optional<std::string> value = std::string();
    if (eq != std::string_view::npos) value = queryUnescape(part.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string formatBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  int i = sizeof buf;
  do {
    buf[--i] = kDigits[v % 36];
    v /= 36;
  } while (v);
  return std::string(buf + i, sizeof buf - i);
}

std::string newUUIDv4() {
  std::string b = randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string shellQuote(std::string_view s) {
  return "'" + replaceAll(s, "'", "'\\''") + "'";
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool plus = s[0] == '+';
  if (plus) {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zanu
