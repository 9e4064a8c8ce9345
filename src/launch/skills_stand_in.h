#pragma once
// What start-up uses of the skills subsystem, until that subsystem is built: nothing installs
// and nothing is recorded as installed.
#include <string>
#include <vector>
#include "base/error.h"

namespace zanu {

struct InstalledSkill {
  std::string Name;
};
struct InstalledSkills {
  std::vector<InstalledSkill> Skills;
};

// Fails "not available" in this build.
Result<InstalledSkill> InstallSkill(const std::string& name);
// The record of installed skills: empty in this build.
Result<InstalledSkills> loadInstalled();

struct RepairReport {
  std::vector<std::string> done;
  std::vector<std::string> errors;
};
// Re-created program links, and links of skill documents into the agents' folders: none here.
RepairReport EnsureBinSymlinks();
RepairReport EnsureAgentSurfacing();

}  // namespace zanu
