#pragma once
// Putting a skill from a registry onto this machine and taking it off again: the checked,
// cached download, the unpacking, the npm run, the links, and installed.json.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "skills/skill_sources.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {

// Progress text; an empty writer discards it.
using Writer = std::function<void(std::string_view)>;

struct InstallResult {
  std::string Name, Version, Path, SHA256;
  std::vector<std::string> AgentsSynced;
  InstalledSkill Installed;
  std::string LogText;
};
Json installResultToJSON(const InstallResult& r);

struct UpdateResult {
  std::string Name, From, To;
  bool Updated = false;
  InstalledSkill Installed;
};

Result<InstallResult> InstallSkill(const std::string& ref, Writer w = {});
Result<UpdateResult> UpdateSkill(const std::string& name, Writer w = {});
Result<InstalledSkill> RemoveSkill(const std::string& name, Writer w = {});
Result<InstalledSkill> PublicEject(const std::string& name, Writer w = {});

// How an install talks: the skill command prints its own header and no step lines, and its
// link warnings go to standard error.
struct InstallIO {
  Writer progress;
  Writer warn;
  bool commandStyle = false;
};
// Installs the manifest fetched from reg (the requested name must be the manifest's).
Result<InstallResult> installResolved(const Registry& reg, Manifest m, const std::string& requestedName,
                                      const InstallIO& io);

// The largest package an install downloads (what a registry accepts for publication).
inline constexpr uint64_t kMaxPackageBytes = 256ull << 20;
// Tests: a smaller cap (0 restores the default).
void setMaxPackageBytesForTesting(uint64_t bytes);
// The cap now in force: also the most a pack or a folder copy reads.
uint64_t packageByteLimit();
// Installs a pre-installed skill: only from the registry the system ships with
// (shippedRegistry), whatever sources the user added.
Result<InstallResult> InstallShippedSkill(const std::string& name, Writer w = {});

Result<std::string> downloadAndVerify(const std::string& name, const std::string& version, const std::string& url,
                                      const std::string& expectedSHA, const Registry* reg);
Result<std::string> fileSHA256(const std::string& path);
bool sameHost(const std::string& a, const std::string& b);
// Unpacks the entries below "<name>/" into dest (created fresh).
Status extractZip(const std::string& zipPath, const std::string& name, const std::string& dest);
Status runNpmCI(const std::string& dir);
// A hidden name beside path for its staged or replaced copy ("." + base + "." + tag + "-" + hex).
std::string uniqueSibling(const std::string& path, const std::string& tag);
// Puts a whole staged folder in target's place. The folder there before is moved aside first,
// put back when the staged one cannot follow, and removed only once it has.
struct StagedSwap {
  enum Step { Done, MoveOld, MoveStaged } failed = Done;  // the rename that failed
  int err = 0;                                            // its errno
};
StagedSwap swapInStaged(const std::string& staging, const std::string& target);
// Runs fn while this process holds the skill's operation lock ("<root>/.cache/<name>.lock").
Status withSkillLock(const std::string& name, const std::function<Status()>& fn);

}  // namespace zanu::skillcmd
