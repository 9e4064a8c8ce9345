#include "core/shell_companion.h"

#include "core/pane_ids.h"
#include "platform/tmux.h"

namespace zanu {

void stopShellSession(const std::string& session) {
  if (session.empty()) return;
  (void)runTmux({"kill-session", "-t", "=" + shellCompanionSession(session)});
}

}  // namespace zanu
