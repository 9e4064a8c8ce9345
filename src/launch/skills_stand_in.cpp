#include "launch/skills_stand_in.h"

namespace zanu {

Result<InstalledSkill> InstallSkill(const std::string&) { return fail("not available", ErrorKind::Unavailable); }
Result<InstalledSkills> loadInstalled() { return InstalledSkills{}; }
RepairReport EnsureBinSymlinks() { return {}; }
RepairReport EnsureAgentSurfacing() { return {}; }

}  // namespace zanu
