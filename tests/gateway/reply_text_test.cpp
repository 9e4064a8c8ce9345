#include <gtest/gtest.h>

#include "gateway/reply_text.h"

namespace zanu {
namespace {

std::vector<Json> itemsOf(const char* text) {
  std::vector<Json> out;
  for (const auto& v : Json::parse(text)) out.push_back(v);
  return out;
}

TEST(ReplyText, RenderBlocks) {
  auto items = itemsOf(R"([{"type":"text","text":"  "},{"type":"thinking","thinking":"t"},{"type":"text","text":"hello"},
    {"type":"tool_use","tool_id":"","name":"Bash","input":{"command":"ls","a":"<"}},
    {"type":"tool_use","tool_id":"x1","name":"Read","input":"raw"},{"type":"tool_use"},{"type":"other","text":"no"},
    {"type":"text","text":5}])");
  EXPECT_EQ(renderReplyItems(items, false), "[thinking]\nt\n\n[text]\nhello");
  EXPECT_EQ(renderReplyItems(items, true),
            "[thinking]\nt\n\n[text]\nhello\n\n[tool_use name=Bash]\n{\"a\":\"\\u003c\",\"command\":\"ls\"}"
            "\n\n[tool_use name=Read id=x1]\nraw\n\n[tool_use name=]\nnull");
  EXPECT_EQ(renderReplyItems({}, true), "");
}

TEST(ReplyText, ChatMessages) {
  std::string t2500;
  for (int i = 0; i < 2500; ++i) t2500 += "é";
  Json text2500{{"type", "text"}, {"text", t2500}};
  EXPECT_EQ(renderReplyItemForIM(&text2500), t2500);
  Json text2501{{"type", "text"}, {"text", t2500 + "x"}};
  EXPECT_EQ(renderReplyItemForIM(&text2501), t2500 + "\n...(truncated, 2501 chars total)");
  Json thinking{{"type", "thinking"}, {"thinking", "secret plan"}};
  EXPECT_EQ(renderReplyItemForIM(&thinking), "");
  EXPECT_EQ(renderReplyItemForIM(nullptr), "");
  Json bare{{"type", "tool_use"}};
  EXPECT_EQ(renderReplyItemForIM(&bare), "🔧 tool");
  Json cmd{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "make"}, {"description", "d"}}}};
  EXPECT_EQ(renderReplyItemForIM(&cmd), "🔧 Bash\nmake");
}

TEST(ReplyText, ToolSummaries) {
  struct Case {
    Json input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"command", " "}, {"path", "/p"}}, "/p"},
      {"{\"path\":\"/from/string\"}", "/from/string"},
      {"plain words", "plain words"},
      {"[1,2]", "[1,2]"},
      {Json::object(), ""},
      {nullptr, ""},
      {{{"f", 3.0}, {"e", {{"x", 1}, {"y", 2}}}, {"d", Json::array()}, {"c", "s"}, {"b", true}, {"a", " "}, {"g", "late"}},
       "b: true\nc: s\nd: [0 items]\ne: {2 fields}"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeToolForIM(c.input), c.want) << c.input.dump();
}

TEST(ReplyText, ScalarText) {
  struct Case {
    Json v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3.0, "3"},        {1.5e-05, "1.5e-05"}, {1.2345675e+06, "1.2345675e+06"}, {0.5, "0.5"},
      {123456.5, "123456.5"}, {-3, "-3"},     {42, "42"},     {1e20, "1e+20"},
      {1e300, "1e+300"}, {nullptr, ""},        {false, "false"}, {"  s ", "  s "},
  };
  for (const auto& c : cases) EXPECT_EQ(scalarToString(c.v), c.want) << c.v.dump();
  EXPECT_EQ(imTruncateLongString("abcdef", 3), "abc\n...(truncated, 6 chars total)");
  EXPECT_EQ(imTruncateLongString("abc", 0), "abc");
}

}  // namespace
}  // namespace zanu
