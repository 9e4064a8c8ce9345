#pragma once
#include "net/router.h"

namespace zanu {

// Binds the workspace subsystem's routes.
void registerWorkspaceRoutes(Router& router);

}  // namespace zanu
