#pragma once
// The dispatcher below "/api/panes/" and "/api/tmux/panes/".
#include "net/http.h"

namespace zanu {

// POST with a known suffix reaches its operation with the pane part; GET, PATCH and DELETE
// read, change and delete the pane; everything else answers 404.
void handlePaneByID(ResponseWriter& w, Request& r);

}  // namespace zanu
