#include "agent/zanu_repl.h"

#include <gtest/gtest.h>

namespace zanu {
namespace {

TEST(ZanuREPL, EventRendering) {
  struct Case {
    const char* event;
    std::string out;
  };
  std::vector<Case> cases = {
      {R"({"type":"text_delta","text":"Hel"})", "Hel"},
      {R"({"type":"text_end"})", "\n"},
      {R"({"type":"text","text":"whole\n\n"})", "whole\n"},
      {R"({"type":"tool","name":"shell","arg":"{\"c\":1}","result":" a\nb "})",
       "\x1b[33m⚙ shell\x1b[0m \x1b[2m{\"c\":1}\n\x1b[2m  a\x1b[0m\n\x1b[2m  b\x1b[0m\n"},
      // A blank result: the header line and a lone reset.
      {R"({"type":"tool","name":"x","arg":"null","result":"  "})", "\x1b[33m⚙ x\x1b[0m \x1b[2mnull\n\x1b[0m"},
      {R"({"type":"error","error":"已取消"})", "\x1b[1;31m✗ 已取消\x1b[0m\n"},
      {R"({"type":"queued","text":"q"})", ""},
      {R"({"type":"system","text":"s"})", ""},
      {R"({"type":"flush","text":"f"})", ""},
      {R"({"type":"done"})", ""},
      {R"({"type":"text_delta","text":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zanuREPLRenderEvent(Json::parse(c.event)), c.out) << c.event;
}

}  // namespace
}  // namespace zanu
