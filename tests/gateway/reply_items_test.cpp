#include "gateway/reply_items.h"

#include <gtest/gtest.h>

#include "gateway/recorded_headers.h"

namespace zanu {
namespace {

Json J(const char* s) { return Json::parse(s); }

TEST(ReplyItems, PendingItemObjects) {
  struct Case {
    aiGatewayPendingItem item;
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {{"text", "", " hi ", "", "", "", ""}, J(R"({"id":3,"type":"text","text":" hi "})")},
      {{"text", "", "  ", "", "", "", ""}, std::nullopt},
      {{"thinking", "hmm", "", "", "", "", ""}, J(R"({"id":3,"type":"thinking","thinking":"hmm"})")},
      {{"tool_use", "", "", "item_1", "call_1", "grep", R"({"q":1})"},
       J(R"({"id":3,"type":"tool_use","tool_id":"call_1","name":"grep","input":{"q":1}})")},
      {{"tool_use", "", "", "item_1", "", "", "not json"},
       J(R"({"id":3,"type":"tool_use","tool_id":"item_1","name":"","input":"not json"})")},
      {{"tool_use", "", "", "", "", "ls", ""}, J(R"({"id":3,"type":"tool_use","tool_id":"","name":"ls","input":null})")},
      {{"tool_use", "", "", "", "", "", "{}"}, std::nullopt},
      {{"image", "", "x", "", "", "", ""}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(aiGatewayPendingItemObject(cases[i].item, 3), cases[i].want) << i;
  }
}

TEST(ReplyItems, EventsOfStreamPayloads) {
  struct Case {
    std::string payload;
    std::vector<std::pair<std::string, std::string>> want;  // kind, payload without "payload"
  };
  const std::vector<Case> cases = {
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
       {{"sse", R"({"type":"content_block_delta","stream_kind":"answer","content":"Hi"})"}}},
      {R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":" grep ","arguments":""}})",
       {{"tool_call", R"({"type":"response.output_item.added","tool_id":"fc_1","output_tool_id":"call_1","tool_name":"grep","arguments":""})"}}},
      {R"({"type":"response.custom_tool_call_input.done","item_id":"ct_1","input":{"a":1}})",
       {{"tool_call", R"({"type":"response.custom_tool_call_input.done","tool_id":"ct_1","output_tool_id":"","tool_name":"custom_tool_call","arguments":"{\"a\":1}"})"}}},
      {R"({"type":"response.web_search_call.in_progress","item_id":"ws_1"})",
       {{"web_search", R"({"type":"response.web_search_call.in_progress","item_id":"ws_1","status":"in_progress"})"}}},
      {R"({"type":"ping"})", {}},
  };
  for (const auto& c : cases) {
    Json payload = J(c.payload.c_str());
    auto events = aiGatewayReplyEventsFromStreamPayload(payload);
    ASSERT_EQ(events.size(), c.want.size()) << c.payload;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Kind, c.want[i].first);
      Json p = events[i].Payload;
      if (p.contains("payload")) {
        EXPECT_EQ(p["payload"], payload);
        p.erase("payload");
      }
      EXPECT_EQ(p, J(c.want[i].second.c_str())) << c.payload;
    }
  }
}

TEST(ReplyItems, StreamToolCallUpsert) {
  std::vector<aiGatewayToolCall> calls;
  EXPECT_FALSE(aiGatewayUpsertStreamToolCall(calls, " ", "", "  "));
  EXPECT_TRUE(aiGatewayUpsertStreamToolCall(calls, "c1", "grep", ""));
  EXPECT_FALSE(aiGatewayUpsertStreamToolCall(calls, " c1 ", "grep", ""));  // nothing new
  EXPECT_TRUE(aiGatewayUpsertStreamToolCall(calls, "c1", "", R"({"q":1})"));
  EXPECT_TRUE(aiGatewayUpsertStreamToolCall(calls, "", "", "more"));  // no id: a new entry
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_name, "grep");
  EXPECT_EQ(calls[0].arguments, R"({"q":1})");
  EXPECT_EQ(calls[1].arguments, "more");
}

TEST(ReplyItems, ShadowToolCallsAndItemText) {
  const std::vector<Json> items = {
      J(R"({"id":1,"type":"text","text":" first "})"),
      J(R"({"id":2,"type":"tool_use","tool_id":"a","name":"grep","input":{"b":2,"a":1}})"),
      J(R"({"id":3,"type":"tool_use","tool_id":"b","name":"","input":"{\"a\":1, \"b\":2}"})"),
      J(R"({"id":4,"type":"tool_use","tool_id":"c","name":"custom_tool_call","input":{"c":3}})"),
      J(R"({"id":5,"type":"text","text":"second"})"),
      J(R"({"id":6,"type":"text","text":"  "})"),
  };
  auto kept = aiGatewayDedupShadowToolCallItems(items);
  ASSERT_EQ(kept.size(), 5u);  // the nameless copy of grep's input is gone
  EXPECT_EQ(kept[2]["id"], 4);
  EXPECT_EQ(aiGatewayToolInputKey(J(R"({"b":2,"a":1})")), aiGatewayToolInputKey(Json(R"( {"a":1,"b":2} )")));
  EXPECT_EQ(aiGatewayToolInputKey(Json("  plain  ")), "plain");
  EXPECT_EQ(aiGatewayToolInputKey(Json()), "");
  EXPECT_EQ(aiGatewayReplyItemsText(items, "text"), "first\n\nsecond");
  std::set<std::string, std::less<>> skip{"first"};
  EXPECT_EQ(aiGatewayReplyItemsText(items, "text", &skip), "second");
}

TEST(RecordedHeaders, CredentialsMasked) {
  Headers h;
  h.add("Authorization", "Bearer sk-1");
  h.add("X-Api-Key", "k1");
  h.add("X-Api-Key", "k2");
  h.add("x-goog-api-key", "g");
  h.add("Api-Key", "a");
  h.add("Content-Type", "application/json");
  auto m = aiGatewayMaskedHeaders(h);
  for (const auto& [name, values] : m) {
    for (const auto& v : values) {
      if (name == "Content-Type") {
        EXPECT_EQ(v, "application/json");
      } else {
        EXPECT_EQ(v, "***") << name;
      }
    }
  }
  EXPECT_EQ(m[h.all().find("X-Api-Key")->first].size(), 2u);

  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://h/v1/x?key=abc&alt=sse", "https://h/v1/x?key=***&alt=sse"},
      {"https://h/v1/x?API_KEY=1&access_token=2&keys=3", "https://h/v1/x?API_KEY=***&access_token=***&keys=3"},
      {"https://h/v1/x", "https://h/v1/x"},
      {"https://h/v1/x?key", "https://h/v1/x?key"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(aiGatewayMaskURLSecrets(in), want) << in;
}

}  // namespace
}  // namespace zanu
