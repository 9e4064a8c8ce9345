#pragma once
// The road of one inbound chat message to its account's pane.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "messaging/im.h"

namespace zanu {

// Whether a pane is online, asked in a task of its own: the poll worker starts it for the bound
// pane as soon as a batch arrives, so the tmux round trip overlaps the cursor's store.
struct imOnlineLookahead {
  std::string pane;                  // full form
  std::shared_future<bool> online;   // not valid when the look could not be started
};
imOnlineLookahead imLookAheadOnline(std::string_view paneID);

// Runs the whole road in the caller's task; nothing without an account or a transport. A
// look-ahead for the chosen pane stands for the road's own online check of it.
void imHandleInbound(imAccount* acc, const std::shared_ptr<botTransport>& transport,
                     const botMsg& msg, const imOnlineLookahead* ahead = nullptr);

// Whether the pane can take input now (a built-in agent pane: whether its session is
// registered; any other pane: whether its tmux session lives).
bool imPaneSessionOnline(std::string_view paneID);

}  // namespace zanu
