#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/request_ids.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

bool isShortID(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestIDs, Identifiers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, conversation, turn;
  };
  const std::vector<Case> cases = {
      {{{"X-Codex-Turn-Metadata", R"({"session_id":" S ","turn_id":"T","thread_source":"x","turn_started_at_unix_ms":5})"}},
       R"({"metadata":{"session_id":"B"},"turn_id":"BT"})", "S", "T"},
      {{{"session_id", "abc"}}, "{}", "abc", ""},
      {{{"Session-Id", "dash"}, {"X-Window-Id", "win"}}, "{}", "dash", ""},
      {{{"X-Codex-Window-Id", "W:3"}}, "{}", "W", ""},
      {{{"X-Codex-Window-Id", " :3"}}, "{}", ":3", ""},
      {{}, R"({"metadata":{"user_id":"{\"session_id\":\"S2\"}"}})", "S2", ""},
      {{}, R"({"metadata":{"user_id":"user_abc"},"conversation_id":" conv "})", "conv", ""},
      {{{"X-Codex-Turn-Metadata", "{broken"}}, R"({"thread_id":"th","turn_id":" bt "})", "th", "bt"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto ids = aiGatewayRequestIdentifiers(h, Json::parse(c.body));
    EXPECT_EQ(ids.conversationID, c.conversation) << c.body;
    if (c.turn.empty()) {
      EXPECT_TRUE(isShortID(ids.turnID)) << ids.turnID;
    } else {
      EXPECT_EQ(ids.turnID, c.turn) << c.body;
    }
  }
  auto none = aiGatewayRequestIdentifiers(Headers{}, Json::object());
  EXPECT_TRUE(isShortID(none.conversationID));
  EXPECT_TRUE(isShortID(none.requestID));
  EXPECT_TRUE(isShortID(none.turnID));
  EXPECT_NE(none.conversationID, none.requestID);
  EXPECT_NE(none.requestID, none.turnID);
  EXPECT_EQ(aiGatewayRequestIdentifiers(Headers{}, Json::parse(R"({"request_id":" ","id":"msg_1"})")).requestID, "msg_1");
}

TEST(RequestIDs, AuxiliaryKinds) {
  struct Case {
    std::string question, body, want;
  };
  const std::vector<Case> cases = {
      {"", R"({"max_tokens":1})", "probe"},
      {"", R"({"max_tokens":2})", ""},
      {"", R"({"max_tokens":"1"})", ""},
      {"  [suggestion MODE: next", R"({"max_tokens":1})", "suggestion"},
      {"\u3000\n[SUGGESTION mode", R"({})", "suggestion"},  // wide space ahead, nothing after
      {"[SUGGESTION MOD", R"({})", ""},
      {"x [SUGGESTION MODE", R"({})", ""},
      {"", R"({"metadata":{"kind":"Prompt-Suggestion"}})", "suggestion"},
      {"", R"({"system":"  You are a Title Generator. Write a title."})", "title"},
      {"", R"({"messages":[{"role":"SYSTEM","content":"you are a title generator"},{"role":"user","content":"hi"}]})", "title"},
      {"hi", R"({"system":"You are helpful"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayAuxiliaryKind(c.question, Json::parse(c.body)), c.want) << c.body;
  EXPECT_TRUE(aiGatewayLooksLikeTitleRequest(Json::parse(R"({"system":[{"type":"text","text":"You are a title generator"}]})")));
  EXPECT_FALSE(aiGatewayLooksLikeTitleRequest(Json(nullptr)));
}

TEST(RequestIDs, ContinuationAndQuestion) {
  struct Case {
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"q"},{"role":"Tool","content":"r"}]})", true},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})", true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"}]}]})", false},
      {R"({"input":[{"role":"user","content":"q"},{"type":"function_call_output","call_id":"c"}]})", true},
      {R"({"input":"just text"})", false},
      {R"({"input":{"type":"local_shell_call_output"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayIsToolContinuation(Json::parse(c.body)), c.want) << c.body;
  EXPECT_FALSE(aiGatewayIsToolContinuation(Json(nullptr)));

  const std::vector<std::pair<std::string, std::string>> questions = {
      {R"({"messages":[{"role":"user","content":"<system-reminder>x</system-reminder> real"}]})", "real"},
      {R"({"input":"  plain  "})", "plain"},
      {R"({"input":[{"role":"user","content":[{"type":"input_text","text":"item q"}]}]})", "item q"},
      {R"({"prompt":" ","query":" q4 "})", "q4"},
      {R"({"messages":[{"role":"user","content":"<system-reminder>only</system-reminder>"}],"prompt":"later"})", ""},
  };
  for (const auto& [body, want] : questions) EXPECT_EQ(aiGatewayExtractQuestion(Json::parse(body)), want) << body;
  aiGatewayCurrentSnapshot cur;
  cur.body = Json::parse(R"({"input":"stored"})");
  EXPECT_EQ(aiGatewayCurrentQuestion(cur), "stored");
}

TEST(RequestIDs, ErrorTextAndPreviews) {
  EXPECT_EQ(aiGatewayExtractErrorText(R"({"error":{"message":" M "}})", std::nullopt), "M");
  EXPECT_EQ(aiGatewayExtractErrorText(R"({"detail":"D","error":{"message":"M"}})", std::nullopt), "D");
  EXPECT_EQ(aiGatewayExtractErrorText(" plain text\n", std::nullopt), "plain text");
  EXPECT_EQ(aiGatewayExtractErrorText("{}", std::string(" dial failed ")), "dial failed");
  EXPECT_EQ(aiGatewayPreviewText("a\n\n  b", 220), "a b");
  EXPECT_EQ(aiGatewayPreviewText(std::string(300, 'x'), 180), std::string(180, 'x') + "...");
  EXPECT_EQ(aiGatewayPreviewText("ab cd", 3), "ab...");  // trailing white space dropped before "..."
  EXPECT_EQ(aiGatewayPreviewText(" \n ", 10), "");
}

// The preview folds only as far as it reaches; it must equal folding the whole text and then
// cutting it, wherever the cut and the white space fall.
TEST(RequestIDs, PreviewEqualsFoldingTheWholeText) {
  auto byDefinition = [](std::string_view text, size_t n) {
    std::string folded = joinStrings(splitFields(text), " ");
    if (codePointCount(folded) <= n) return folded;
    return trimRightSpace(firstCodePoints(folded, n)) + "...";
  };
  const std::vector<std::string> texts = {
      "",
      "one",
      "ab cd",
      "ab  cd",
      "abc ",
      "abcd",
      "abcde",
      "  lead\tand trail  ",
      "x\u00a0y\u3000z\u0085w",                  // wide, ideographic and next-line spaces
      "\xff\xfe a \xe3\x80 b",                  // bytes that are no UTF-8 are never space
      "日本語のテキスト\u3000と 全角",
      std::string(300, 'x'),
      std::string(4, 'w') + "   " + std::string(200, 'v'),
      "word word word " + std::string(100000, 'z') + " after",
  };
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 180u, 220u}) {
    for (const auto& t : texts) {
      EXPECT_EQ(aiGatewayPreviewText(t, static_cast<int64_t>(n)), byDefinition(t, n)) << n << " " << quoteQ(t);
      // Fed as a stream's deltas are: in pieces of one and of three code points.
      for (size_t piece : {1u, 3u}) {
        aiGatewayGrowingPreview growing(n);
        size_t from = 0, count = 0;
        for (const RuneStep& r : runesOf(t)) {
          if (++count % piece == 0) {
            growing.add(std::string_view(t).substr(from, r.pos + r.bytes.size() - from));
            from = r.pos + r.bytes.size();
          }
        }
        growing.add(std::string_view(t).substr(from));
        EXPECT_EQ(growing.preview(), byDefinition(t, n)) << n << " " << piece << " " << quoteQ(t);
      }
    }
  }
  EXPECT_EQ(aiGatewayPreviewText(" a \n b ", -1), "a b");  // no cut at all
}

TEST(RequestIDs, TitleFile) {
  test::TempHome home;
  test::LogCapture logs;
  aiGatewayWriteTitleFile("w-1001", "t1", "m", "completed", " A title ", "2026-12-14T12:00:00Z");
  EXPECT_TRUE(logs.contains("[ai-gateway] write title.json failed for w-1001: ")) << logs.text();
  std::string dir = aiGatewayHistoryDir("w-1001");
  EXPECT_FALSE(fileExists(dir));  // not created by the title writer

  ASSERT_TRUE(mkdirAll(dir).has_value());
  aiGatewayWriteTitleFile("w-1001", "t1", "m", "completed", " A title ", "2026-12-14T12:00:00Z");
  EXPECT_EQ(readFile(dir + "/title.json").value_or(""),
            "{\n  \"model\": \"m\",\n  \"status\": \"completed\",\n  \"title\": \"A title\",\n"
            "  \"turn_id\": \"t1\",\n  \"updated_at\": \"2026-12-14T12:00:00Z\"\n}");
  aiGatewayWriteTitleFile("../x", "t", "m", "failed", "x", "u");
  EXPECT_TRUE(logs.contains("write title.json failed for \"../x\": invalid agent id")) << logs.text();
}

}  // namespace
}  // namespace zanu
