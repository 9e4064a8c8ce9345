#pragma once

namespace zanu {

class Router;

// Binds the pane lifecycle routes (creation).
void registerLifecycleRoutes(Router& router);

}  // namespace zanu
