#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/strings.h"

namespace zanu {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, both, left, right;
  };
  std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u00a0x\u3000", "x", "x\u3000", "\u00a0x"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx", "x", "x",
       "\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx"},
      // Zero-width space is not White_Space.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      // An invalid byte stops trimming and is kept.
      {std::string(" \xff "), "\xff", "\xff ", " \xff"},
      {std::string("x\xc2"), "x\xc2", "x\xc2", "x\xc2"},
      {std::string("\xa0 x"), "\xa0 x", "\xa0 x", "\xa0 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.both) << c.in;
    EXPECT_EQ(trimLeftSpace(c.in), c.left) << c.in;
    EXPECT_EQ(trimRightSpace(c.in), c.right) << c.in;
  }
  EXPECT_TRUE(isBlank(" \u3000\n"));
  EXPECT_FALSE(isBlank(" . "));
  EXPECT_EQ(trimChars("--a-b--", "-"), "a-b");
  EXPECT_EQ(trimChars("---", "-"), "");
}

// ASCII runs are counted eight bytes at a time: a code point of each length, or an invalid
// byte, at every offset around a word must still count as one.
TEST(CodePoints, CountEqualsTheRuneWalkAtEveryOffset) {
  for (const std::string& odd : {std::string("é"), std::string("中"), std::string("😀"), std::string("\xff"),
                                 std::string("\xe2\x82"), std::string("\x7f")}) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + odd + std::string(20 - at, 'b') + odd;
      size_t walked = 0;
      for ([[maybe_unused]] const RuneStep& r : runesOf(text)) ++walked;
      EXPECT_EQ(codePointCount(text), walked) << at;
      EXPECT_EQ(asciiRunEnd(text, 0), odd == "\x7f" ? text.size() : at) << at;
    }
  }
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(asciiRunEnd("abc", 3), 3u);
}

TEST(CodePoints, InvalidByteCountsAsOne) {
  std::string mixed = std::string("a\xff") + "é" + "😀" + "\xe2\x82";  // a, bad, é, emoji, bad, bad
  EXPECT_EQ(codePointCount(mixed), 6u);
  EXPECT_EQ(firstCodePoints(mixed, 3), std::string("a\xff") + "é");
  EXPECT_EQ(firstCodePoints(mixed, 100), mixed);
  EXPECT_EQ(substrCodePoints(mixed, 3, 2), std::string("😀\xe2"));
  EXPECT_EQ(substrCodePoints(mixed, 10, 2), "");
  EXPECT_EQ(toRunes(mixed), (std::u32string{U'a', 0xFFFD, U'é', U'😀', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(fromRunes(toRunes("中文 ok")), "中文 ok");
  EXPECT_EQ(fromRunes(std::u32string{0xD800, 0x110000}), "\ufffd\ufffd");
  EXPECT_EQ(toValidUTF8(mixed), "a\ufffdé😀\ufffd\ufffd");

  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
    bool valid;
  };
  std::vector<Case> cases = {
      {"A", U'A', 1, true},          {"\xc3\xa9", 0xE9, 2, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong
      {"\xed\xb0\x80", 0xFFFD, 1, false},      // surrogate
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    DecodedRune r = decodeRune(c.in, 0);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
}

TEST(Split, LikeGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitString("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(splitString("", ","), (V{""}));
  EXPECT_EQ(splitString("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(splitString("aé", ""), (V{"a", "é"}));
  EXPECT_EQ(splitFields("  a \t b\u3000c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitFields(" "), V{});
  EXPECT_EQ(joinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(concatPieces({"{", "", "\"a\":1", "}"}), "{\"a\":1}");
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("abc", "", "-"), "-a-b-c-");
  EXPECT_TRUE(equalFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFoldASCII("a", "ab"));
  EXPECT_EQ(toLowerASCII("ÀBC"), "Àbc");
}

TEST(QuoteQ, LikeGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"héllo 中文 😀", "\"héllo 中文 😀\""},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffd", "\"\ufffd\""},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010fffd", R"("\U0010fffd")"},
      {"\u0301", "\"\u0301\""},  // combining marks print
  };
  for (const auto& c : cases) EXPECT_EQ(quoteQ(c.in), c.want) << c.want;
}

TEST(CanonicalHeaderKey, LikeGoTextproto) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"x-real-ip", "X-Real-Ip"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-length", "Content-Length"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"a1b", "A1b"},
      {"x_y", "X_y"},
      {"", ""},
      {"bad key", "bad key"},
      {"bad:key", "bad:key"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(URLEscape, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  std::vector<Case> cases = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c=d&e+f", "a%2Fb%3Fc%3Dd%26e%2Bf", "a%2Fb%3Fc=d&e+f"},
      {"$,;:@", "%24%2C%3B%3A%40", "$%2C%3B:@"},
      {"é", "%C3%A9", "%C3%A9"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryUnescape(c.query), c.in);
    EXPECT_EQ(pathUnescape(c.path), c.in);
  }
  EXPECT_EQ(pathUnescape("a+b%2f"), "a+b/");
  EXPECT_EQ(queryUnescape("a+b%2f"), "a b/");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_EQ(queryUnescape(bad), std::nullopt) << bad;
    EXPECT_EQ(pathUnescape(bad), std::nullopt) << bad;
  }
}

TEST(ParseQuery, OrderedPairsSkippingBadOnes) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parseQuery("a=1&b=x+y&a=2&flag&&c=%zz&d;e=1&e=%41"),
            (P{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"e", "A"}}));
  EXPECT_EQ(parseQuery(""), P{});
}

TEST(Ids, Base36AndUUID) {
  std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"}, {35, "z"}, {36, "10"}, {1295, "zz"},
      {18446744073709551615ull, "3w5e11264sgsf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatBase36(v), want) << v;

  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = newUUIDv4();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ParseInt64, WholeTextOnly) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"0", true, 0},
      {"-12", true, -12},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parseInt64(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

TEST(RunesOf, StepsWithBytesAndInvalidBytesAlone) {
  const std::string s = "a\xC3\xA9\xFF\xE2\x82";  // a, é, a stray byte, a cut-off sequence
  std::vector<std::tuple<char32_t, bool, size_t, std::string>> got;
  for (const RuneStep& r : runesOf(s)) got.emplace_back(r.rune, r.valid, r.pos, std::string(r.bytes));
  const std::vector<std::tuple<char32_t, bool, size_t, std::string>> want = {
      {U'a', true, 0, "a"},
      {U'\u00e9', true, 1, "\xC3\xA9"},
      {U'\ufffd', false, 3, "\xFF"},
      {U'\ufffd', false, 4, "\xE2"},
      {U'\ufffd', false, 5, "\x82"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(runesOf("").begin() != runesOf("").end(), false);
}

}  // namespace
}  // namespace zanu
