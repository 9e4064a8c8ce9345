#pragma once

namespace zanu {

class Router;

// Binds the pane lifecycle routes (creation, the pane dispatcher, restart-all) and the tmux
// operations that reach the terminal server or other machines (capture, windows, termd
// status, clear).
void registerLifecycleRoutes(Router& router);

}  // namespace zanu
