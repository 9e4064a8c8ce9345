#include <gtest/gtest.h>

#include "gateway/status_map.h"

namespace zanu {
namespace {

aiGatewayRequestSpan span(const std::string& status, bool auxiliary = false) {
  aiGatewayRequestSpan s;
  s.status = status;
  s.auxiliary = auxiliary;
  return s;
}

// "primary thinking/tool_call/http/streaming", each item as active flag and count.
std::string summary(const aiGatewayStatusMap& m) {
  std::string out = m.Primary;
  for (const auto& it : m.Items) out += " " + it.Kind + "=" + (it.Active ? "on" : "off") + std::to_string(it.Count);
  return out;
}

TEST(StatusMap, Derivation) {
  struct Case {
    std::string name;
    aiGatewayCurrentSnapshot current;
    aiGatewayReplySnapshot reply;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Case c{"tool round, odd spelling"};
    c.reply.last_stop_reason = "  TOOL_CALLS ";
    c.want = "working thinking=off0 tool_call=off0 http=off0 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"end of turn"};
    c.reply.last_stop_reason = "end_turn";
    c.reply.thinking = "t";
    c.want = "completed thinking=off1 tool_call=off0 http=off0 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"streaming span, blank answer, two tool calls"};
    c.reply.http_requests = {span("streaming")};
    c.reply.tool_calls = {{"a", "x", "{}"}, {"b", "y", "{}"}};
    c.reply.answer = "  ";
    c.want = "working thinking=off0 tool_call=on2 http=on1 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"current failed wins"};
    c.current.status = "failed";
    c.reply.http_requests = {span("streaming")};
    c.reply.thinking = "t";
    c.reply.answer = "a";
    c.reply.tool_calls = {{"a", "x", ""}};
    c.want = "failed thinking=off1 tool_call=off1 http=on1 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"auxiliary span counts nowhere"};
    c.reply.http_requests = {span("streaming", true)};
    c.reply.answer = "a";
    c.want = "completed thinking=off0 tool_call=off0 http=off0 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"answer streaming"};
    c.reply.http_requests = {span("streaming"), span("completed")};
    c.reply.thinking = "t";
    c.reply.answer = "a";
    c.want = "streaming thinking=on1 tool_call=off0 http=on1 streaming=on1";
    cases.push_back(c);
  }
  {
    Case c{"active request, nothing yet"};
    c.current.active_request_ids = {"r1"};
    c.reply.thinking = "t";
    c.want = "thinking thinking=on1 tool_call=off0 http=off0 streaming=off0";
    cases.push_back(c);
  }
  {
    Case c{"reply read back from file, failed"};
    c.reply.status = "failed";
    c.reply.last_stop_reason = "tool_use";
    c.want = "failed thinking=off0 tool_call=off0 http=off0 streaming=off0";
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    auto m = aiGatewayBuildStatusMap(c.current, c.reply);
    EXPECT_EQ(summary(m), c.want) << c.name;
    EXPECT_EQ(m.Items[0].Label, "Thinking 思考中");
    EXPECT_EQ(m.Items[1].Label, "Working 工作中");
    EXPECT_EQ(m.Items[2].Label, "HTTP");
    EXPECT_EQ(m.Items[3].Label, "Working 工作中");
  }
  EXPECT_EQ(summary(kAIGatewayStartStatusMap), "thinking thinking=on1 tool_call=off0 http=on1 streaming=off0");
  // The browser's "status_change" carries it with its members in this order.
  EXPECT_EQ(toJSON(kAIGatewayStartStatusMap.toJson()),
            R"({"primary":"thinking","items":[{"kind":"thinking","label":"Thinking 思考中","active":true,"count":1},)"
            R"({"kind":"tool_call","label":"Working 工作中","active":false,"count":0},)"
            R"({"kind":"http","label":"HTTP","active":true,"count":1},)"
            R"({"kind":"streaming","label":"Working 工作中","active":false,"count":0}]})");
  EXPECT_EQ(aiGatewayStatusMap::fromJson(kAIGatewayStartStatusMap.toJson()), kAIGatewayStartStatusMap);
  EXPECT_FALSE(aiGatewayStopReasonExpectsToolRound("stop"));
  EXPECT_TRUE(aiGatewayStopReasonExpectsToolRound("function_call"));
}

}  // namespace
}  // namespace zanu
