#include "lifecycle/agent_presence.h"

#include "launch/cli_install.h"
#include "launch/pane_env.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

AgentProgramState lookAtAgentProgram(const std::string& pane, std::string_view type, bool checkInstalled) {
  AgentProgramState st;
  if (checkInstalled) {
    CliInstallStatus cli = cliInstallStatus(type);
    if (cli.installable) {
      st.installed = cli.record.installed;
      st.label = cli.spec.label;
    }
  }
  const std::string cmd = paneCurrentCommand(pane);
  if (cmd == "bash" || cmd == "zsh" || cmd == "sh" || cmd == "dash") {
    auto screen = tmuxOnPane("capture-pane", pane, {"-p", "-S", "-80"});
    st.shellInFront = screen && isShellPromptVisible(*screen);
  }
  return st;
}

}  // namespace zanu
