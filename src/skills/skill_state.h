#pragma once
// The data the skill package works with: the manifest of a skill, the record of installed
// skills ("installed.json"), the agent programs ("agents.json"), and the paths of the skills
// root. Every operation reads the files again; nothing is kept in memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foreign_files.h"

namespace zanu::skillcmd {

struct ManifestRuntime {
  std::string node;
};
struct ManifestConfig {
  std::string path, permissions;
  std::vector<std::string> secret_fields;
  std::string schema;
};
struct ManifestFiles {
  std::string skill_md, help_md, tools_md, readme;
};
struct ManifestSource {
  std::string type, repository, tag, commit;
};
struct ManifestPublish {
  std::string published_at, sha256;
  int64_t size = 0;
  std::string download_url;
  ManifestSource source;
  std::optional<std::string> signature;
};
struct Manifest {
  std::string schema;  // "$schema"
  std::string name, version, title, description, category;
  std::vector<std::string> tags;
  std::string author, homepage, license;
  ManifestRuntime runtime;
  std::vector<std::string> system_requirements;
  bool npm_dependencies = false;
  std::string entry;
  std::vector<std::string> bin_aliases;
  std::optional<ManifestConfig> config;
  std::vector<std::string> permissions;
  std::vector<std::string> compatible_agents;
  std::optional<ManifestFiles> files;
  std::optional<ManifestPublish> publish;
  bool yanked = false;
};

struct InstalledSource {
  std::string type, download_url, repository, ref, path;
  // The registry source a "registry" skill came from, by name and base URL (never its token):
  // its updates come from there and nowhere else.
  std::string registry, registry_url;
};
struct InstalledSkill {
  std::string name, version;
  std::string installed_at;  // RFC 3339 text (checked on read)
  InstalledSource source;
  std::string sha256;
  std::vector<std::string> agents_synced;
  std::string install_dir;
};
struct InstalledConfig {
  int64_t schema_version = 1;
  std::vector<InstalledSkill> skills;
};

struct AgentDetect {
  std::string command, version_flag, version_pattern;
};
struct Agent {
  std::string id, name, skills_dir, manifest_file;
  std::optional<AgentDetect> detect;
  std::string min_version;
};
struct AgentsConfig {
  int64_t schema_version = 1;
  std::vector<Agent> agents;
};

// JSON forms (fields in table order, empty optional fields left out) and the strict readers
// (keys matched without regard to case, unknown keys ignored, a wrong type fails the read).
Json manifestToJSON(const Manifest& m);
Json installedSkillToJSON(const InstalledSkill& s);
Json installedSourceToJSON(const InstalledSource& s);
Json installedConfigToJSON(const InstalledConfig& c);
Json agentsConfigToJSON(const AgentsConfig& c);
Result<Manifest> manifestFromJSON(const Json& v);
Result<Manifest> parseManifest(std::string_view text);
Result<InstalledConfig> parseInstalledConfig(std::string_view text);
Result<AgentsConfig> parseAgentsConfig(std::string_view text);
// The file form: two-space indent, no trailing newline, "<>&" escaped.
std::string fileJSON(const Json& v);

// Paths.
std::string homeDir();
std::string skillsRoot();
std::string skillDir(const std::string& name);
std::string privateSkillsParent();
inline std::string PrivateSkillsDir() { return privateSkillsParent(); }
std::string teamSkillsParent(const std::string& source);
std::string cacheDir();
std::string cacheZipPath(const std::string& name, const std::string& version);
std::string installedJSONPath();
std::string agentsJSONPath();
std::string localBinDir();
std::string localBinPath(const std::string& command);
// Only "~/rest" expands; "~" alone and every other path stay as given.
std::string expandHome(const std::string& path);
Status ensureDir(const std::string& dir);
void pruneEmptyInstallParents(const std::string& removedDir);

// installed.json.
Result<InstalledConfig> loadInstalled();
inline Result<InstalledConfig> InstalledSkills() { return loadInstalled(); }
Status writeInstalled(InstalledConfig cfg);
// Read, change and write installed.json under the process lock and the file lock, so the
// server and a skill command never lose each other's changes. fn's failure writes nothing.
Status updateInstalled(const std::function<Status(InstalledConfig&)>& fn);
InstalledSkill* findInstalled(InstalledConfig& cfg, const std::string& name);
void upsertInstalled(InstalledConfig& cfg, const InstalledSkill& s);
void removeInstalled(InstalledConfig& cfg, const std::string& name);

// agents.json.
AgentsConfig defaultAgentsConfig();
Result<AgentsConfig> loadAgentsConfig();
Status writeAgentsConfig(const AgentsConfig& cfg);
bool detectAgent(const Agent& a);

// The skill folder of an installed entry: its install_dir, else "<name>" in the skills root.
std::string installedSkillDir(const InstalledSkill& s);
// A name usable as one path element: not empty, not "." or "..", no "/" or "\".
bool isSinglePathElement(std::string_view s);
// Whether text holds a control character (C0, DEL or C1).
bool hasControlChar(std::string_view s);
// A name fit for a command and a listing row: not empty, not beginning with "-", no control
// characters.
bool isPlainCommandName(std::string_view name);
// A name that is one of the skills root's own entries ("private", "team", the state and lock
// files, and everything beginning with "." such as ".cache" and the staging folders): no
// skill may take it, since skills from the public source are installed into the root itself.
bool isReservedSkillName(std::string_view name);
// Whether dir lies strictly below the skills root (compared as cleaned text).
bool insideSkillsRoot(const std::string& dir);
// A path in the skills root as a place others write. The agent programs' skill folders hold
// links into the skill folders here (their documents and "references"), so an agent program
// writes inside a skill folder through them: a file or folder there is opened below the root
// without following a link, never waited on and read within a bound. The root's own entries
// (installed.json, agents.json, their locks, ".cache", the staging folders) no link leads to.
// A path outside the root is trusted as far as its folder.
ForeignPath skillPlace(const std::string& path);
// The most a skill's manifest.json read back from its folder may hold.
inline constexpr uint64_t kSkillManifestMaxBytes = 1ull << 20;
// The file at path read whole through skillPlace, at most maxBytes: nullopt when it is missing
// or refused (a link, a pipe or another non-regular file, a hard link it cannot vouch for, a
// larger file).
std::optional<std::string> readSkillFile(const std::string& path, uint64_t maxBytes);
// "unsafe manifest: <field> <value>" when a name, alias, version or entry could leave its
// folder, or the name is reserved (isReservedSkillName); requestedName, when given, must be
// the manifest's name. Every manifest that drives a write is checked here, whoever wrote it.
Status checkManifestSafe(const Manifest& m, const std::string& requestedName);
// The current time as installed.json records it (UTC, nanoseconds, trailing zeros dropped).
std::string nowInstalledAt();

// Runs fn while holding the process mutex and flock(2) on "<path>.lock".
Status withFileLock(const std::string& path, const std::function<Status()>& fn);

}  // namespace zanu::skillcmd
