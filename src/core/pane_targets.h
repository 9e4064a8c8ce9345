#pragma once
// Which tmux targets a request may name: the sessions this server runs for its panes. The tmux
// server may hold sessions of the user's own (a personal "mywork", another tool's); the routes
// that read a screen, type keys or change windows reach none of them.
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zanu
