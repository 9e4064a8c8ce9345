#pragma once
#include <optional>

namespace zanu {

// True when /.dockerenv exists or K_SERVICE is not blank.
bool isContainerRuntime();
// Pins the answer (tests on hosts that are containers themselves); nullopt restores the check.
void setContainerRuntimeOverride(std::optional<bool> v);

}  // namespace zanu
