#pragma once
// How far a request's token reaches among panes. A token row made for one pane (its
// `pane_id`) reaches that pane only: its terminal, files, assets, history and current reply,
// and no file outside its workspace (not the home folder, not another pane's workspace). The
// master token, rows holding "api_full", rows without a pane and a pane's own agent token
// (which manages the other agents) reach every pane. Every route that names a pane, a
// workspace or a file root asks here; so does every list of panes' rows, which keeps the
// caller's own. A route that makes panes or changes what every pane shares refuses a held
// token outright: its table entry says so (PaneReach::Shared), or, where one route does
// both, the handler asks refuseSharedReach.
#include <optional>
#include <string>
#include <string_view>
#include "core/permissions.h"
#include "core/tokens.h"
#include "net/http.h"

namespace zanu {

// Where the token check leaves the pane a caller's token is held to.
inline constexpr const char* kHeldPaneContextKey = "token_held_pane";

// The pane a token is held to; none when it reaches every pane.
std::optional<std::string> tokenHeldPane(const TokenPerms& tp);
// The pane the caller's token is held to, as the token check found it.
std::optional<std::string> callerHeldPane(const Request& r);
// Whether the caller may reach pane (any spelling: "w-7", "w-7:main.0").
bool callerMayReachPane(const Request& r, std::string_view pane);
// Whether the caller may work in the file root rootID of a pane ("" is the workspace): a
// held token has its workspace only.
bool callerMayReachRoot(const Request& r, std::string_view rootID);
// Whether the absolute, cleaned path abs lies where the caller may reach in a pane whose
// workspace folder is workspace: a held token stays inside it.
bool callerMayReachPath(const Request& r, std::string_view workspace, std::string_view abs);
// Whether a holder held to heldPane (none: every pane) may reach pane.
bool heldPaneReaches(const std::optional<std::string>& heldPane, std::string_view pane);
// Whether a holder held to heldPane (none: every pane) may call a route that does this.
bool heldPaneAdmits(const std::optional<std::string>& heldPane, PaneReach reach);
// Answers 403 "permission denied" and returns true when the caller is held to one pane: for
// the part of a route that makes panes or changes what every pane shares.
bool refuseSharedReach(ResponseWriter& w, const Request& r);
// Answers 403 "permission denied" and returns true when the caller may not reach pane.
bool refusePaneReach(ResponseWriter& w, const Request& r, std::string_view pane);

}  // namespace zanu
