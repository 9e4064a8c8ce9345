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
// Writes the shim unless a ".cmd" file the installer did not write stands there.
Status ensureCmdShim(const std::string& entryPath, const std::string& linkPath);
// One command link: made where nothing stands or replacing a link into the skills root; a
// user's own entry of that name is an error naming it.
Result<bool> ensureBinSymlink(const std::string& skillDir, const std::string& entry, const std::string& linkName);
RepairReport ensureBinSymlinksForSkill(const std::string& skillDir, const Manifest* m);
RepairReport EnsureBinSymlinks();

std::vector<std::string> manifestDocFiles(const Manifest& m);
bool skillCompatibleWith(const Manifest& m, const std::string& agentID);
bool skillCompatibleWithAny(const Manifest& m, const AgentsConfig& agents);
// Rebuilds the skill's folder in each suitable agent's skill folder; a folder of that name the
// installer did not build (anything but folders and links into the skills root) is left as it
// is and named in *blocked.
std::vector<std::string> syncToAgents(const std::string& name, const std::string& skillDir, const Manifest& m,
                                      const AgentsConfig& agents, std::vector<std::string>* blocked = nullptr);
// Removes the skill's folder from every agent's skill folder where the installer built it.
void removeFromAgents(const std::string& name, const AgentsConfig& agents);
// Removes the command-folder entry of that name when it is a link into the skills root.
void removeOwnBinLink(const std::string& name);
RepairReport EnsureAgentSurfacing();
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Removes every command-folder entry that links into dir, and the installer's ".cmd" shim beside it.
void removeBinLinksInto(const std::string& dir);

}  // namespace zanu::skillcmd
