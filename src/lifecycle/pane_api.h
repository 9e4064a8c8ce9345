#pragma once
// The pane list, and reading, changing and deleting one pane.
#include <string_view>

#include "net/http.h"

namespace zanu {

// Stands in for a stored Telegram token or proxy password in every reply.
inline constexpr std::string_view kSecretMask = "********";

// "/api/panes", "/api/tmux/panes": active panes, one entry per group membership.
void handlePanes(ResponseWriter& w, Request& r);
// The pane part is the path below the prefix, as sent.
void handleGetPane(ResponseWriter& w, Request& r, std::string_view panePart);
void handleUpdatePane(ResponseWriter& w, Request& r, std::string_view panePart);
void handleDeletePane(ResponseWriter& w, Request& r, std::string_view panePart);
// "choose-tree" in the pane; always {"success": true}.
void handleChooseSession(ResponseWriter& w, Request& r, std::string_view panePart);

}  // namespace zanu
