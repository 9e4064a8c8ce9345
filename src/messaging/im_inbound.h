#pragma once
// The road of one inbound chat message to its account's pane.
#include <functional>
#include <memory>
#include <string_view>

#include "messaging/im.h"

namespace zanu {

// Runs the whole road in the caller's task; nothing without an account or a transport.
void imHandleInbound(imAccount* acc, const std::shared_ptr<botTransport>& transport,
                     const botMsg& msg);

// Whether the pane can take input now (a built-in agent pane: whether its session is
// registered; any other pane: whether its tmux session lives).
bool imPaneSessionOnline(std::string_view paneID);

}  // namespace zanu
