#pragma once
// The registry store: published skill versions as plain files under one data folder
// ("skills/<name>/<version>/" with "manifest.json", "skill.zip" and "files.json"), and the
// version grammar and order that every part of the registry relies on.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foreign_files.h"
#include "core/request_file.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
std::optional<Semver> parseSemver(std::string_view v);
bool isValidSemver(std::string_view v);
// Negative, zero or positive as a orders before, equal to or after b.
int compareSemver(std::string_view a, std::string_view b);

// Document key -> text.
using SkillDocs = std::map<std::string, std::string>;

struct VersionEntry {
  std::string version, published_at;
  int64_t size = 0;
  bool yanked = false;
};
Json versionEntryToJSON(const VersionEntry& e);

struct ReadVersion {
  Manifest manifest;
  SkillDocs docs;
};

// The data folder is foreign ground: it lies in the home, outside the server's state, and
// whoever writes there (an agent, a program it runs) may leave a link, a named pipe or a huge
// file where the store looks. Every file is opened below the data folder without following a
// link, without waiting, regular files only, within these bounds.
inline constexpr uint64_t kRegManifestMaxBytes = 1ull << 20;
inline constexpr uint64_t kRegFilesMaxBytes = kRequestFileMaxBytes;
// No package the registry takes in is larger (a publish body, a packed folder).
inline constexpr uint64_t kRegPackageMaxBytes = 256ull << 20;

// Why a version was not read.
struct StoreReadError {
  std::string message;
  // Set when a file stands where the store looks and is refused rather than missing or broken
  // (a link, a pipe, a file past its bound): the routes answer with its status.
  std::optional<FileRefusal> refused;
};

class RegStore {
 public:
  explicit RegStore(std::string dir);
  const std::string& dir() const { return dir_; }
  std::string skillsRoot() const;
  std::string nameDir(const std::string& name) const;
  std::string verDir(const std::string& name, const std::string& version) const;
  std::string manifestPath(const std::string& name, const std::string& version) const;
  std::string zipPath(const std::string& name, const std::string& version) const;
  std::string filesPath(const std::string& name, const std::string& version) const;

  // Makes the "skills" folder (the data folder with it) when missing, never through a link
  // below the data folder.
  Status makeSkillsRoot() const;
  std::vector<std::string> catalog() const;
  std::vector<VersionEntry> versions(const std::string& name) const;
  std::string latest(const std::string& name) const;
  std::expected<ReadVersion, StoreReadError> readManifest(const std::string& name, const std::string& version) const;
  // The version's manifest alone (what the listings need): a refused "files.json" hides no version.
  std::expected<Manifest, StoreReadError> readManifestOnly(const std::string& name, const std::string& version) const;
  // The version's package, opened to be served (a missing one is Missing).
  std::expected<RequestFile, FileRefusal> openPackage(const std::string& name, const std::string& version) const;
  // Removes the skill with every version; false when there is no such skill folder.
  Result<bool> removeSkill(const std::string& name) const;
  // Writes manifest, package (when given) and documents (when any); files are replaced by
  // rename so a reader never meets half a file, and a link in the store is never written through.
  Status writeSkill(const Manifest& m, const std::optional<std::string>& zip, const SkillDocs& docs) const;
  // found false (no error) when the version cannot be read.
  Result<bool> yank(const std::string& name, const std::string& version) const;
  std::map<std::string, std::vector<std::string>> categories() const;

 private:
  // The store file at rel (below the data folder).
  ForeignPath place(const std::string& rel) const { return ForeignPath{root_, rel}; }
  std::vector<std::string> subfolders(const std::string& rel) const;

  std::string dir_;
  std::string root_;  // dir_ made absolute: the trusted folder of every open
};

}  // namespace zanu::skillcmd
