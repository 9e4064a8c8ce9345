#pragma once
// The dispatcher below "/api/panes/" and "/api/tmux/panes/".
#include "net/http.h"

namespace zanu {

// POST with the suffixes "/restart", "/relaunch-agent", "/update-agent-cli", "/split" and
// "/unsplit" reaches its operation with the pane part; everything else answers 404.
void handlePaneByID(ResponseWriter& w, Request& r);

}  // namespace zanu
