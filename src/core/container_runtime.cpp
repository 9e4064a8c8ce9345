#include "core/container_runtime.h"

#include <atomic>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"

namespace zanu {
namespace {
std::atomic<int> gOverride{-1};  // -1: none, 0: false, 1: true
}  // namespace

bool isContainerRuntime() {
  if (int o = gOverride.load(); o >= 0) return o == 1;
  if (fileExists("/.dockerenv")) return true;
  return !isBlank(getEnv("K_SERVICE").value_or(""));
}

void setContainerRuntimeOverride(std::optional<bool> v) { gOverride = v ? (*v ? 1 : 0) : -1; }

}  // namespace zanu
