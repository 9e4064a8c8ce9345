#pragma once

namespace zanu {

class Router;

// Binds the routes that type into panes and record the browser's send trace.
void registerPanesRoutes(Router& router);

}  // namespace zanu
