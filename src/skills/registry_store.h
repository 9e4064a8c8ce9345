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

class RegStore {
 public:
  explicit RegStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  std::string skillsRoot() const;
  std::string nameDir(const std::string& name) const;
  std::string verDir(const std::string& name, const std::string& version) const;
  std::string manifestPath(const std::string& name, const std::string& version) const;
  std::string zipPath(const std::string& name, const std::string& version) const;
  std::string filesPath(const std::string& name, const std::string& version) const;

  std::vector<std::string> catalog() const;
  std::vector<VersionEntry> versions(const std::string& name) const;
  std::string latest(const std::string& name) const;
  Result<ReadVersion> readManifest(const std::string& name, const std::string& version) const;
  // Writes manifest, package (when given) and documents (when any); files are replaced by
  // rename so a reader never meets half a file.
  Status writeSkill(const Manifest& m, const std::optional<std::string>& zip, const SkillDocs& docs) const;
  // found false (no error) when the version cannot be read.
  Result<bool> yank(const std::string& name, const std::string& version) const;
  std::map<std::string, std::vector<std::string>> categories() const;

 private:
  std::string dir_;
};

}  // namespace zanu::skillcmd
