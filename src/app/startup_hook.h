#pragma once
// The status hook start-up registers: a worker that goes from thinking to idle gets its
// queue dispatched and its masters told.
#include <string>
#include "panes/pane_status.h"

namespace zanu {

void startupStatusHook(const std::string& pane, paneSt oldSt, paneSt newSt);

}  // namespace zanu
