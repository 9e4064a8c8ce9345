#pragma once
// Packing a skill folder into its package zip, collecting its documents, publishing it into a
// registry store, and the functions the server's local registry calls.
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "skills/registry_store.h"

namespace zanu::skillcmd {

bool packExcludeFile(std::string_view base);
bool packExcludeDir(std::string_view base);
// The package zip of the folder, in memory: entries "<name>/<rel>", deflate, modes and times
// kept. A symbolic link whose target lies outside the folder fails the packing.
Result<std::string> packSkill(const std::string& skillDir, const std::string& name);
SkillDocs collectSkillFiles(const std::string& skillDir, const Manifest& m);
Result<Manifest> publishToStore(const RegStore& store, const std::string& skillDir);

struct NameVersion {
  std::string name, version;
};
Result<Handler> NewRegistryHandlerWithPrefix(const std::string& dataDir, const std::string& readToken,
                                             const std::string& adminToken, const std::string& publicURL,
                                             const std::string& prefix);
std::vector<NameVersion> LocalRegistrySkills(const std::string& dataDir);
Result<NameVersion> PublishToDir(const std::string& dataDir, const std::string& skillDir);
std::vector<NameVersion> ListPrivateSkills();
Status UnpublishFromDir(const std::string& dataDir, const std::string& name);
std::string defaultRegistryDir();

}  // namespace zanu::skillcmd
