#pragma once
// The links that make an installed skill usable: its command in "~/.local/bin" (with a ".cmd"
// shim beside each link) and its documents in the skill folder of every suitable agent.
#include <string>
#include <vector>

#include "base/error.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {

struct RepairReport {
  std::vector<std::string> done;
  std::vector<std::string> errors;
};

Result<Manifest> readSkillManifestAt(const std::string& dir);
Status chmodExec(const std::string& path);
Status makeSymlink(const std::string& target, const std::string& link);
Status ensureCmdShim(const std::string& entryPath, const std::string& linkPath);
Result<bool> ensureBinSymlink(const std::string& skillDir, const std::string& entry, const std::string& linkName);
RepairReport ensureBinSymlinksForSkill(const std::string& skillDir, const Manifest* m);
RepairReport EnsureBinSymlinks();

std::vector<std::string> manifestDocFiles(const Manifest& m);
bool skillCompatibleWith(const Manifest& m, const std::string& agentID);
bool skillCompatibleWithAny(const Manifest& m, const AgentsConfig& agents);
std::vector<std::string> syncToAgents(const std::string& name, const std::string& skillDir, const Manifest& m,
                                      const AgentsConfig& agents);
void removeFromAgents(const std::string& name, const AgentsConfig& agents);
RepairReport EnsureAgentSurfacing();
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Removes every command-folder entry (and its ".cmd" shim) that links into dir.
void removeBinLinksInto(const std::string& dir);

}  // namespace zanu::skillcmd
