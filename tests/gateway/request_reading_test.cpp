#include <gtest/gtest.h>

#include "base/files.h"
#include "gateway/request_reading.h"
#include "gateway/tool_activity.h"
#include "support/paths.h"

namespace zanu {
namespace {

Json fixtureJSON(const std::string& name) {
  auto text = readFile(std::string(test::sourceRootPath()) + "/tests/fixtures/gateway/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return Json::parse(text.value_or("{}"));
}

TEST(RequestReading, Fixtures) {
  struct Case {
    std::string fixture, question, systemPrompt;
    int64_t lastPrompt;
  };
  const std::vector<Case> cases = {
      {"request_chat.json", "list files\nplease", "You are helpful.", 3},
      // The image-only user message counts as a tool result, like the tool_result before it.
      {"request_anthropic.json", "<system-reminder>ctx</system-reminder> read a.txt", "Be brief.", 0},
      {"request_responses.json", "run the tests", "Codex rules\n\nDev notes", 1},
  };
  for (const auto& c : cases) {
    Json body = fixtureJSON(c.fixture);
    auto messages = aiGatewayExtractMessages(body);
    auto items = aiGatewayInputItems(body);
    std::string q = messages.empty() ? aiGatewayQuestionFromItems(items) : aiGatewayQuestionFromMessages(messages);
    EXPECT_EQ(q, c.question) << c.fixture;
    EXPECT_EQ(aiGatewayBuildSystemPrompt(body), c.systemPrompt) << c.fixture;
    int64_t k = messages.empty() ? aiGatewayLastUserPromptIndexItems(items) : aiGatewayLastUserPromptIndexMessages(messages);
    EXPECT_EQ(k, c.lastPrompt) << c.fixture;
  }
  EXPECT_EQ(aiGatewaySanitizeUserQuestion("<system-reminder>ctx</system-reminder> read a.txt"), "read a.txt");
}

TEST(RequestReading, Flatten) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"([" a ", {"text":"b"}, 3, null])", "a\nb\n3"},
      {R"({"type":"image","source":{"data":"x"}})", ""},
      {"true", "true"},
      {"null", ""},
      {R"(" s ")", " s "},
      {R"({"text":" ","content":["x",{"output":"y"}],"thinking":"z"})", "x\ny\nz"},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayFlattenPromptValue(Json::parse(c.json)), c.want) << c.json;
  EXPECT_EQ(aiGatewayJoinUniqueText({"x", " x ", "", "y"}), "x\n\ny");
}

TEST(RequestReading, Shortening) {
  EXPECT_EQ(aiGatewayCompactText("abcdefghijklé", 12), "abcdefghijkl... [truncated]");
  EXPECT_EQ(aiGatewayCompactText("ébcdefghijkl", 12), "ébcdefghijkl");
  EXPECT_EQ(aiGatewayCompactText("abcdefghijk é", 12), "abcdefghijk... [truncated]");  // cut, trimmed again
  EXPECT_EQ(aiGatewayCompactText("  ", 5), "");
  EXPECT_EQ(aiGatewayCompactText(" long text ", 0), "long text");
  std::string long121(121, 'x');
  auto list = aiGatewayStringList({Json(" a "), Json(nullptr), Json(5), Json(long121), Json("b")}, 3);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "5", std::string(120, 'x') + "... [truncated]"}));
  EXPECT_EQ(aiGatewayStringList({Json(""), Json(nullptr)}, 0), std::vector<std::string>{});
}

TEST(RequestReading, QuestionsAndToolResults) {
  auto q = [](const std::string& json) { return aiGatewayQuestionFromMessages(aiGatewayExtractMessages(Json::parse(json))); };
  EXPECT_EQ(q(R"({"messages":[{"role":"user","content":"first"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}]})"),
            "first");
  EXPECT_EQ(q(R"({"messages":[{"role":"user","content":[{"text":" hi "},{"text":"there"}]}]})"), "hi\nthere");
  EXPECT_EQ(q(R"({"messages":[{"role":"User","content":"no"},{"role":"user","content":"  "}]})"), "");
  EXPECT_EQ(q(R"({"messages":[{"role":"user","text":" own "}]})"), "own");

  struct Case {
    std::string json;
    bool want;
  };
  const std::vector<Case> cases = {
      {"{}", false},
      {R"({"type":"function_call_output"})", true},
      {R"({"role":"tool","tool_call_id":" c "})", true},
      {R"({"role":"user","content":[{"type":"image"}]})", true},
      {R"({"role":"user","content":[{"type":"image"},"  "]})", true},
      {R"({"role":"user","content":[{"type":"image"},{"text":"t"}]})", false},
      {R"({"role":"user","content":[{"type":"text","text":"t"},{"call_id":"c"}]})", true},
      {R"({"role":"user","content":[3]})", false},
      {R"({"role":"user","content":"text"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayItemIsToolResult(Json::parse(c.json)), c.want) << c.json;
}

TEST(RequestReading, SanitiseAndClassify) {
  const std::vector<std::pair<std::string, std::string>> sanitise = {
      {"a <system-reminder>x\ny</system-reminder> b", "a  b"},
      {"<system-reminder> keep this", "keep this"},
      {"q <environment_context>cwd</environment_context>", "q"},
      {"Sender (untrusted metadata):\n```json\n{\"id\":1}\n```\n\n[Telegram Ann] hello", "hello"},
      {"Sender (untrusted metadata): [tag]  text", "Sender (untrusted metadata): [tag]  text"},  // no fenced preamble
      {"[not sender] text", "[not sender] text"},
      {"Sender (untrusted metadata):\n```json\n{} no close", "Sender (untrusted metadata):\n```json\n{} no close"},
      // What a removal joins together is not looked at again as a block, only as a stray tag.
      {"a<system-reminder>x</system-reminder>b<system-<system-reminder>y</system-reminder>reminder>c", "abc"},
      {"a<system-reminder>x</system-reminder>b<system-reminder>open", "abopen"},
      {"<environment_context>e</environment_context>t</environment_context>", "t"},
  };
  for (const auto& [in, want] : sanitise) {
    EXPECT_EQ(aiGatewaySanitizeUserQuestion(in), want) << in;
    std::string inPlace = in;
    aiGatewaySanitizeUserQuestionInPlace(inPlace);
    EXPECT_EQ(inPlace, want) << in;
  }
  // The check that lets a sanitized question go uncopied says yes only when sanitizing would
  // leave the text as it is, and for any text without the sender mark exactly then.
  std::vector<std::string> texts = {"plain question", "a < b and c > d", "<system-reminder", "x</system-reminder>",
                                    "x </environment_context>", " lead", "trail\n", "trail\u3000",
                                    "\u3000lead", "mid\u3000dle", "", "Sender (untrusted metadata): hi", "<",
                                    "ends with <"};
  for (const auto& [in, want] : sanitise) texts.push_back(in), texts.push_back(want);
  for (const auto& t : texts) {
    const bool same = aiGatewaySanitizeUserQuestion(t) == t;
    if (aiGatewaySanitizeKeepsQuestion(t)) {
      EXPECT_TRUE(same) << t;
    }
    if (!containsStr(t, "Sender (untrusted metadata):")) {
      EXPECT_EQ(aiGatewaySanitizeKeepsQuestion(t), same) << t;
    }
  }
  // A question of many blocks loses every one of them.
  std::string many, kept;
  for (int i = 0; i < 20000; ++i) {
    many += "line " + std::to_string(i) + " <system-reminder>r</system-reminder>\n";
    kept += "line " + std::to_string(i) + " \n";
  }
  EXPECT_EQ(aiGatewaySanitizeUserQuestion(many), trimSpace(kept));

  using P = std::pair<std::string, std::string>;
  const std::vector<std::pair<std::string, P>> classify = {
      {"  ", {"internal", "empty"}},
      {"Perform a web search for the query: x", {"internal", "tool_prompt"}},
      {"Sender (untrusted metadata): system-reminder", {"user", "forwarded_user"}},
      {"The messages above are a conversation to summarize", {"internal", "summary"}},
      {"x <previous-summary>", {"internal", "summary_update"}},
      {"<system-reminder>", {"system", "system_prompt"}},
      {"[suggestion mode: next]", {"internal", "suggestion_mode"}},
      {"Would they think \"I was just about to type that\"", {"internal", "suggestion_mode"}},
      {" Reply In Chinese ", {"auto", "bootstrap"}},
      {"reply in chinese please", {"user", "prompt"}},
  };
  for (const auto& [in, want] : classify) EXPECT_EQ(aiGatewayClassifyQuestion(in), want) << in;

  EXPECT_TRUE(aiGatewayShouldSkipInternalPrompt("Please RETURN JSON with a single \"title\" field"));
  EXPECT_FALSE(aiGatewayShouldSkipInternalPrompt("return json with a single title field"));
  EXPECT_FALSE(aiGatewayShouldSkipInternalPrompt(" "));
  EXPECT_EQ(aiGatewaySanitizeMessageAnswer("  [[reply_to_current]]  hi "), "hi");
}

TEST(RequestReading, SystemRolesAreCaseSensitive) {
  Json body = Json::parse(R"({"system":null,"messages":[{"role":"System","content":"no"},{"role":"developer","content":"dev"},
      {"role":"system","content":"dev"}],"input":[{"role":"system","content":"item"}, "x"]})");
  EXPECT_EQ(aiGatewayBuildSystemPrompt(body), "dev\n\nitem");
}

TEST(RequestReading, HistoryItemsAndTimes) {
  auto items = [](const std::string& body) {
    aiGatewayCurrentSnapshot c;
    c.body = Json::parse(body);
    return toJSON(Json(aiGatewayCurrentHistoryItems(c)));
  };
  EXPECT_EQ(items(R"({"messages":[1],"input":[2]})"), "[1]");
  EXPECT_EQ(items(R"({"messages":[],"input":[2]})"), "[2]");
  EXPECT_EQ(items(R"({"input":"text"})"), R"(["text"])");
  EXPECT_EQ(items(R"({"input":[]})"), "[[]]");
  EXPECT_EQ(items(R"({"input":null})"), "[]");
  EXPECT_EQ(items("[1]"), "[]");

  aiGatewayCurrentSnapshot cur;
  aiGatewayReplySnapshot rep;
  cur.turn_id = "t1";
  cur.timestamp = " ";
  cur.started_at = " S ";
  rep.turn_id = " t1 ";
  rep.started_at = "R";
  EXPECT_EQ(aiGatewayMessageQuestionTime(cur, rep), "S");
  rep.turn_id = "t2";
  cur.timestamp = "T";
  EXPECT_EQ(aiGatewayMessageQuestionTime(cur, rep), "R");
  EXPECT_EQ(aiGatewayMessageAnswerTime(rep), "R");
  rep.updated_at = " U ";
  EXPECT_EQ(aiGatewayMessageAnswerTime(rep), "U");
}

}  // namespace
}  // namespace zanu
