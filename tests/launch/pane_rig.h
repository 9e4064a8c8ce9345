#pragma once
// A temporary home set up the way panes run: the pane shell script sourced by every pane's
// bash, fake agent programs in ~/.npm-global/bin that record their argv and environment, and
// tmux on the home's private socket.
#include <string>
#include <vector>
#include "launch/pane_env.h"
#include "support/temp_home.h"

namespace zanu::test {

class PaneRig {
 public:
  PaneRig();
  ~PaneRig();

  TempHome home;

  // ~/.npm-global/bin/<name>: writes its arguments (one a line) to ~/fake-<name>.argv and its
  // environment to ~/fake-<name>.env, then exits.
  void fakeProgram(const std::string& name) const;
  // A workspace folder under the home.
  std::string workspace(const std::string& name) const;
  // tmux session <session> with window "main" running the pane shell in ws.
  void startSession(const std::string& session, const std::string& ws) const;
  // Waits for a fake program's record; empty when it never ran.
  std::vector<std::string> argvOf(const std::string& name) const;
  std::string envOf(const std::string& name) const;
  // The pane's screen (joined lines).
  std::string screen(const std::string& target) const;
};

}  // namespace zanu::test
