#pragma once
// The one runner of the tmux program.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "base/error.h"

namespace zanu {

// A hung tmux server must not block its callers forever.
inline constexpr std::chrono::milliseconds kTmuxTimeout{10000};

struct TmuxRun {
  std::string out;           // standard output, trimmed (also what was printed before a failure)
  std::optional<Error> err;  // none on exit status 0; names the failure ("exit status 1")
  std::string errOutput;     // tmux's own error output, trimmed: for log lines, never replies
  bool ok() const { return !err.has_value(); }
};

// Runs tmux once with args as argv (no shell); every argument arrives as given (tmux would
// read a trailing ";" as a command separator). On failure the error names the exit status;
// a time-out kills tmux and fails like any other failure; an argument holding NUL is refused.
TmuxRun runTmuxFull(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = kTmuxTimeout);

// Trimmed standard output, or the error of runTmuxFull.
Result<std::string> runTmux(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = kTmuxTimeout);

// The names of the live tmux sessions, without a tmux process per call: the list is kept and
// served while it is young, refreshed by one background run once it is older than half a
// second, and listed afresh when it is older than two seconds. A command through runTmuxFull
// that creates, renames or ends sessions drops it, so the next call sees the change; so does
// a change of the tmux socket (TMUX_TMPDIR, TMUX). Empty when no server runs.
std::set<std::string> liveTmuxSessions();
// Drops the kept list: for session changes made by a tmux run outside runTmuxFull.
void invalidateTmuxSessions();

}  // namespace zanu
