#pragma once
// "/api/tmux/fork": a new pane that continues the work of an existing one.
#include <chrono>
#include <functional>
#include <string_view>

#include "net/http.h"

namespace zanu {

struct ForkSettings {
  using ms = std::chrono::milliseconds;
  ms readyLimit{120000};    // how long a terminal agent may take to show its input line
  ms readyPoll{150};
  ms readySettle{500};      // pause between ready and typing
  ms summaryTimeout{120000};  // the summariser's process group is killed after this
  // Hands the opening message to the built-in agent (tests record it instead).
  std::function<bool(std::string_view session, std::string_view workspace, std::string_view text)>
      deliverZanu;
};
ForkSettings forkSettings();
void setForkSettings(const ForkSettings& s);

// Every method; a missing or non-JSON body counts as empty.
void handleForkPane(ResponseWriter& w, Request& r);

}  // namespace zanu
