#pragma once
// The terminal routes and what the pane routes ask of the terminal server. Until browser
// terminals are served here, the routes refuse callers without a valid token and answer the
// others 501, and no terminal is ever attached.
#include <string_view>
#include "net/http.h"

namespace zanu {

class Router;

// Binds "/termd/" and "/termd-shell/" (no wrapper: the handlers check the token).
void registerTerminalRoutes(Router& router);

void handleTermdProxy(ResponseWriter& w, Request& r);
void handleTermdShellProxy(ResponseWriter& w, Request& r);

// Browser terminals attached to the pane target ("w-1002:main.0") now.
int termdActiveCount(std::string_view target);

}  // namespace zanu
