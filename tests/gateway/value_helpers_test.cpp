#include <gtest/gtest.h>

#include "gateway/value_helpers.h"

namespace zanu {
namespace {

TEST(ValueHelpers, NumbersAndTexts) {
  const std::vector<std::pair<Json, int64_t>> ints = {
      {Json("12"), 0}, {Json(7.9), 7}, {Json(-3.5), -3}, {Json(42), 42}, {Json(true), 0},
      {Json(nullptr), 0}, {Json::array({1}), 0}, {Json(1e30), INT64_MAX},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(aiGatewayInt(v), want) << v.dump();
  EXPECT_EQ(aiGatewayInt(nullptr), 0);
  EXPECT_DOUBLE_EQ(aiGatewayFloat(Json(2.5)), 2.5);
  EXPECT_EQ(aiGatewayFloat(Json("2.5")), 0);
  EXPECT_EQ(aiGatewayOptionalInt(Json(-2.7)), -2);
  EXPECT_FALSE(aiGatewayOptionalInt(Json("3")).has_value());

  EXPECT_EQ(aiGatewayFirstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(aiGatewayFirstNonEmpty({" "}), "");
  EXPECT_EQ(aiGatewayOptionalStringList("  "), std::vector<std::string>{});
  EXPECT_EQ(aiGatewayOptionalStringList(" m "), std::vector<std::string>{"m"});

  EXPECT_EQ(aiGatewayJSONString(Json::parse(R"({"b":"<&>","a":1})")), R"({"a":1,"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(aiGatewayJSONString(Json(nullptr)), "");
  EXPECT_EQ(aiGatewayJSONString(Json::parse(R"({"n":[2.0,2.5,{"z":1,"y":2}]})")), R"({"n":[2,2.5,{"y":2,"z":1}]})");

  Json original = Json::parse(R"({"a":[1,{"b":2}]})");
  Json clone = aiGatewayCloneJSONValue(original);
  clone["a"][1]["b"] = 3;
  EXPECT_EQ(original["a"][1]["b"], 2);
  EXPECT_TRUE(aiGatewayCloneJSONValue(Json(nullptr)).is_null());
}

TEST(ValueHelpers, ContentPartText) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"input_text","text":"hi"})", "hi"},
      {R"({"content":[{"text":"a"},{"text":""},"b"]})", "a\nb"},
      {R"({"text":"","output_text":"o"})", "o"},
      {R"({"content":"c","text":"t"})", "t"},
      {R"("plain")", "plain"},
      {"5", ""},
      {R"({"content":[]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayContentPartToText(Json::parse(c.json)), c.want) << c.json;
}

TEST(ValueHelpers, UsageTotalsAndMerge) {
  struct Case {
    std::string usage;
    aiGatewayUsageTotalsResult want;
  };
  const std::vector<Case> cases = {
      {R"({"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":5})", {100, 5, 105}},
      {R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":12})", {7, 3, 12}},
      {R"({"input_tokens":"7","output_tokens":"3"})", {0, 0, 0}},
      {R"({"input_tokens":0,"prompt_tokens":4,"cacheCreationInputTokens":6,"outputTokens":1,"totalTokens":-1})",
       {10, 1, 11}},
      {"[]", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayUsageTotals(Json::parse(c.usage)), c.want) << c.usage;
  auto cache = aiGatewayCacheTokens(Json::parse(R"({"cache_creation_input_tokens":3,"cacheReadInputTokens":4})"));
  EXPECT_EQ(cache.creation, 3);
  EXPECT_EQ(cache.read, 4);

  Json merged = aiGatewayMergeUsage(Json::parse(R"({"input_tokens":10,"total_tokens":20})"),
                                    Json::parse(R"({"input_tokens":5,"total_tokens":7})"));
  EXPECT_EQ(toJSON(merged), R"({"input_tokens":15,"total_tokens":7})");
  merged = aiGatewayMergeUsage(Json::parse(R"({"output_tokens":2,"details":{"a":1}})"),
                               Json::parse(R"({"output_tokens":0,"total_tokens":-1,"details":{"b":2},"new":3,"s":"x"})"));
  EXPECT_EQ(toJSON(merged), R"({"output_tokens":2,"details":{"b":2},"new":3})");
  EXPECT_EQ(toJSON(aiGatewayMergeUsage(Json::object(), Json::object())), "{}");
}

TEST(ValueHelpers, HistoryIDs) {
  Json chat = Json::parse(R"({"history":[1],"messages":[{"role":"user"},{"role":"assistant"},{"role":"user"}]})");
  Json numbered = aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", chat);
  EXPECT_EQ(toJSON(numbered),
            R"({"messages":[{"role":"user","id":1},{"role":"assistant","id":2},{"role":"user","id":3}]})");
  EXPECT_EQ(aiGatewayCurrentBodyMaxHistoryID(numbered), 3);
  // Sent again with its ids (and a "history" member), it stays as it is.
  Json again = numbered;
  again["history"] = "kept";
  EXPECT_EQ(aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", again), again);

  Json responses = Json::parse(
      R"({"input":[{"type":"message","id":"msg_1"},{"type":"function_call","id":"fc_1"},{"type":"function_call_output","call_id":"c"}]})");
  EXPECT_FALSE(aiGatewayBodyAlreadyNumbered(responses));
  Json renumbered = aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", responses);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(renumbered["input"][i]["id"], i + 1);

  Json gap = aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", Json::parse(R"({"messages":[{"a":1},"s",{"b":2},{}]})"));
  EXPECT_EQ(toJSON(gap), R"({"messages":[{"a":1,"id":1},"s",{"b":2,"id":3},{}]})");
  EXPECT_EQ(aiGatewayCurrentBodyMaxHistoryID(gap), 3);

  EXPECT_EQ(aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", Json::object()), Json::object());
  EXPECT_EQ(aiGatewayAnnotateCurrentBodyHistoryIDs("w-1", Json("raw")), Json("raw"));
  EXPECT_EQ(toJSON(aiGatewayAssignSequentialIDs(Json::parse(R"([{"id":9},{"x":1}])"), 10)),
            R"([{"id":11},{"x":1,"id":12}])");
  EXPECT_EQ(aiGatewayCurrentBodyMaxHistoryID(Json::parse(R"({"messages":[],"input":[{"id":-4}]})")), 0);
}

TEST(ValueHelpers, UpstreamPath) {
  struct Case {
    std::string base, rest, want;
  };
  const std::vector<Case> cases = {
      {"/v1/", "/v1", "/v1"},
      {"", "chat/completions", "/chat/completions"},
      {"/v1", "/v1/chat/completions", "/v1/chat/completions"},
      {"/v1", "/chat/completions", "/v1/chat/completions"},
      {"/v1", "/v10/x", "/v1/v10/x"},
      {"/api/", "//x", "/api/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveOpenClawProviderTargetPath(c.base, c.rest), c.want) << c.base << " + " << c.rest;
  }
}

}  // namespace
}  // namespace zanu
