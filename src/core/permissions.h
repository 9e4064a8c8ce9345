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

struct RoutePermission {
  std::vector<std::string> read;   // admits GET and HEAD
  std::vector<std::string> write;  // admits every other method
};

// The entry of a bound pattern (empty lists: "api_full" only).
RoutePermission routePermission(const std::string& pattern);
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
