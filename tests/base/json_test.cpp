#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_indent.h"

namespace zanu {
namespace {

TEST(ToJSON, WireForm) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"html and line separators", Json{{"s", "<b>&\u2028"}}, R"({"s":"\u003cb\u003e\u0026\u2028"})"},
      {"paragraph separator", Json("a\u2029b"), R"("a\u2029b")"},
      {"quotes and backslash", Json("say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")"},
      {"named control escapes", Json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other control bytes", Json(std::string("\x01\x1b\x1f\x00", 4)), R"("\u0001\u001b\u001f\u0000")"},
      {"DEL is kept", Json("\x7f"), "\"\x7f\""},
      {"invalid byte", Json(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {"truncated sequence", Json(std::string("\xe2\x82")), R"("\ufffd\ufffd")"},
      {"surrogate encoding", Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {"overlong encoding", Json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
      {"valid multibyte kept", Json("é中😀"), "\"é中😀\""},
      {"whole double", Json(20.0), "20"},
      {"negative whole double", Json(-3.0), "-3"},
      {"fraction", Json(1.5), "1.5"},
      {"shortest round trip", Json(0.1), "0.1"},
      {"third", Json(1.0 / 3), "0.3333333333333333"},
      {"negative zero", Json(-0.0), "-0"},
      {"zero", Json(0.0), "0"},
      {"1e21", Json(1e21), "1e+21"},
      {"just below 1e21", Json(1e20), "100000000000000000000"},
      {"large whole double in shortest digits", Json(12345678901234567168.0), "12345678901234567000"},
      {"large double with a fraction", Json(123456789.125), "123456789.125"},
      {"small fraction", Json(0.00012), "0.00012"},
      {"1e-6 stays fixed", Json(0.000001), "0.000001"},
      {"1e-7", Json(1e-7), "1e-7"},
      {"negative small", Json(-1.5e-7), "-1.5e-7"},
      {"two-digit negative exponent", Json(2.5e-10), "2.5e-10"},
      {"large exponent", Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {"NaN", Json(std::nan("")), "null"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "null"},
      {"big int64", Json(int64_t{123456789012345678}), "123456789012345678"},
      {"min int64", Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"max uint64", Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"negative int", Json(-42), "-42"},
      {"bools and null", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
      {"insertion order kept", Json{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z":1,"a":2,"m":3})"},
      {"nested", Json{{"k", Json::array({1, Json{{"x", "<"}}})}}, R"({"k":[1,{"x":"\u003c"}]})"},
      {"escaped key", Json{{"a<b\xff", 1}}, R"({"a\u003cb\ufffd":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(c.value), c.want) << c.name;
}

// Text is copied in runs up to the next byte that needs care; a byte of each kind at every
// place in and around a sixteen-byte block must still be escaped.
TEST(ToJSON, EscapesAtEveryOffsetOfARun) {
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {" ", " "},
      {"é", "é"}, {"\xff", "\\ufffd"}, {"\u2028", "\\u2028"}};
  for (const auto& [raw, escaped] : specials) {
    for (size_t at = 0; at <= 34; ++at) {
      std::string before(at, 'a'), after(34 - at, 'b');
      EXPECT_EQ(toJSON(Json(before + raw + after)), "\"" + before + escaped + after + "\"") << at << " " << escaped;
    }
  }
}

TEST(ToJSON, IndentMatchesGoMarshalIndent) {
  Json v = {{"name", "x"}, {"list", {1, 2}}, {"empty", Json::object()}, {"none", Json::array()},
            {"obj", {{"a", nullptr}}}};
  std::string want =
      "{\n"
      "  \"name\": \"x\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"none\": [],\n"
      "  \"obj\": {\n"
      "    \"a\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(toJSONIndent(v, false), want);
  EXPECT_EQ(toJSONIndent(v), want + "\n");
  EXPECT_EQ(toJSONIndent(Json("<"), false), R"("\u003c")");
}

TEST(SortedKeys, SortsRecursivelyByBytes) {
  Json v = {{"b", 1}, {"a", {{"z", 1}, {"\xc3\xa9", 2}, {"Z", 3}}}, {"c", Json::array({{{"y", 1}, {"x", 2}}})}};
  EXPECT_EQ(toJSON(sortedKeys(v)), "{\"a\":{\"Z\":3,\"z\":1,\"\xc3\xa9\":2},\"b\":1,\"c\":[{\"x\":2,\"y\":1}]}");
  // The input is left as it was.
  EXPECT_EQ(v.begin().key(), "b");
  // The sorted writer gives the same bytes without the copy.
  EXPECT_EQ(toJSONSorted(v), toJSON(sortedKeys(v)));
  EXPECT_EQ(toJSONSorted(Json::array({Json::object(), 1.5, "<", nullptr})), toJSON(Json::array({Json::object(), 1.5, "<", nullptr})));
}

// Values whose writing has edges: empty containers at every depth, escapes in keys and text,
// invalid UTF-8, numbers of every kind, keys out of order and already in order.
std::vector<Json> trickyValues() {
  return {
      Json(nullptr),
      Json("<a&b>\u2028\xff\n"),
      Json(-0.0),
      Json(1e21),
      Json(std::numeric_limits<uint64_t>::max()),
      Json::object(),
      Json::array(),
      Json{{"b", 1}, {"a", Json::object()}, {"c", Json::array()}},
      Json{{"a", 1}, {"b", Json{{"y", Json::array({Json::object(), Json::array(), 2.5})}, {"x", nullptr}}}},
      Json{{"z\xc3\xa9", "\t"}, {"Z", Json::array({Json{{"q", 1}, {"p", Json{{"n", true}, {"m", false}}}}})}},
      Json::array({Json{{"y", 1}, {"x", 2}}, Json::array({Json::array()}), "s", 1e-7}),
  };
}

TEST(SortedKeys, ChunksJoinToTheSortedText) {
  std::vector<Json> values = trickyValues();
  // Texts and lists longer than a chunk, a run of escapes across chunk edges among them.
  std::string longText;
  for (int i = 0; i < 30000; ++i) longText += "line " + std::to_string(i) + " <x> \"q\"\n";
  values.push_back(Json{{"b", longText}, {"a", Json::array({longText, 1, longText})}});
  values.push_back(Json(std::string(200000, '<')));
  for (const Json& v : values) {
    std::string joined;
    size_t pieces = 0;
    toJSONSortedChunks(v, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      joined += piece;
      ++pieces;
    });
    EXPECT_EQ(joined, toJSONSorted(v)) << toJSON(v).substr(0, 80);
    if (joined.size() > (256u << 10)) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

TEST(SortedKeys, TakingTheValueOverGivesTheSortedCopy) {
  for (const Json& v : trickyValues()) {
    Json moved = v;
    Json sorted = sortedKeys(std::move(moved));
    EXPECT_EQ(sorted, sortedKeys(v)) << toJSON(v);
    // Object order counts: equal values in another member order write other bytes.
    EXPECT_EQ(toJSON(sorted), toJSON(sortedKeys(v))) << toJSON(v);
  }
}

TEST(JSONIndentWriters, WriteWhatToJSONIndentWrites) {
  for (const Json& v : trickyValues()) {
    for (bool sorted : {false, true}) {
      const Json& asWritten = sorted ? sortedKeys(v) : v;
      // At the top.
      std::string out;
      appendJSONIndent(out, v, 0, sorted);
      EXPECT_EQ(out, toJSONIndent(asWritten, false)) << toJSON(v);
      // As a member and an element, beside fields written one by one.
      Json whole = {{"s", "x<"}, {"i", -7}, {"d", 0.1}, {"t", true}, {"n", nullptr},
                    {"v", asWritten}, {"l", Json::array({"a", asWritten})}, {"e", Json::array()},
                    {"o", Json{{"inner", asWritten}}}, {"eo", Json::object()}};
      std::string rec;
      JSONIndentObject o(rec);
      o.string("s", "x<");
      o.integer("i", -7);
      o.number("d", 0.1);
      o.value("t", true);
      o.value("n", nullptr);
      o.value("v", v, sorted);
      JSONIndentArray l = o.array("l");
      l.string("a");
      l.value(v, sorted);
      l.end();
      o.stringList("e", {});
      JSONIndentObject inner = o.object("o");
      inner.value("inner", v, sorted);
      inner.end();
      o.object("eo").end();
      o.end();
      EXPECT_EQ(rec, toJSONIndent(whole, false)) << toJSON(v);
    }
  }
  std::string empty;
  JSONIndentObject none(empty);
  none.end();
  EXPECT_EQ(empty, "{}");
}

// Texts of megabytes read back whole, quotes and backslashes in them wherever they fall.
TEST(ParseJSON, LongTextsReadBackWhole) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += "line " + std::to_string(i) + " \"q\" \\ \\\" \u00e9 <&>\n";
    if (i % 7 == 0) text += "\\";
  }
  for (const std::string& t : {text, text + "\\", "\"" + text}) {
    Json doc = {{"a", t}, {"b", Json::array({t, 1})}};
    auto back = parseJSON(toJSON(doc));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, doc);
  }
  // A long text that never closes is no document.
  EXPECT_FALSE(parseJSON("\"" + std::string(2u << 20, 'x')).has_value());
}

TEST(ParseJSON, StrictAndLenient) {
  EXPECT_FALSE(parseJSON("").has_value());
  EXPECT_FALSE(parseJSON("{").has_value());
  EXPECT_FALSE(parseJSON("{} trailing").has_value());
  EXPECT_FALSE(parseJSON("{'a':1}").has_value());
  ASSERT_TRUE(parseJSON("[1,2]").has_value());
  EXPECT_EQ(parseJSON("  \"x\" ")->get<std::string>(), "x");

  // Objects keep their member order when read and written back.
  EXPECT_EQ(toJSON(parseJSONObject(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
  // An invalid byte inside a string reads as U+FFFD rather than failing the document.
  auto bad = parseJSON(std::string("{\"s\":\"a\xff\"}"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["s"].get<std::string>(), "a\xef\xbf\xbd");

  // Nesting deeper than the reader's limit is refused rather than handed to the recursive writer.
  EXPECT_FALSE(parseJSON(std::string(20000, '[') + std::string(20000, ']')).has_value());
  std::string deepOK = std::string(500, '[') + std::string(500, ']');
  ASSERT_TRUE(parseJSON(deepOK).has_value());
  EXPECT_EQ(toJSON(*parseJSON(deepOK)), deepOK);
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJSON("[\"" + std::string(20000, '[') + "\\\"\"]").has_value());

  for (const char* text : {"", "not json", "[1]", "\"s\"", "42", "null", "{\"a\":"})
    EXPECT_EQ(parseJSONObject(text), Json::object()) << text;
}

// Same type and value all the way down, member order included (== treats 5 and 5u as equal).
bool sameTree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !sameTree(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameTree(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// A document in many spellings: white space, escapes, non-ASCII text, numbers at the edges of
// each integer type, duplicate keys.
std::string randomDocument(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* kSpace[] = {"", " ", "\n", "\t ", "\r\n  "};
  static const char* kNumbers[] = {"0", "-0", "7", "-7", "0.5", "-0.0", "1e3", "1E+2", "2.5e-3", "1e-400",
                                   "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                   "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                                   "123456789012345678901234567890", "3.141592653589793238", "1.7976931348623157e308"};
  static const char* kStrings[] = {"\"\"", "\"plain\"", "\"a\\\"b\\\\c\\/d\"", "\"\\b\\f\\n\\r\\t\"",
                                   "\"\\u0041\\u00e9\\u4e2d\"", "\"\\ud83d\\ude00 pair\"", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"",
                                   "\"<tag> & \\u2028\"", "\"\\u0000 nul\""};
  std::string sp = kSpace[pick(5)];
  int kind = depth >= 4 ? pick(5) : pick(7);
  switch (kind) {
    case 0: return sp + kNumbers[pick(19)] + sp;
    case 1: return sp + kStrings[pick(9)] + sp;
    case 2: return sp + (pick(2) ? "true" : "false") + sp;
    case 3: return sp + "null" + sp;
    case 4: return sp + std::string(static_cast<size_t>(pick(300)), 'x').insert(0, "\"") + "\"" + sp;
    case 5: {
      std::string out = sp + "[";
      int n = pick(4);
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + randomDocument(rng, depth + 1);
      return out + kSpace[pick(5)] + "]" + sp;
    }
    default: {
      static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"k\xc3\xa9y\"", "\"\""};
      std::string out = sp + "{";
      int n = pick(5);
      for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + kSpace[pick(5)] + kKeys[pick(5)] + kSpace[pick(5)] + ":" + randomDocument(rng, depth + 1);
      return out + kSpace[pick(5)] + "}" + sp;
    }
  }
}

TEST(ParseJSON, ReadsEveryDocumentAsTheLibraryDoes) {
  std::vector<std::string> docs = {
      R"({"a":1,"b":2,"a":3})",            // a later duplicate replaces the value in place
      R"({"a":{"x":1},"b":0,"a":[true]})",  // also when the kinds differ
      R"([1,-1,1.0,-0,0.0,1e2,18446744073709551616])",
      "\xef\xbb\xbf{\"bom\":1}",  // a byte order mark ahead of the document
      std::string(300, '[') + std::string(300, ']'),
      R"(["\ud800\udc00","\udbff\udfff"])",
      R"({"t":"tab	inside"})",
  };
  std::mt19937 rng(20261215);
  for (int i = 0; i < 3000; ++i) docs.push_back(randomDocument(rng, 0));
  for (const auto& text : docs) {
    Json want = Json::parse(text, nullptr, false);
    auto got = parseJSON(text);
    if (want.is_discarded()) {
      EXPECT_FALSE(got.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(sameTree(*got, want)) << text << "\n got " << got->dump() << "\nwant " << want.dump();
  }
  // Refused as the library refuses them.
  for (const char* text : {"[1,]", "{\"a\" 1}", "01", "1.", "-", "[1e400]", "\"\\x\"", "[\"\\ud800\"]",
                           "[\"\\udc00\\ud800\"]", "{\"a\":1}}", "[true false]", "nul", "\"\x01\""}) {
    EXPECT_FALSE(parseJSON(text).has_value()) << text;
  }
}

// Leaving members out gives the parse with those members erased, or nothing (the caller then
// parses whole); never a different tree, and never a tree for a text the parser refuses.
TEST(ParseJSON, ObjectWithoutNamedMembers) {
  const std::initializer_list<std::string_view> leave = {"answer", "items"};
  auto expectErased = [&](const std::string& text) {
    auto got = parseJSONObjectWithout(text, leave);
    auto whole = parseJSON(text);
    if (!whole || !whole->is_object()) {
      EXPECT_FALSE(got.has_value()) << text;
      return;
    }
    if (!got) return;  // left to the whole parse
    whole->erase("answer");
    whole->erase("items");
    EXPECT_TRUE(sameTree(*got, *whole)) << text << "\n got " << got->dump() << "\nwant " << whole->dump();
  };
  std::mt19937 rng(20261216);
  for (int i = 0; i < 2000; ++i) {
    expectErased("{\"answer\":" + randomDocument(rng, 0) + ",\"turn\":" + randomDocument(rng, 0) +
                 ",\"items\":" + randomDocument(rng, 0) + "}");
  }

  struct Case {
    std::string text;
    std::optional<std::string> want;  // toJSON of the result; none: not read this way
  };
  const std::string big(300000, 'x');
  const std::vector<Case> cases = {
      {R"({"turn_id":"t","answer":")" + big + R"(","items":[{"a":"\n"}],"total_tokens":9})",
       R"({"turn_id":"t","total_tokens":9})"},
      {R"({"a":1,"answer":2,"a":3})", R"({"a":3})"},  // a later duplicate wins, in place
      {R"( {"answer":{"items":1},"b":[1,{"answer":2}]} )", R"({"b":[1,{"answer":2}]})"},  // top level only
      {R"({"answer":"unterminated})", std::nullopt},
      {R"({"answer":[1,],"b":1})", std::nullopt},  // invalid inside a left member
      {R"({"b":1} {})", std::nullopt},
      {R"([{"b":1}])", std::nullopt},
      {R"({"answer":"\ud83d\ude00","b":1})", std::nullopt},  // surrogates: left to the parser
  };
  for (const auto& c : cases) {
    auto got = parseJSONObjectWithout(c.text, leave);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.substr(0, 80);
    if (got) { EXPECT_EQ(toJSON(*got), *c.want); }
    expectErased(c.text);
  }
}

// Objects keep insertion order through every edit, and growing one moves its members rather
// than copying them (a long value keeps its buffer).
TEST(JsonObjects, OrderAndMovesAcrossGrowth) {
  Json obj = Json::object();
  obj["first"] = std::string(4096, 'v');
  const char* buffer = obj["first"].get_ref<const std::string&>().data();
  for (int i = 0; i < 100; ++i) obj["k" + std::to_string(i)] = i;
  EXPECT_EQ(obj["first"].get_ref<const std::string&>().data(), buffer);

  obj = Json::parse(R"({"z":1,"a":2,"m":3,"b":4})");
  obj["a"] = 20;                       // an existing key keeps its place
  EXPECT_EQ(obj.erase("m"), 1u);       // erasing closes the gap in order
  EXPECT_EQ(obj.erase("missing"), 0u);
  obj.emplace("c", 5);
  EXPECT_FALSE(obj.emplace("z", 9).second);  // no second "z"
  EXPECT_EQ(toJSON(obj), R"({"z":1,"a":20,"b":4,"c":5})");
  EXPECT_TRUE(obj.contains(std::string_view("b")));
  EXPECT_EQ(obj.count("c"), 1u);
  EXPECT_THROW((void)std::as_const(obj).at("nope"), Json::out_of_range);
  obj.erase(obj.find("a"));
  EXPECT_EQ(toJSON(obj), R"({"z":1,"b":4,"c":5})");
  obj.update(Json{{"b", 40}, {"d", 6}});
  EXPECT_EQ(toJSON(obj), R"({"z":1,"b":40,"c":5,"d":6})");
  EXPECT_EQ(obj, Json::parse(R"({"z":1,"b":40,"c":5,"d":6})"));
  EXPECT_NE(obj, Json::parse(R"({"b":40,"z":1,"c":5,"d":6})"));  // order is part of the value
}

TEST(JsonGetters, LenientDefaults) {
  Json obj = parseJSONObject(
      R"({"s":"text","i":7,"neg":-2.9,"f":2.9,"big":1e30,"u":18446744073709551615,"b":true,"n":null,"bs":"true"})");
  struct IntCase {
    const char* key;
    int64_t want;
  };
  std::vector<IntCase> ints = {
      {"i", 7},   {"f", 2},    {"neg", -2},   {"big", std::numeric_limits<int64_t>::max()},
      {"u", std::numeric_limits<int64_t>::max()},
      {"s", -1},  {"b", -1},   {"n", -1},     {"missing", -1},
  };
  for (const auto& c : ints) EXPECT_EQ(getInt(obj, c.key, -1), c.want) << c.key;

  EXPECT_EQ(getString(obj, "s"), "text");
  EXPECT_EQ(getString(obj, "i", "d"), "d");
  EXPECT_EQ(getString(obj, "missing", "d"), "d");
  EXPECT_DOUBLE_EQ(getDouble(obj, "f"), 2.9);
  EXPECT_DOUBLE_EQ(getDouble(obj, "i"), 7.0);
  EXPECT_DOUBLE_EQ(getDouble(obj, "s", 1.25), 1.25);
  EXPECT_TRUE(getBool(obj, "b"));
  EXPECT_TRUE(getBool(obj, "bs", true));
  EXPECT_FALSE(getBool(obj, "bs", false));
  ASSERT_NE(getMember(obj, "n"), nullptr);
  EXPECT_TRUE(getMember(obj, "n")->is_null());
  EXPECT_EQ(getMember(obj, "missing"), nullptr);
  // Getters on a non-object never throw.
  Json arr = Json::array({1});
  EXPECT_EQ(getInt(arr, "0", 5), 5);
  EXPECT_EQ(getMember(arr, "0"), nullptr);
}

}  // namespace
}  // namespace zanu
