#include "launch/mitm_boot_lines.h"

#include "base/guarded.h"

namespace zanu {

namespace {
Guarded<std::optional<std::vector<std::string>>> gTestLines;
}  // namespace

std::vector<std::string> mitmAgentProxyBootLines(bool useMitm) {
  if (!useMitm) return {};
  return gTestLines.get().value_or(std::vector<std::string>{});
}

void setMitmAgentProxyBootLinesForTest(std::optional<std::vector<std::string>> lines) {
  gTestLines.set(std::move(lines));
}

}  // namespace zanu
