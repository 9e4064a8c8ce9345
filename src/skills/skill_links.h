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
// Whether the skill whose folder is skillDir may have the command link linkName: not a user's
// own entry of the command folder, not a link another installed skill owns, and not the name of
// a program already on the command search path (which the link would shadow). A link of this
// skill's own passes as it stands.
Status checkCommandName(const std::string& skillDir, const std::string& skillName, const std::string& linkName);
// Install makes the links; Repair only mends links that exist (one pointing at an older folder)
// and never brings back one that was removed.
enum class LinkMode { Install, Repair };
// One command link, after checkCommandName.
Result<bool> ensureBinSymlink(const std::string& skillDir, const std::string& entry, const std::string& linkName,
                              const std::string& skillName, LinkMode mode = LinkMode::Install);
RepairReport ensureBinSymlinksForSkill(const std::string& skillDir, const Manifest* m, LinkMode mode = LinkMode::Install);
RepairReport EnsureBinSymlinks();

std::vector<std::string> manifestDocFiles(const Manifest& m);
bool skillCompatibleWith(const Manifest& m, const std::string& agentID);
bool skillCompatibleWithAny(const Manifest& m, const AgentsConfig& agents);
// Rebuilds the skill's folder in each suitable agent's skill folder; a folder of that name the
// installer did not build (anything but folders and links into the skills root) is left as it
// is and named in *blocked. With surfacedBefore (the repair), an agent listed there whose
// folder is gone is not given it again: the user removed it.
std::vector<std::string> syncToAgents(const std::string& name, const std::string& skillDir, const Manifest& m,
                                      const AgentsConfig& agents, std::vector<std::string>* blocked = nullptr,
                                      const std::vector<std::string>* surfacedBefore = nullptr);
// Removes the skill's folder from every agent's skill folder where the installer built it.
void removeFromAgents(const std::string& name, const AgentsConfig& agents);
// Removes the command-folder entry of that name when it is a link into dir.
void removeOwnBinLink(const std::string& name, const std::string& dir);
RepairReport EnsureAgentSurfacing();
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Removes every command-folder entry that links into dir, and the installer's ".cmd" shim beside it.
void removeBinLinksInto(const std::string& dir);

}  // namespace zanu::skillcmd
