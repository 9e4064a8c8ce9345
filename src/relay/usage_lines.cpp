#include "relay/usage_lines.h"

#include "gateway/value_helpers.h"

namespace zanu {

void aiGatewayAppendResponseUsage(const std::string& agent, const aiGatewayResponseUsage& response,
                                  const aiGatewayRequestSpan& span, const Json& usage,
                                  agentCompositionRecord composition) {
  // The turn's reply keeps the cache counts of its latest response that had any; a line is
  // one response and takes only its own, so an earlier reply's never reach a later line.
  const aiGatewayCacheTokenCounts cache = aiGatewayCacheTokens(usage);

  agentUsageLogRecord u;
  u.ts = response.ts;
  u.conversation_id = response.conversationID;
  u.turn_id = response.turnID;
  u.request_id = response.requestID;
  u.provider = response.provider;
  u.model = response.model;
  u.status = response.status;
  u.status_code = response.statusCode;
  u.reply_start_ms = response.replyStartMs;
  u.latency_ms = response.latencyMs;
  u.input_tokens = span.input_tokens;
  u.output_tokens = span.output_tokens;
  u.cache_read_input_tokens = cache.read;
  u.cache_creation_input_tokens = cache.creation;
  u.total_tokens = span.total_tokens != 0 ? span.total_tokens : span.input_tokens + span.output_tokens;
  u.cost_credit = span.cost_credit;
  aiGatewayAppendUsageLog(agent, std::move(u));

  composition.ts = response.ts;
  composition.request_id = response.requestID;
  composition.input_tokens = span.input_tokens;
  composition.cache_read_input_tokens = cache.read;
  composition.hit_rate =
      span.input_tokens < 1 ? 0 : static_cast<double>(cache.read) / static_cast<double>(span.input_tokens);
  aiGatewayAppendComposition(agent, std::move(composition));
}

}  // namespace zanu
