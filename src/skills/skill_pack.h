#pragma once
// Packing a skill folder into its package zip, collecting its documents, publishing it into a
// registry store, and the functions the server's local registry calls.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "skills/registry_store.h"

namespace zanu::skillcmd {

bool packExcludeFile(std::string_view base);
bool packExcludeDir(std::string_view base);

// Whether a folder may be read whole to be shared (packed, published, copied by a development
// install): refused with the reason when it is, lies inside or holds a place of the secret list
// (the server's state folder, the agents' and tools' credential stores), judged on the path as
// given and on its real path.
Status checkSharableFolder(const std::string& dir);

// One step of a folder walk: a folder (entered after this) or a regular file with its content.
struct WalkedItem {
  std::string rel;  // "/"-separated, relative to the walked folder
  bool isDir = false;
  std::string bytes;
  time_t mtime = 0;
  mode_t mode = 0;      // permission bits (a link's own for a file reached through a link)
  mode_t fileMode = 0;  // the permission bits of the file read
};
struct FolderRules {
  std::function<bool(std::string_view)> excludeDir, excludeFile;  // by base name, at every depth
};
FolderRules packRules();
// A regular file below dir (rel without ".."), opened without waiting and without leaving dir,
// through the request file reader; the error is the bare cause ("no such file or directory",
// "not a regular file", "secret file refused").
Result<std::string> readFileBeneath(const std::string& dir, const std::string& rel);
// readFile for the skill folders a request looks into, through the request file reader (links
// followed, never to a secret; only a regular file, opened without waiting); nullopt otherwise.
std::optional<std::string> readRegularFile(const std::string& path);
// Walks a skill folder depth first in byte order of names, for packing and copying alike: the
// folder must pass checkSharableFolder; every open stays below the folder; a link is taken as
// the file it leads to inside the folder and fails the walk when it leads outside; only regular
// files are read, opened without waiting so a named pipe never holds the walk up; files of the
// secret list (by place, and by inode for a hard link to one), credential stores by name
// (".npmrc") and the files the manifest (when given) marks as secret are never read. The
// files read add up to at most packageByteLimit(); past it the walk fails saying so. No lock is
// taken.
Status walkSkillFolder(const std::string& dir, const FolderRules& rules, const Manifest* m,
                       const std::function<Status(const WalkedItem&)>& visit);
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
