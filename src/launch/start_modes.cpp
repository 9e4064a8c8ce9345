#include "launch/start_modes.h"

#include <mutex>

namespace zanu {

namespace {
std::mutex gModesMu;
StartModes gModes;
}  // namespace

StartModes startModes() {
  std::lock_guard lock(gModesMu);
  return gModes;
}

void setStartModes(const StartModes& modes) {
  std::lock_guard lock(gModesMu);
  gModes = modes;
}

}  // namespace zanu
