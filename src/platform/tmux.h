#pragma once
// The one runner of the tmux program.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// A hung tmux server must not block its callers forever.
inline constexpr std::chrono::milliseconds kTmuxTimeout{10000};

class TmuxTargetIssuer;  // core/pane_targets.h: decides which sessions a target may name

// What tmux is given after "-t": the exact form of a session, window or pane of this server.
// "=" and the full session name (so "w-999" never matches a user's "w-9990"), then the window
// (an index as is, a name as "=name", so "main" never matches "mainframe"), then the pane
// number. Only core's issuer builds one, after it found the pane's row; nothing else in src/
// can hand tmux a target.
class TmuxTarget;
// Makes a detached session named name with its first window and folder (no folder when dir is
// empty) and gives back the session's target: a session this server runs itself. Fails when
// a session of that name exists already.
Result<TmuxTarget> tmuxNewSession(const std::string& name, const std::string& window, const std::string& dir);

class TmuxTarget {
 public:
  const std::string& text() const { return text_; }
  const std::string& session() const { return session_; }

 private:
  friend class TmuxTargetIssuer;
  friend Result<TmuxTarget> tmuxNewSession(const std::string&, const std::string&, const std::string&);
  // The one builder of the exact form. The parts are checked by the issuer: a session name, a
  // plain window (digits, or a name of letters, digits, "_" and "-"), a pane number or empty.
  TmuxTarget(std::string session, std::string_view window, std::string_view pane);
  std::string session_, text_;
};

// Why a name the server hands tmux (a session or window name) cannot be used, or none: tmux
// reads "#" in it as a format (which can run a command) and a leading "-" as an option; control
// characters and ":" / "." (target separators) are refused too. The text names no field: a
// route puts its own field name in front.
std::optional<std::string> tmuxNameRefusal(std::string_view name);

struct TmuxRun {
  std::string out;           // standard output, trimmed (also what was printed before a failure)
  std::optional<Error> err;  // none on exit status 0; names the failure ("exit status 1")
  std::string errOutput;     // tmux's own error output, trimmed: for log lines, never replies
  bool ok() const { return !err.has_value(); }
};

// Runs tmux once with args as argv (no shell); every argument arrives as given (tmux would
// read a trailing ";" as a command separator). On failure the error names the exit status;
// a time-out kills tmux and fails like any other failure; an argument holding NUL is refused.
// This form names no target: an option "-t" among args is refused (a target comes only as a
// TmuxTarget, through the form below), and so is a session or window name after "-s" / "-n"
// (or the new name of a rename) that tmuxNameRefusal refuses.
TmuxRun runTmuxFull(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = kTmuxTimeout);
// command, "-t" and the target, then rest.
TmuxRun runTmuxFull(std::string_view command, const TmuxTarget& target, const std::vector<std::string>& rest,
                    std::chrono::milliseconds timeout = kTmuxTimeout);

// Trimmed standard output, or the error of runTmuxFull.
Result<std::string> runTmux(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = kTmuxTimeout);
Result<std::string> runTmux(std::string_view command, const TmuxTarget& target,
                            const std::vector<std::string>& rest = {},
                            std::chrono::milliseconds timeout = kTmuxTimeout);

// The tmux client of a browser terminal: the program and its arguments ("attach", read-only
// and size-ignoring for a viewer that may not type).
struct TmuxAttachCommand {
  std::string program;
  std::vector<std::string> args;
};
TmuxAttachCommand tmuxAttachCommand(const TmuxTarget& target, bool readOnly);

// The names of the live tmux sessions, without a tmux process per call: the list is kept and
// served while it is young, refreshed by one background run once it is older than half a
// second, and listed afresh when it is older than two seconds. A command through runTmuxFull
// that creates, renames or ends sessions drops it, so the next call sees the change; so does
// a change of the tmux socket (TMUX_TMPDIR, TMUX). Empty when no server runs.
std::set<std::string> liveTmuxSessions();
// Drops the kept list: for session changes made by a tmux run outside runTmuxFull.
void invalidateTmuxSessions();

}  // namespace zanu
