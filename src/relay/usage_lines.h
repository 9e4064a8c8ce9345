#pragma once
// The usage lines of a recorded turn: one usage.jsonl and one composition.jsonl line per
// upstream response, each holding what that response's own usage reports.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "gateway/history_records.h"
#include "history/usage_logs.h"

namespace zanu {

struct aiGatewayResponseUsage {
  std::string ts, conversationID, turnID, requestID, provider, model;
  std::string status;  // "completed", "failed" or "cut"
  int statusCode = 0;
  int64_t replyStartMs = 0, latencyMs = 0;
};

// Appends both lines for one response: its span's figures and the cache counts of its usage.
// The composition line starts from the request's prompt figures.
void aiGatewayAppendResponseUsage(const std::string& agent, const aiGatewayResponseUsage& response,
                                  const aiGatewayRequestSpan& span, const Json& usage,
                                  agentCompositionRecord composition);

}  // namespace zanu
