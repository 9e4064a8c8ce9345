#include "terminal/shell_session.h"

#include "base/files.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "platform/tmux.h"

namespace zanu {

std::string ensureShellSession(const std::string& session) {
  const std::string shell = shellCompanionSession(session);
  // "=" matches the name exactly; "name:" makes tmux read it as a session, not a window.
  if (runTmux({"has-session", "-t", "=" + shell})) return shell;
  // tmux would make a group of its own for a pane session that does not exist, and the
  // companion would then never join the pane's group.
  if (!runTmux({"has-session", "-t", "=" + session})) return shell;
  if (!runTmux({"new-session", "-d", "-t", "=" + session + ":", "-s", shell})) return shell;
  const std::string folder = pathJoin({statePaths().workersDir, session});
  (void)mkdirAll(folder, 0755);
  auto index = runTmux({"new-window", "-d", "-t", "=" + session + ":", "-n", "shell", "-c", folder,
                        "-P", "-F", "#{window_index}"});
  if (!index) return shell;
  // Current in the companion only; the pane's own session keeps its window.
  if (std::string i = trimSpace(*index); !i.empty()) {
    (void)runTmux({"select-window", "-t", "=" + shell + ":" + i});
  }
  return shell;
}

}  // namespace zanu
