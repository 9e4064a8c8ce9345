#pragma once
// The tmux operations that reach beyond this machine's tmux: screen capture (from a peer when
// the pane lives elsewhere), the window routes with the shell companion, the browser-terminal
// state of a pane, and clearing the tmux servers of the machines that host panes.
#include <string_view>
#include "net/http.h"

namespace zanu {

void handleCapture(ResponseWriter& w, Request& r);
void handleWindows(ResponseWriter& w, Request& r);
void handleTermdStatus(ResponseWriter& w, Request& r);
void handleClear(ResponseWriter& w, Request& r);

// Whether a session name from a request may become a tmux target and a folder name: no
// "/", "\", ":", ".", control character, and no leading "-".
bool isValidSessionName(std::string_view session);

}  // namespace zanu
