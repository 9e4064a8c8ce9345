#include "launch/start_modes.h"

#include "base/guarded.h"

namespace zanu {

namespace {
Guarded<StartModes> gModes;
}  // namespace

StartModes startModes() { return gModes.get(); }

void setStartModes(const StartModes& modes) { gModes.set(modes); }

}  // namespace zanu
