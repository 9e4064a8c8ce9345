#include "core/shell_companion.h"

#include "core/pane_ids.h"
#include "core/pane_targets.h"

namespace zanu {

void stopShellSession(const std::string& session) {
  if (session.empty()) return;
  (void)tmuxOnSession("kill-session", shellCompanionSession(session));
}

}  // namespace zanu
