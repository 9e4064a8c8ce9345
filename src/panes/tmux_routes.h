#pragma once
// The thin tmux operations: the session tree and its text form, mouse mode, the split of a
// pane's window, and the window listing they share with the windows route.
#include <optional>
#include <string>
#include <string_view>
#include "base/json.h"
#include "net/http.h"

namespace zanu {

// "#{window_index}|#{window_name}|#{window_active}" lines -> [{"active","index","name"}];
// a line with fewer than two "|" is skipped.
Json parseWindowLines(std::string_view out);
// The windows of the session (exact name), or nothing when tmux fails.
std::optional<Json> listSessionWindows(const std::string& session);

void handleTree(ResponseWriter& w, Request& r);
void handleStatus(ResponseWriter& w, Request& r);
void handleMouseToggle(ResponseWriter& w, Request& r);
void handleMouseStatus(ResponseWriter& w, Request& r);
void handleTmuxList(ResponseWriter& w, Request& r);

// The pane part comes from the pane route's path, without its suffix.
void handleSplitPane(ResponseWriter& w, Request& r, std::string_view pane);
void handleUnsplitPane(ResponseWriter& w, Request& r, std::string_view pane);

}  // namespace zanu
