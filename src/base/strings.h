#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// Unicode-aware trim (all Unicode White_Space code points at both ends).
std::string trimSpace(std::string_view s);
std::string trimLeftSpace(std::string_view s);
// The same as a view into s, for readers that only look at how a text begins.
std::string_view skipLeadingSpace(std::string_view s);
std::string trimRightSpace(std::string_view s);
// trimSpace as a view into s, for a long text that is read, or copied once, trimmed.
std::string_view trimSpaceView(std::string_view s);
bool isBlank(std::string_view s);
// Trim only the given ASCII characters.
std::string trimChars(std::string_view s, std::string_view chars);

std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool containsStr(std::string_view s, std::string_view needle);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> splitString(std::string_view s, std::string_view sep);  // like Go strings.Split
std::vector<std::string> splitFields(std::string_view s);  // split on runs of white space
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);
// The pieces one after another, in one allocation (for large texts built from views).
std::string concatPieces(const std::vector<std::string_view>& pieces);

// Lower-case hex digits by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of one hex digit (either case); -1 for any other character.
int hexDigitValue(char c);

// UTF-8 decoding: an invalid byte counts as one code point (U+FFFD).
struct DecodedRune { char32_t rune; size_t size; bool valid; };
DecodedRune decodeRune(std::string_view s, size_t pos);
// The offset of the first byte at or after pos that is not ASCII (s.size() when none): text
// walkers skip ASCII runs with it eight bytes at a time.
size_t asciiRunEnd(std::string_view s, size_t pos);

// The one walk over UTF-8 text: `for (const RuneStep& r : runesOf(s))` visits each code point
// with its bytes; an invalid byte is a step of its own (valid false, rune U+FFFD).
struct RuneStep {
  char32_t rune;
  bool valid;
  size_t pos;              // byte offset in the text
  std::string_view bytes;  // the code point's bytes as they stand in the text
};
class RuneRange {
 public:
  class iterator {
   public:
    iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
    RuneStep operator*() const {
      DecodedRune d = decodeRune(s_, pos_);
      return {d.rune, d.valid, pos_, s_.substr(pos_, d.size)};
    }
    iterator& operator++() {
      pos_ += decodeRune(s_, pos_).size;
      return *this;
    }
    bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

   private:
    std::string_view s_;
    size_t pos_;
  };
  explicit RuneRange(std::string_view s) : s_(s) {}
  iterator begin() const { return {s_, 0}; }
  iterator end() const { return {s_, s_.size()}; }

 private:
  std::string_view s_;
};
inline RuneRange runesOf(std::string_view s) { return RuneRange(s); }
void appendUTF8(std::string& out, char32_t r);
size_t codePointCount(std::string_view s);
// The first n code points (byte-exact, invalid bytes kept as they are).
std::string firstCodePoints(std::string_view s, size_t n);
// Code points [start, start+n).
std::string substrCodePoints(std::string_view s, size_t start, size_t n);
// Decoded code points (invalid bytes as U+FFFD).
std::u32string toRunes(std::string_view s);
std::string fromRunes(std::u32string_view runes);
// Replace every invalid UTF-8 byte with U+FFFD.
std::string toValidUTF8(std::string_view s);
bool isPrintableRune(char32_t r);
bool isSpaceRune(char32_t r);

// Go's %q: double-quoted, quotes and backslashes escaped, \a\b\f\n\r\t\v, other non-printable
// runes as \xNN / \uNNNN / \UNNNNNNNN, printable Unicode kept.
std::string quoteQ(std::string_view s);

// "x-real-ip" -> "X-Real-Ip".
std::string canonicalHeaderKey(std::string_view s);

// URL escaping like Go's url.QueryEscape / PathEscape and the unescapers (false on a bad %xx).
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);  // '+' becomes ' '
std::optional<std::string> pathUnescape(std::string_view s);
// Parses "a=1&b=2" into ordered (key, value) pairs; bad escapes are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

std::string formatBase36(uint64_t v);
std::string newUUIDv4();

// Single-quoted for bash: 'it'\''s'.
std::string shellQuote(std::string_view s);

std::optional<int64_t> parseInt64(std::string_view s);  // whole text, optional sign, base 10

}  // namespace zanu
