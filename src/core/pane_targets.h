#pragma once
// Which tmux targets a request may name: the sessions this server runs for its panes. The tmux
// server may hold sessions of the user's own (a personal "mywork", another tool's); the routes
// that read a screen, type keys or change windows reach none of them.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tmux.h"

namespace zanu {

// Why a session named by a request is not one this server runs, or none when it is: the
// session of a pane of the table ("w-N", with the row "w-N:main.0") or that pane's shell
// companion ("w-N-sh").
std::optional<std::string> paneSessionRefusal(std::string_view session);

// Why a tmux target (normalised with normPaneID) lies outside those sessions, or none when it
// lies inside: such a session, then a window named plainly ("main", "1") and optionally a pane
// number ("main.0"). tmux's ids ("@3", "%7"), offsets ("+1", "-") and patterns are refused,
// since some of them reach other sessions.
std::optional<std::string> paneTargetRefusal(std::string_view target);

// The one issuer of tmux targets (platform/tmux.h builds their exact form): a target names
// only a session this server runs, one of a pane with a row here or that pane's shell
// companion, after the checks above. A refusal is a bad request; a failed row lookup is not.
class TmuxTargetIssuer {
 public:
  static Result<TmuxTarget> pane(std::string_view id);
  static Result<TmuxTarget> session(std::string_view session);
  static Result<TmuxTarget> window(std::string_view session, std::string_view window);
};

// A pane, window or session of a pane id ("w-N", "w-N:main.0", "w-N-sh:1"), normalised with
// normPaneID first.
inline Result<TmuxTarget> paneTmuxTarget(std::string_view id) { return TmuxTargetIssuer::pane(id); }
// A whole session: "w-N" or "w-N-sh".
inline Result<TmuxTarget> sessionTmuxTarget(std::string_view session) {
  return TmuxTargetIssuer::session(session);
}
// command on a pane's (or a session's) target, minted first: a refusal is the error.
TmuxRun tmuxOnPaneFull(std::string_view command, std::string_view paneID, const std::vector<std::string>& rest = {},
                       std::chrono::milliseconds timeout = kTmuxTimeout);
Result<std::string> tmuxOnPane(std::string_view command, std::string_view paneID,
                               const std::vector<std::string>& rest = {},
                               std::chrono::milliseconds timeout = kTmuxTimeout);
Result<std::string> tmuxOnSession(std::string_view command, std::string_view session,
                                  const std::vector<std::string>& rest = {},
                                  std::chrono::milliseconds timeout = kTmuxTimeout);
// A window of such a session by its index or plain name.
inline Result<TmuxTarget> windowTmuxTarget(std::string_view session, std::string_view window) {
  return TmuxTargetIssuer::window(session, window);
}

}  // namespace zanu
