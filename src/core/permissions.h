#pragma once
// Which token permissions admit which route. The master token and rows holding "api_full"
// pass everywhere; a route without an entry needs "api_full".
#include <string>
#include <vector>

namespace zanu {

inline constexpr const char* kPermAPIFull = "api_full";
// The right to type into a pane: whatever reaches a pane's shell or agent as typed text (a
// prompt, a line built from request fields, a start-up script, a bot's chat) needs it.
inline constexpr const char* kPermPrompt = "prompt";
// All permission names, in the order the master token reports them.
const std::vector<std::string>& allPermissionNames();

// What a route does among panes, for a token held to one pane (see core/pane_reach.h).
enum class PaneReach {
  Shared,  // makes panes or changes what every pane shares: a held token is refused
  Named,   // acts on the panes it names and lists: each asked of the pane gate
  None,    // touches nothing of any pane
};

struct RoutePermission {
  std::vector<std::string> read;   // admits GET and HEAD
  std::vector<std::string> write;  // admits every other method
  PaneReach readReach = PaneReach::Shared;
  PaneReach writeReach = PaneReach::Shared;
};

// The entry of a bound pattern (empty lists: "api_full" only).
RoutePermission routePermission(const std::string& pattern);
// What the route does among panes when called with this method.
PaneReach routePaneReach(const RoutePermission& need, const std::string& method);
// Whether a holder of perms may call the route with this method.
bool permsAllow(const std::vector<std::string>& perms, const RoutePermission& need,
                const std::string& method);
// Whether a holder of perms may type into panes.
bool permsAllowTyping(const std::vector<std::string>& perms);
// Whether holder may grant every one of wanted.
bool permsCover(const std::vector<std::string>& holder, const std::vector<std::string>& wanted);
// Every pattern the table names (so a test can check it against the router).
std::vector<std::string> permissionTablePatterns();

}  // namespace zanu
