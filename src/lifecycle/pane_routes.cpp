#include "lifecycle/pane_routes.h"

#include <functional>
#include <string_view>

#include "core/pane_reach.h"
#include "lifecycle/pane_api.h"
#include "lifecycle/pane_restart.h"
#include "net/frame.h"
#include "panes/tmux_routes.h"

namespace zanu {

namespace {

using PaneOperation = std::function<void(ResponseWriter&, Request&, std::string_view)>;

struct PostRow {
  std::string_view suffix;
  PaneOperation op;
};

// Tried in this order.
const std::vector<PostRow>& postRows() {
  static const std::vector<PostRow> rows = {
      {"/restart", handleRestartPane},
      {"/relaunch-agent", handleRelaunchAgent},
      {"/update-agent-cli", handleUpdateAgentCLI},
      {"/split", handleSplitPane},
      {"/unsplit", handleUnsplitPane},
      {"/choose-session", handleChooseSession},
  };
  return rows;
}

}  // namespace

void handlePaneByID(ResponseWriter& w, Request& r) {
  std::string_view part = r.path;
  for (std::string_view prefix : {"/api/tmux/panes/", "/api/panes/"}) {
    if (part.starts_with(prefix)) {
      part.remove_prefix(prefix.size());
      break;
    }
  }
  if (refusePaneReach(w, r, part.substr(0, part.find('/')))) return;
  if (r.method == "POST") {
    for (const PostRow& row : postRows()) {
      if (part.ends_with(row.suffix)) {
        return row.op(w, r, part.substr(0, part.size() - row.suffix.size()));
      }
    }
  }
  if (r.method == "GET") return handleGetPane(w, r, part);
  if (r.method == "PATCH") return handleUpdatePane(w, r, part);
  if (r.method == "DELETE") return handleDeletePane(w, r, part);
  httpErr(w, 404, "not found");
}

}  // namespace zanu
