#pragma once
// The start-up modes that launch and provisioning read: set once by src/app from the command
// line before provisioning runs, read-only afterwards.

namespace zanu {

struct StartModes {
  bool helperMode = false;   // "--helper": one headless built-in agent
  bool labMode = false;      // "--lab": workers built from the agent-type options
  bool devMode = false;      // "--dev": only a claude worker; dotfiles linked to the working copy
  bool inContainer = false;  // /.dockerenv or K_SERVICE
};

StartModes startModes();
void setStartModes(const StartModes& modes);

}  // namespace zanu
