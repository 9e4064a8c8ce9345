#include "history/inspector_current.h"

#include <utility>

#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"
#include "history/model_prices.h"

namespace zanu {

aiGatewayCurrentSnapshot agentInspectorLoadCurrent(std::string_view agentId) {
  auto read = aiGatewayReadCurrentSnapshot(agentId);
  if (read.err) return {};
  return std::move(read.record);
}

std::string agentInspectorStatusLabel(std::string_view status) {
  std::string w = toLowerASCII(trimSpace(status));
  if (w.empty() || w == "done" || w == "idle" || w == "completed") return "Idle 空闲";
  if (w == "working" || w == "tool_call" || w == "streaming") return "Working 工作中";
  if (w == "thinking") return "Thinking 思考中";
  if (w == "wait_auth") return "Wait Auth 等待授权";
  if (w == "compacting") return "Compacting 压缩中";
  if (w == "error" || w == "failed") return "Failed 失败";
  if (w == "cancelled") return "Cancelled 已取消";
  return std::string(status);
}

bool agentInspectorStatusIsActive(std::string_view status) {
  std::string w = toLowerASCII(trimSpace(status));
  return !(w.empty() || w == "done" || w == "idle" || w == "error" || w == "failed" || w == "cancelled" ||
           w == "completed");
}

std::optional<Json> agentInspectorCurrentUsageMap(const aiGatewayReplySnapshot& reply) {
  if (isNonEmptyObject(reply.last_usage)) return reply.last_usage;
  const aiGatewayRequestSpan* last = nullptr;
  for (const auto& span : reply.http_requests) {
    if (!span.auxiliary) last = &span;
  }
  if (last != nullptr && isNonEmptyObject(last->usage)) return last->usage;
  if (isNonEmptyObject(reply.usage)) return reply.usage;
  return std::nullopt;
}

agentInspectorUsageMetrics agentInspectorCurrentUsageMetrics(const aiGatewayReplySnapshot& reply) {
  if (reply.last_input_tokens > 0 || reply.last_output_tokens > 0 || reply.last_total_tokens > 0 ||
      reply.last_cost_credit > 0) {
    return {reply.last_input_tokens, reply.last_output_tokens, reply.last_total_tokens, true, reply.last_cost_credit};
  }
  if (auto usage = agentInspectorCurrentUsageMap(reply)) {
    auto totals = aiGatewayUsageTotals(*usage);
    std::string model;
    for (const auto& m : reply.models) {
      if (!isBlank(m)) {
        model = trimSpace(m);
        break;
      }
    }
    double cost = aiGatewayEstimateCostCredit(model, *usage);
    if (totals.input > 0 || totals.output > 0 || totals.total > 0 || cost > 0) {
      return {totals.input, totals.output, totals.total, true, cost};
    }
  }
  return {};
}

}  // namespace zanu
