#include "launch/mitm_boot_lines.h"

#include <mutex>

namespace zanu {

namespace {
std::mutex gMu;
std::optional<std::vector<std::string>> gTestLines;
}  // namespace

std::vector<std::string> mitmAgentProxyBootLines(bool useMitm) {
  if (!useMitm) return {};
  std::lock_guard lock(gMu);
  return gTestLines.value_or(std::vector<std::string>{});
}

void setMitmAgentProxyBootLinesForTest(std::optional<std::vector<std::string>> lines) {
  std::lock_guard lock(gMu);
  gTestLines = std::move(lines);
}

}  // namespace zanu
