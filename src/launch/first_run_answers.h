#pragma once
// Answers Claude Code's and Codex's first-run dialogs in a pane nobody is watching.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include "base/timeutil.h"

namespace zanu {

// The loops' pacing; tests shorten it.
struct autoConfirmPacing {
  std::chrono::milliseconds pass{200};       // sleep before each pass
  std::chrono::milliseconds bypassPass{20};  // ... while a bypass dialog is the stage
  int maxPasses = 6000;                      // counted from when the program is first seen
  // While the screen stays the same the wait between passes doubles up to this.
  std::chrono::milliseconds idleCap{3200};
  // The program not seen and an idle shell prompt in front this long: the loop ends.
  std::chrono::milliseconds absentGrace{5000};
  std::function<TimePoint()> now = nowTime;
};
void setAutoConfirmPacing(autoConfirmPacing pacing);
autoConfirmPacing currentAutoConfirmPacing();

// Start the answering loop for the pane in a task of its own and return at once. A newer
// loop for the same target ends the older one.
void autoConfirmClaudeStartup(const std::string& target, bool allowAllActions);
void autoConfirmCodexTrust(const std::string& target);

// Clears the pane's screen (three C-l presses) and its scroll-back.
void clearClaudeStartupScreen(const std::string& target);

// The loops themselves, run in the caller's task (what the two functions above start).
void runClaudeAutoConfirmLoop(const std::string& target, bool allowAllActions);
void runCodexAutoConfirmLoop(const std::string& target);

}  // namespace zanu
