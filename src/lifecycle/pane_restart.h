#pragma once
// Restarting a pane's programs without changing its record: the soft restart (a new tmux
// session and a fresh start of the agent), the relaunch of its start-up script, the update of
// its agent program in a window of its own, and the restart-all route.
#include <chrono>
#include <string>
#include <string_view>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// Kills the pane's session and makes it anew, then starts the agent from the stored
// settings; under the pane's lifecycle lock. Fails only for a pane without a row.
Status restartPaneCore(const std::string& target);

// Pane route operations (POST), given the pane part without its suffix.
void handleRestartPane(ResponseWriter& w, Request& r, std::string_view pane);
void handleRelaunchAgent(ResponseWriter& w, Request& r, std::string_view pane);
void handleUpdateAgentCLI(ResponseWriter& w, Request& r, std::string_view pane);

// "/api/panes/restart-all", "/api/tmux/restart_all": lists the active panes; restarts nothing.
void handleRestartAll(ResponseWriter& w, Request& r);

// "'" -> "'"'"'": the hint's quoting inside the update command.
std::string singleQuoteHint(std::string_view s);

}  // namespace zanu
