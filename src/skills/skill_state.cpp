#include "skills/skill_state.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/timeutil.h"
#include "base/strings.h"
#include "skills/json_fields.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void putIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putListIf(Json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = stringList(v);
}

Result<Json> parseStrict(std::string_view text) { return parseJSONBounded(text); }

std::recursive_mutex& fileLockMu() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace

std::string fileJSON(const Json& v) { return toJSONIndent(v, false); }

// ---- manifest ----

Json manifestToJSON(const Manifest& m) {
  Json o = Json::object();
  putIf(o, "$schema", m.schema);
  o["name"] = m.name;
  o["version"] = m.version;
  o["title"] = m.title;
  o["description"] = m.description;
  o["category"] = m.category;
  putListIf(o, "tags", m.tags);
  o["author"] = m.author;
  putIf(o, "homepage", m.homepage);
  o["license"] = m.license;
  o["runtime"] = Json{{"node", m.runtime.node}};
  putListIf(o, "system_requirements", m.system_requirements);
  if (m.npm_dependencies) o["npm_dependencies"] = true;
  o["entry"] = m.entry;
  putListIf(o, "bin_aliases", m.bin_aliases);
  if (m.config) {
    Json c = Json::object();
    c["path"] = m.config->path;
    putIf(c, "permissions", m.config->permissions);
    putListIf(c, "secret_fields", m.config->secret_fields);
    putIf(c, "schema", m.config->schema);
    o["config"] = c;
  }
  putListIf(o, "permissions", m.permissions);
  putListIf(o, "compatible_agents", m.compatible_agents);
  if (m.files) {
    Json f = Json::object();
    putIf(f, "skill_md", m.files->skill_md);
    putIf(f, "help_md", m.files->help_md);
    putIf(f, "tools_md", m.files->tools_md);
    putIf(f, "readme", m.files->readme);
    o["files"] = f;
  }
  if (m.publish) {
    const ManifestPublish& p = *m.publish;
    Json src = Json::object();
    src["type"] = p.source.type;
    putIf(src, "repository", p.source.repository);
    putIf(src, "tag", p.source.tag);
    putIf(src, "commit", p.source.commit);
    Json pj = Json::object();
    pj["published_at"] = p.published_at;
    pj["sha256"] = p.sha256;
    pj["size"] = p.size;
    pj["download_url"] = p.download_url;
    pj["source"] = src;
    if (p.signature) pj["signature"] = *p.signature;
    o["publish"] = pj;
  }
  if (m.yanked) o["yanked"] = true;
  return o;
}

Result<Manifest> manifestFromJSON(const Json& v) {
  Manifest m;
  if (v.is_null()) return m;
  if (!v.is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(v) + " into Manifest");
  FieldReader r(v, "Manifest");
  r.str("$schema", m.schema);
  r.str("name", m.name);
  r.str("version", m.version);
  r.str("title", m.title);
  r.str("description", m.description);
  r.str("category", m.category);
  r.strings("tags", m.tags);
  r.str("author", m.author);
  r.str("homepage", m.homepage);
  r.str("license", m.license);
  if (const Json* rt = r.object("runtime")) {
    FieldReader rr(*rt, "Manifest.runtime");
    rr.str("node", m.runtime.node);
    if (rr.failed()) r.setError(rr.error());
  }
  r.strings("system_requirements", m.system_requirements);
  r.boolean("npm_dependencies", m.npm_dependencies);
  r.str("entry", m.entry);
  r.strings("bin_aliases", m.bin_aliases);
  if (const Json* c = r.object("config")) {
    ManifestConfig mc;
    FieldReader cr(*c, "Manifest.config");
    cr.str("path", mc.path);
    cr.str("permissions", mc.permissions);
    cr.strings("secret_fields", mc.secret_fields);
    cr.str("schema", mc.schema);
    if (cr.failed()) r.setError(cr.error());
    m.config = mc;
  }
  r.strings("permissions", m.permissions);
  r.strings("compatible_agents", m.compatible_agents);
  if (const Json* f = r.object("files")) {
    ManifestFiles mf;
    FieldReader fr(*f, "Manifest.files");
    fr.str("skill_md", mf.skill_md);
    fr.str("help_md", mf.help_md);
    fr.str("tools_md", mf.tools_md);
    fr.str("readme", mf.readme);
    if (fr.failed()) r.setError(fr.error());
    m.files = mf;
  }
  if (const Json* p = r.object("publish")) {
    ManifestPublish mp;
    FieldReader pr(*p, "Manifest.publish");
    pr.str("published_at", mp.published_at);
    pr.str("sha256", mp.sha256);
    pr.integer("size", mp.size);
    pr.str("download_url", mp.download_url);
    if (const Json* s = pr.object("source")) {
      FieldReader sr(*s, "Manifest.publish.source");
      sr.str("type", mp.source.type);
      sr.str("repository", mp.source.repository);
      sr.str("tag", mp.source.tag);
      sr.str("commit", mp.source.commit);
      if (sr.failed()) pr.setError(sr.error());
    }
    pr.optStr("signature", mp.signature);
    if (pr.failed()) r.setError(pr.error());
    m.publish = mp;
  }
  r.boolean("yanked", m.yanked);
  if (r.failed()) return fail(r.error());
  return m;
}

Result<Manifest> parseManifest(std::string_view text) {
  auto v = parseStrict(text);
  if (!v) return std::unexpected(v.error());
  return manifestFromJSON(*v);
}

// ---- installed.json ----

Json installedSourceToJSON(const InstalledSource& s) {
  Json o = Json::object();
  o["type"] = s.type;
  putIf(o, "download_url", s.download_url);
  putIf(o, "repository", s.repository);
  putIf(o, "ref", s.ref);
  putIf(o, "path", s.path);
  putIf(o, "registry", s.registry);
  putIf(o, "registry_url", s.registry_url);
  return o;
}

Json installedSkillToJSON(const InstalledSkill& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["version"] = s.version;
  o["installed_at"] = s.installed_at.empty() ? std::string("0001-01-01T00:00:00Z") : s.installed_at;
  o["source"] = installedSourceToJSON(s.source);
  putIf(o, "sha256", s.sha256);
  putListIf(o, "agents_synced", s.agents_synced);
  putIf(o, "install_dir", s.install_dir);
  return o;
}

Json installedConfigToJSON(const InstalledConfig& c) {
  Json o = Json::object();
  o["schema_version"] = c.schema_version;
  Json list = Json::array();
  for (const auto& s : c.skills) list.push_back(installedSkillToJSON(s));
  o["skills"] = c.skills.empty() ? Json(nullptr) : list;
  return o;
}

Result<InstalledConfig> parseInstalledConfig(std::string_view text) {
  auto v = parseStrict(text);
  if (!v) return std::unexpected(v.error());
  InstalledConfig cfg;
  cfg.schema_version = 0;
  if (!v->is_null()) {
    if (!v->is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(*v) + " into InstalledConfig");
    FieldReader r(*v, "InstalledConfig");
    r.integer("schema_version", cfg.schema_version);
    if (const Json* list = r.array("skills")) {
      for (const Json& e : *list) {
        InstalledSkill s;
        if (e.is_null()) {
          cfg.skills.push_back(s);
          continue;
        }
        if (!e.is_object()) {
          r.typeError("skills", "InstalledSkill", e);
          break;
        }
        FieldReader sr(e, "InstalledSkill");
        sr.str("name", s.name);
        sr.str("version", s.version);
        if (const Json* t = sr.find("installed_at")) {
          if (!t->is_string()) {
            sr.typeError("installed_at", "time", *t);
          } else if (!parseRFC3339(t->get<std::string>())) {
            sr.setError("parsing time " + quoteQ(t->get<std::string>()) + " as RFC 3339: cannot parse");
          } else {
            s.installed_at = t->get<std::string>();
          }
        }
        if (const Json* src = sr.object("source")) {
          FieldReader rr(*src, "InstalledSource");
          rr.str("type", s.source.type);
          rr.str("download_url", s.source.download_url);
          rr.str("repository", s.source.repository);
          rr.str("ref", s.source.ref);
          rr.str("path", s.source.path);
          rr.str("registry", s.source.registry);
          rr.str("registry_url", s.source.registry_url);
          if (rr.failed()) sr.setError(rr.error());
        }
        sr.str("sha256", s.sha256);
        sr.strings("agents_synced", s.agents_synced);
        sr.str("install_dir", s.install_dir);
        if (sr.failed()) {
          r.setError(sr.error());
          break;
        }
        cfg.skills.push_back(std::move(s));
      }
    }
    if (r.failed()) return fail(r.error());
  }
  if (cfg.schema_version == 0) cfg.schema_version = 1;
  return cfg;
}

// ---- agents.json ----

Json agentsConfigToJSON(const AgentsConfig& c) {
  Json o = Json::object();
  o["schema_version"] = c.schema_version;
  Json list = Json::array();
  for (const Agent& a : c.agents) {
    Json j = Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["skills_dir"] = a.skills_dir;
    j["manifest_file"] = a.manifest_file;
    if (a.detect) {
      Json d = Json::object();
      d["command"] = a.detect->command;
      putIf(d, "version_flag", a.detect->version_flag);
      putIf(d, "version_pattern", a.detect->version_pattern);
      j["detect"] = d;
    }
    putIf(j, "min_version", a.min_version);
    list.push_back(j);
  }
  o["agents"] = c.agents.empty() ? Json(nullptr) : list;
  return o;
}

Result<AgentsConfig> parseAgentsConfig(std::string_view text) {
  auto v = parseStrict(text);
  if (!v) return std::unexpected(v.error());
  AgentsConfig cfg;
  cfg.schema_version = 0;
  if (v->is_null()) return cfg;
  if (!v->is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(*v) + " into AgentsConfig");
  FieldReader r(*v, "AgentsConfig");
  r.integer("schema_version", cfg.schema_version);
  if (const Json* list = r.array("agents")) {
    for (const Json& e : *list) {
      Agent a;
      if (e.is_null()) {
        cfg.agents.push_back(a);
        continue;
      }
      if (!e.is_object()) {
        r.typeError("agents", "Agent", e);
        break;
      }
      FieldReader ar(e, "Agent");
      ar.str("id", a.id);
      ar.str("name", a.name);
      ar.str("skills_dir", a.skills_dir);
      ar.str("manifest_file", a.manifest_file);
      if (const Json* d = ar.object("detect")) {
        AgentDetect ad;
        FieldReader dr(*d, "AgentDetect");
        dr.str("command", ad.command);
        dr.str("version_flag", ad.version_flag);
        dr.str("version_pattern", ad.version_pattern);
        if (dr.failed()) ar.setError(dr.error());
        a.detect = ad;
      }
      ar.str("min_version", a.min_version);
      if (ar.failed()) {
        r.setError(ar.error());
        break;
      }
      cfg.agents.push_back(std::move(a));
    }
  }
  if (r.failed()) return fail(r.error());
  return cfg;
}

// ---- paths ----

std::string homeDir() { return zanu::homeDir(); }

std::string skillsRoot() {
  if (auto v = getEnv("ZANU_SKILLS_ROOT"); v && !v->empty()) return *v;
  return pathJoin({homeDir(), "zanu-ai", "skills"});
}
std::string skillDir(const std::string& name) { return pathJoin({skillsRoot(), name}); }
std::string privateSkillsParent() { return pathJoin({skillsRoot(), "private"}); }
std::string teamSkillsParent(const std::string& source) { return pathJoin({skillsRoot(), "team", source}); }
std::string cacheDir() { return pathJoin({skillsRoot(), ".cache"}); }
std::string cacheZipPath(const std::string& name, const std::string& version) {
  return pathJoin({cacheDir(), name + "-" + version + ".zip"});
}
std::string installedJSONPath() { return pathJoin({skillsRoot(), "installed.json"}); }
std::string agentsJSONPath() { return pathJoin({skillsRoot(), "agents.json"}); }
std::string localBinDir() { return pathJoin({homeDir(), ".local", "bin"}); }
std::string localBinPath(const std::string& command) { return pathJoin({localBinDir(), command}); }

std::string expandHome(const std::string& path) {
  if (path.size() >= 2 && path.compare(0, 2, "~/") == 0) return pathJoin({homeDir(), path.substr(2)});
  return path;
}

// own-place: the skills root itself (and its private and team folders), which hold skill folders and no agent program's link
Status ensureDir(const std::string& dir) { return mkdirAll(dir, 0755); }

void pruneEmptyInstallParents(const std::string& removedDir) {
  const std::string root = pathClean(skillsRoot());
  std::string cand = pathDir(pathClean(removedDir));
  while (true) {
    if (cand == root || cand.rfind(root + "/", 0) != 0) return;
    std::error_code ec;
    fs::directory_iterator it(cand, ec);
    if (ec || it != fs::directory_iterator()) return;
    if (::rmdir(cand.c_str()) != 0) return;
    cand = pathDir(cand);
  }
}

bool isSinglePathElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool hasControlChar(std::string_view s) {
  for (auto r : runesOf(s)) {
    if (r.valid && (r.rune < 0x20 || r.rune == 0x7f || (r.rune >= 0x80 && r.rune <= 0x9f))) return true;
  }
  return false;
}

bool isPlainCommandName(std::string_view name) { return !name.empty() && name[0] != '-' && !hasControlChar(name); }

bool isReservedSkillName(std::string_view name) {
  static constexpr std::string_view kRootEntries[] = {"private",          "team",           "installed.json",
                                                      "installed.json.lock", "agents.json", "agents.json.lock"};
  if (!name.empty() && name[0] == '.') return true;
  for (std::string_view e : kRootEntries) {
    if (name == e) return true;
  }
  return false;
}

bool insideSkillsRoot(const std::string& dir) {
  std::string root = pathClean(skillsRoot());
  std::string d = pathClean(dir);
  return d.rfind(root + "/", 0) == 0;
}

ForeignPath skillPlace(const std::string& path) {
  const std::string clean = pathClean(path);
  if (auto p = foreignPathUnder(pathClean(skillsRoot()), clean)) return *p;
  return ForeignPath{pathDir(clean), pathBase(clean)};
}

std::optional<std::string> readSkillFile(const std::string& path, uint64_t maxBytes) {
  auto text = readForeignFile(skillPlace(path), maxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Status checkManifestSafe(const Manifest& m, const std::string& requestedName) {
  auto unsafe = [](const std::string& field, const std::string& value) {
    return fail("unsafe manifest: " + field + " " + value, ErrorKind::BadRequest);
  };
  if (!isSinglePathElement(m.name) || (!requestedName.empty() && m.name != requestedName)) return unsafe("name", m.name);
  // A name becomes a command, a folder and a row of every listing: one that reads as an option
  // ("-rf") or carries control characters (a line feed makes a row of its own) is refused.
  if (!isPlainCommandName(m.name)) return unsafe("name", quoteQ(m.name));
  if (isReservedSkillName(m.name)) return unsafe("name", m.name + " (reserved by the skills root)");
  if (!isSinglePathElement(m.version)) return unsafe("version", m.version);
  if (hasControlChar(m.version)) return unsafe("version", quoteQ(m.version));
  for (const auto& a : m.bin_aliases) {
    if (!a.empty() && !isSinglePathElement(a)) return unsafe("bin_aliases", a);
    if (!a.empty() && !isPlainCommandName(a)) return unsafe("bin_aliases", quoteQ(a));
  }
  if (!m.entry.empty()) {
    std::string clean = pathClean(m.entry);
    if (m.entry.rfind("bin/", 0) != 0 || clean.rfind("bin/", 0) != 0) return unsafe("entry", m.entry);
  }
  return {};
}

std::string nowInstalledAt() { return formatRFC3339Nano(nowTime()); }

std::string installedSkillDir(const InstalledSkill& s) {
  return s.install_dir.empty() ? skillDir(s.name) : s.install_dir;
}

// ---- locking ----

Status withFileLock(const std::string& path, const std::function<Status()>& fn) {
  std::lock_guard<std::recursive_mutex> guard(fileLockMu());
  // own-place: the lock beside a state file of the skills root or the state folder; no agent program's link leads there
  if (auto st = mkdirAll(pathDir(path), 0755); !st) return st;
  std::string lockPath = path + ".lock";
  // own-place: as above
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + lockPath + ": " + errnoText(errno));
  UniqueFd owned(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock " + lockPath + ": " + errnoText(errno));
  }
  Status st = fn();
  ::flock(fd, LOCK_UN);
  return st;
}

// ---- installed.json I/O ----

Result<InstalledConfig> loadInstalled() {
  const std::string path = installedJSONPath();
  std::error_code ec;
  // own-place: the skills root's own state files and their locks, beside the skill folders, where no agent program's link leads
  auto text = readFile(path);
  if (!text) {
    if (!fs::exists(fs::symlink_status(path, ec))) return InstalledConfig{};
    return fail("open " + path + ": " + errnoText(errno ? errno : EACCES));
  }
  return parseInstalledConfig(*text);
}

Status writeInstalled(InstalledConfig cfg) {
  if (auto st = ensureDir(skillsRoot()); !st) return st;
  std::stable_sort(cfg.skills.begin(), cfg.skills.end(),
                   [](const InstalledSkill& a, const InstalledSkill& b) { return a.name < b.name; });
  // own-place: the skills root's own state files and their locks, beside the skill folders, where no agent program's link leads
  return writeFileAtomic(installedJSONPath(), fileJSON(installedConfigToJSON(cfg)), 0644);
}

Status updateInstalled(const std::function<Status(InstalledConfig&)>& fn) {
  return withFileLock(installedJSONPath(), [&]() -> Status {
    auto cfg = loadInstalled();
    if (!cfg) return std::unexpected(cfg.error());
    if (auto st = fn(*cfg); !st) return st;
    return writeInstalled(std::move(*cfg));
  });
}

InstalledSkill* findInstalled(InstalledConfig& cfg, const std::string& name) {
  for (auto& s : cfg.skills) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void upsertInstalled(InstalledConfig& cfg, const InstalledSkill& s) {
  if (InstalledSkill* e = findInstalled(cfg, s.name)) {
    *e = s;
    return;
  }
  cfg.skills.push_back(s);
}

void removeInstalled(InstalledConfig& cfg, const std::string& name) {
  for (auto it = cfg.skills.begin(); it != cfg.skills.end(); ++it) {
    if (it->name == name) {
      cfg.skills.erase(it);
      return;
    }
  }
}

// ---- agents.json I/O ----

AgentsConfig defaultAgentsConfig() {
  AgentsConfig c;
  c.schema_version = 1;
  auto add = [&](const char* id, const char* name, const char* dir, const char* cmd) {
    Agent a;
    a.id = id;
    a.name = name;
    a.skills_dir = dir;
    a.manifest_file = "SKILL.md";
    a.detect = AgentDetect{cmd, "--version", ""};
    c.agents.push_back(a);
  };
  add("claude", "Claude Code", "~/.claude/skills", "claude");
  add("codex", "Codex CLI", "~/.codex/skills", "codex");
  add("opencode", "OpenCode", "~/.opencode/skills", "opencode");
  add("kiro", "Kiro CLI", "~/.kiro/skills", "kiro-cli");
  return c;
}

Status writeAgentsConfig(const AgentsConfig& cfg) {
  if (auto st = ensureDir(skillsRoot()); !st) return st;
  // own-place: the skills root's own state files and their locks, beside the skill folders, where no agent program's link leads
  return writeFileAtomic(agentsJSONPath(), fileJSON(agentsConfigToJSON(cfg)), 0644);
}

Result<AgentsConfig> loadAgentsConfig() {
  if (auto st = ensureDir(skillsRoot()); !st) return std::unexpected(st.error());
  const std::string path = agentsJSONPath();
  Result<AgentsConfig> out = fail("unreachable");
  Status st = withFileLock(path, [&]() -> Status {
    // own-place: the skills root's own state files and their locks, beside the skill folders, where no agent program's link leads
    auto text = readFile(path);
    if (!text) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path, ec))) {
        out = fail("open " + path + ": " + errnoText(errno ? errno : EACCES));
        return {};
      }
      AgentsConfig d = defaultAgentsConfig();
      if (auto w = writeAgentsConfig(d); !w) {
        out = std::unexpected(w.error());
        return {};
      }
      out = d;
      return {};
    }
    out = parseAgentsConfig(*text);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

bool detectAgent(const Agent& a) {
  if (!a.detect || a.detect->command.empty()) return true;
  return !lookPath(a.detect->command).empty();
}

}  // namespace zanu::skillcmd
