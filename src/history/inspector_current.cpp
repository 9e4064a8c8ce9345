#include "history/inspector_current.h"

#include <utility>

#include "base/strings.h"
#include "gateway/history_files.h"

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
  return std::string(status);
}

}  // namespace zanu
