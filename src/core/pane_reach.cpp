#include "core/pane_reach.h"

#include <climits>
#include <cstdlib>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/permissions.h"
#include "net/frame.h"

namespace zanu {

namespace {

bool reachHolds(const std::vector<std::string>& perms, std::string_view name) {
  return std::find(perms.begin(), perms.end(), name) != perms.end();
}

// The tmux session a pane id names: the unit a held token is compared by, as the terminal does.
// A pane's shell companion ("w-7-sh") is the pane's own.
std::string reachPaneKey(std::string_view pane) {
  std::string session = paneSessionOf(normPaneID(trimSpace(pane)));
  if (session.size() > 3 && session.ends_with("-sh")) session.resize(session.size() - 3);
  return session;
}

// What issuePaneAgentToken gives a pane's agent. A row carrying that note with more rights
// than these was made by hand, and is held like any other pane-bound row.
bool reachAgentTokenRights(const std::vector<std::string>& perms) {
  return std::all_of(perms.begin(), perms.end(),
                     [](const std::string& p) { return p == kPermPrompt || p == "agent_manage"; });
}

// Whether the cleaned absolute path p is base or below it.
bool reachWithin(const std::string& base, std::string_view abs) {
  const std::string p = pathClean(abs);
  if (p == base || base == "/") return true;
  return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

}  // namespace

std::optional<std::string> tokenHeldPane(const TokenPerms& tp) {
  if (!tp.paneID || isBlank(*tp.paneID)) return std::nullopt;
  const auto perms = tp.perms.value_or(std::vector<std::string>{});
  if (reachHolds(perms, kPermAPIFull)) return std::nullopt;
  if (tp.paneAgent && reachAgentTokenRights(perms)) return std::nullopt;
  return reachPaneKey(*tp.paneID);
}

std::optional<std::string> callerHeldPane(const Request& r) {
  auto it = r.context.find(kHeldPaneContextKey);
  if (it == r.context.end()) return std::nullopt;
  if (const auto* pane = std::any_cast<std::string>(&it->second)) return *pane;
  return std::nullopt;
}

bool heldPaneReaches(const std::optional<std::string>& heldPane, std::string_view pane) {
  if (!heldPane) return true;
  return !isBlank(pane) && reachPaneKey(pane) == *heldPane;
}

bool callerMayReachPane(const Request& r, std::string_view pane) {
  return heldPaneReaches(callerHeldPane(r), pane);
}

bool callerMayReachRoot(const Request& r, std::string_view rootID) {
  if (!callerHeldPane(r)) return true;
  return rootID.empty() || rootID == "workspace";
}

bool callerMayReachPath(const Request& r, std::string_view workspace, std::string_view abs) {
  if (!callerHeldPane(r)) return true;
  if (workspace.empty() || !pathIsAbs(workspace) || !pathIsAbs(abs)) return false;
  if (reachWithin(pathClean(workspace), abs)) return true;
  // Paths come back with their links resolved: a workspace reached through a link is compared
  // as it stands on disk too.
  char real[PATH_MAX];
  const std::string ws(workspace);
  return ::realpath(ws.c_str(), real) != nullptr && reachWithin(real, abs);
}

bool heldPaneAdmits(const std::optional<std::string>& heldPane, PaneReach reach) {
  return !heldPane || reach != PaneReach::Shared;
}

bool refuseSharedReach(ResponseWriter& w, const Request& r) {
  if (heldPaneAdmits(callerHeldPane(r), PaneReach::Shared)) return false;
  httpErr(w, 403, "permission denied");
  return true;
}

bool refusePaneReach(ResponseWriter& w, const Request& r, std::string_view pane) {
  if (callerMayReachPane(r, pane)) return false;
  httpErr(w, 403, "permission denied");
  return true;
}

}  // namespace zanu
