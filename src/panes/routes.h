#pragma once

namespace zanu {

class Router;

// Binds the routes that type into panes, record the browser's send trace, and the thin tmux
// operations (tree, status, mouse, list).
void registerPanesRoutes(Router& router);

}  // namespace zanu
