#include "terminal/shell_session.h"

#include "base/files.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/pane_targets.h"
#include "core/state_paths.h"
#include "platform/tmux.h"

namespace zanu {

std::string ensureShellSession(const std::string& session) {
  const std::string shell = shellCompanionSession(session);
  // Only a pane of this server gets a companion.
  auto pane = sessionTmuxTarget(session);
  auto companion = sessionTmuxTarget(shell);
  if (!pane || !companion) return shell;
  if (runTmux("has-session", *companion)) return shell;
  // tmux would make a group of its own for a pane session that does not exist, and the
  // companion would then never join the pane's group.
  if (!runTmux("has-session", *pane)) return shell;
  if (!runTmux("new-session", *pane, {"-d", "-s", shell})) return shell;
  const std::string folder = pathJoin({statePaths().workersDir, session});
  // own-place: the worker folder itself, the trusted root the server chose (only made, nothing written)
  (void)mkdirAll(folder, 0755);
  auto index = runTmux("new-window", *pane, {"-d", "-n", "shell", "-c", folder, "-P", "-F", "#{window_index}"});
  if (!index) return shell;
  // Current in the companion only; the pane's own session keeps its window.
  if (std::string i = trimSpace(*index); !i.empty()) {
    if (auto window = windowTmuxTarget(shell, i)) (void)runTmux("select-window", *window);
  }
  return shell;
}

}  // namespace zanu
