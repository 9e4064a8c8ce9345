#pragma once
// Window groups: named layouts of floating windows in the browser, kept in `agent_groups` and
// `group_windows`. A method a handler does not serve gets an empty reply with status 200.
#include <string_view>

namespace zanu {

class Router;
class ResponseWriter;
struct Request;

// "/api/groups": GET lists, POST creates.
void handleGroups(ResponseWriter& w, Request& r);
// "/api/groups/<id>[/<remainder>]": the group itself, or its windows, panes or batch layout.
void handleGroupByID(ResponseWriter& w, Request& r);
// rest: the path after "windows" (for instance "", "/w-1002:main.0" or "/w/layout").
void handleGroupWindows(ResponseWriter& w, Request& r, std::string_view id, std::string_view rest);
// rest: the path after "panes/".
void handleGroupPanesCompat(ResponseWriter& w, Request& r, std::string_view id,
                            std::string_view rest);
void handleGroupBatchLayout(ResponseWriter& w, Request& r, std::string_view id);

void registerGroupRoutes(Router& router);

}  // namespace zanu
