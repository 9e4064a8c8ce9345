#pragma once
// Start-up provisioning of the workstation: tools and search path, SSH keys and managed
// dotfiles, templates and default providers, the AI environment for child programs, the
// built-in workers on a database's first start and the start of their agents.
#include <functional>
#include <string>

namespace zanu {

// Runs once per process, before the server listens. Ends the process on the fatal cases
// (no ssh-keygen, an unwritable managed file, an unreadable agent_config).
void checkEnv();

// The console first-run set-up, without and with a selection value ("all" or "claude").
void runSetup();
void runSetupWithAgents(const std::string& selection);

// Exports the legacy provider's settings (OPENAI_API_KEY kept from child programs) when it
// has an API key.
void setupAIConfigs();

// The base-tool check: "🔍 检查基础环境..." and a line per tool, then installMissing.
void checkBaseTools();

// The three one-shot background tasks checkEnv starts (outside proxy program, ffmpeg,
// pre-installed skills). Tests replace them so nothing reaches the machine's own tools.
struct provisioningTasks {
  std::function<void()> mihomo, ffmpeg, skills;
};
void setProvisioningTasks(provisioningTasks tasks);
provisioningTasks defaultProvisioningTasks();

}  // namespace zanu
