#pragma once
// The status summary of a turn: one primary word and four activity entries (thinking, tool
// calls, open upstream requests, answer streaming), derived from the current request and the
// reply.
#include <string_view>
#include "gateway/history_records.h"

namespace zanu {

inline constexpr std::string_view kStatusLabelThinking = "Thinking 思考中";
inline constexpr std::string_view kStatusLabelWorking = "Working 工作中";
inline constexpr std::string_view kStatusLabelHTTP = "HTTP";

// The map a turn starts with: thinking and one open request active.
extern const aiGatewayStatusMap kAIGatewayStartStatusMap;

aiGatewayStatusMap aiGatewayBuildStatusMap(const aiGatewayCurrentSnapshot& current,
                                           const aiGatewayReplySnapshot& reply);

// Whether a stop reason asks for another round with tool results.
bool aiGatewayStopReasonExpectsToolRound(std::string_view reason);

}  // namespace zanu
