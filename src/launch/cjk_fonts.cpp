#include "launch/cjk_fonts.h"

#include <atomic>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/container_runtime.h"
#include "launch/agent_tools.h"

namespace zanu {
namespace {
std::atomic<bool> gFontInstallStarted{false};

std::string runError(const ProcessResult& r) {
  return r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error;
}
}  // namespace

bool containsCJK(std::string_view bytes) {
  for (auto r : runesOf(bytes)) {
    char32_t c = r.rune;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
        (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF))
      return true;
  }
  return false;
}

void ensureCJKFonts() {
  if (isContainerRuntime()) return;
  auto probe = runProcess({"sh", "-c", "fc-list 2>/dev/null | grep -iE 'wqy|noto.*cjk|source.han' | head -1"});
  if (probe.ok() && !isBlank(probe.out)) return;
  logf("[ai-gateway] CJK detected \u2014 installing fonts-wqy-microhei in background...");
  ProcessOptions o;
  o.stdoutFd = 1;
  o.stderrFd = 2;
  auto r = runProcess({"sh", "-c",
                       sudoPrefix() + "apt-get install -y --no-install-recommends fonts-wqy-microhei fontconfig "
                                      "&& fc-cache -f"},
                      o);
  if (!r.ok()) {
    logf("[ai-gateway] CJK font install failed (CJK rendering degraded): {}", runError(r));
    return;
  }
  logf("[ai-gateway] CJK fonts installed");
}

void MaybeEnsureCJKFontsForBytes(std::string_view bytes) {
  if (bytes.empty() || isContainerRuntime() || !containsCJK(bytes)) return;
  if (gFontInstallStarted.exchange(true)) return;
  spawnTask("cjk-fonts", ensureCJKFonts);
}

}  // namespace zanu
