#include "gateway/status_map.h"

#include "base/strings.h"

namespace zanu {

const aiGatewayStatusMap kAIGatewayStartStatusMap{
    "thinking",
    {
        {"thinking", std::string(kStatusLabelThinking), true, 1},
        {"tool_call", std::string(kStatusLabelWorking), false, 0},
        {"http", std::string(kStatusLabelHTTP), true, 1},
        {"streaming", std::string(kStatusLabelWorking), false, 0},
    },
};

bool aiGatewayStopReasonExpectsToolRound(std::string_view reason) {
  std::string r = toLowerASCII(trimSpace(reason));
  return r == "tool_use" || r == "tool_calls" || r == "function_call";
}

aiGatewayStatusMap aiGatewayBuildStatusMap(const aiGatewayCurrentSnapshot& current,
                                           const aiGatewayReplySnapshot& reply) {
  int64_t streaming = 0;
  for (const auto& span : reply.http_requests) {
    if (!span.auxiliary && span.status == "streaming") ++streaming;
  }
  auto calls = static_cast<int64_t>(reply.tool_calls.size());
  auto active = static_cast<int64_t>(current.active_request_ids.size());
  bool thinking = !isBlank(reply.thinking);
  bool answer = !isBlank(reply.answer);

  std::string primary;
  if (current.status == "failed" || reply.status == "failed") {
    primary = "failed";
  } else if (current.status == "cancelled" || reply.status == "cancelled") {
    primary = "cancelled";
  } else if (streaming == 0 && active == 0) {
    primary = aiGatewayStopReasonExpectsToolRound(reply.last_stop_reason) ? "working" : "completed";
  } else if (answer) {
    primary = "streaming";
  } else if (calls > 0) {
    primary = "working";
  } else {
    primary = "thinking";
  }

  bool busy = primary == "working" || primary == "streaming";
  bool streamingActive = answer && streaming > 0 && primary == "streaming";
  aiGatewayStatusMap m;
  m.Primary = primary;
  m.Items = {
      {"thinking", std::string(kStatusLabelThinking), thinking && (busy || primary == "thinking"),
       thinking ? 1 : 0},
      {"tool_call", std::string(kStatusLabelWorking), calls > 0 && busy, calls},
      {"http", std::string(kStatusLabelHTTP), streaming > 0, streaming},
      {"streaming", std::string(kStatusLabelWorking), streamingActive, streamingActive ? 1 : 0},
  };
  return m;
}

}  // namespace zanu
