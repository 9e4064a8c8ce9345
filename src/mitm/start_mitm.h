#pragma once

namespace zanu {

// Starts the interception proxy when its configuration enables it; this build has no proxy,
// so an enabled configuration is reported as failing to initialise and no route is bound.
void startMITM();

}  // namespace zanu
