#pragma once
// Per-pane facts for the browser: the files of the pane's ".zanu" state folder, and the master
// and worker panes that share its workspace.
#include "net/http.h"

namespace zanu {

void handleZanuFiles(ResponseWriter& w, Request& r);
void handleZanuFile(ResponseWriter& w, Request& r);
void handlePair(ResponseWriter& w, Request& r);

}  // namespace zanu
