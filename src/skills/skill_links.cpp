#include "skills/skill_links.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/foreign_listing.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

// The command folder and the agent programs' skill folders stand in the home, where agent
// programs write too (their own folders, and their launchers in the command folder): a path
// there is walked from the home without following a link, so a folder an agent program
// replaced by a link never leads the installer elsewhere. A folder the user named outside the
// home is trusted as far as outside, the folder holding it.
ForeignPath placeOf(const std::string& path, const std::string& trustedOutside) {
  if (auto p = foreignPathUnder(homeDir(), path)) return *p;
  const std::string clean = pathClean(path);
  const std::string root = pathClean(trustedOutside);
  if (auto p = foreignPathUnder(root, clean)) return *p;
  return ForeignPath{pathDir(clean), pathBase(clean)};
}

ForeignPath placeOf(const std::string& path) { return placeOf(path, pathDir(pathClean(path))); }

bool linkOnTheWay(int err) { return err == EXDEV || err == ELOOP; }

std::string linkOnTheWayText(const std::string& path) { return path + ": a link on the path is not followed"; }

// The stored text of the link at path ("" for anything else, or behind a link on the way).
std::string readLinkTarget(const std::string& path) {
  auto t = readForeignLink(placeOf(path));
  return t ? *t : "";
}

bool lexicallyInside(const std::string& path, const std::string& dir) {
  const std::string p = pathClean(path), d = pathClean(dir);
  return p.rfind(d + "/", 0) == 0;
}

std::string canonicalOf(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? "" : r.string();
}

// Whether path, with every link on the way resolved, lies inside dir (resolved the same way).
bool resolvesInside(const std::string& path, const std::string& dir) {
  const std::string real = canonicalOf(path), realDir = canonicalOf(dir);
  return !real.empty() && !realDir.empty() && real.rfind(realDir + "/", 0) == 0;
}

// Whether an entry stands at path; behind a link on the way nothing is seen.
bool lexists(const std::string& path) { return lstatForeignEntry(placeOf(path)).has_value(); }

// A link text the installer writes: an absolute path in the skills root.
bool ownLinkText(const std::string& t) { return !t.empty() && pathIsAbs(t) && insideSkillsRoot(t); }

// A command-folder entry the installer made: a link whose stored target lies in the skills root.
bool ownBinLink(const std::string& link) { return ownLinkText(readLinkTarget(link)); }

// A ".cmd" file exactly as ensureCmdShim writes it, for an entry in the skills root.
bool ownShim(const std::string& path) {
  auto text = readForeignFile(placeOf(path), 8192);
  if (!text) return false;
  for (std::string_view interp : {"node", "bash"}) {
    const std::string head = "@ECHO off\r\n" + std::string(interp) + " \"";
    const std::string tail = "\" %*\r\n";
    if (text->size() < head.size() + tail.size() || text->rfind(head, 0) != 0 ||
        text->compare(text->size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    std::string entry = text->substr(head.size(), text->size() - head.size() - tail.size());
    return pathIsAbs(entry) && insideSkillsRoot(entry) && entry.find_first_of("\"\r\n") == std::string::npos;
  }
  return false;
}

// A skill's folder in an agent's skill folder as syncToAgents builds it: a real folder holding
// nothing but folders and links into the skills root (or nothing at all). Anything else there
// is the user's. A folder holding more than this many entries is not one the installer built.
constexpr size_t kMaxAgentFolderEntries = 4096;

bool ownAgentFolder(const ForeignPath& dir) {
  auto st = lstatForeignEntry(dir);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  bool own = true;
  bool whole = walkForeignTree(dir, kMaxAgentFolderEntries, 16,
                               [&](const std::string&, const struct stat& es, const std::string& linkText) {
                                 if (S_ISLNK(es.st_mode)) own = own && ownLinkText(linkText);
                                 else own = own && S_ISDIR(es.st_mode);
                               });
  return own && whole;
}

// The skill's folder in the agent's skill folder; nullopt for a skill folder that is no
// absolute path once "~/" is expanded.
std::optional<ForeignPath> agentPlace(const Agent& a, const std::string& name) {
  const std::string skills = pathClean(expandHome(a.skills_dir));
  if (a.skills_dir.empty() || !pathIsAbs(skills)) return std::nullopt;
  return placeOf(pathJoin({skills, name}), pathDir(skills));
}

std::string inTheWay(const std::string& path) { return path + " is in the way: not made by the skill installer"; }

bool insideDir(const std::string& path, const std::string& dir) {
  const std::string p = pathClean(path), d = pathClean(dir);
  return p == d || p.rfind(d + "/", 0) == 0;
}

// The installed skill, other than self, whose folder the path lies in ("" when none).
std::string ownerOf(const std::string& path, const std::string& self) {
  auto cfg = loadInstalled();
  if (!cfg) return "";
  for (const auto& s : cfg->skills) {
    if (s.name != self && insideDir(path, installedSkillDir(s))) return s.name;
  }
  return "";
}

// A program of that name on the command search path, outside the command folder (whose entries
// the ownership rules judge): "" when there is none.
std::string programOnPath(const std::string& name) {
  const std::string bin = pathClean(localBinDir());
  std::string realBin;
  if (char* r = ::realpath(bin.c_str(), nullptr)) {
    realBin = r;
    ::free(r);
  }
  for (const std::string& dir : splitString(getEnv("PATH").value_or(""), ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    const std::string clean = pathClean(dir);
    if (clean == bin || clean == realBin) continue;
    const std::string full = clean + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace

Status checkCommandName(const std::string& skillDir, const std::string& skillName, const std::string& linkName) {
  const std::string link = localBinPath(linkName);
  if (lexists(link)) {
    // Only an empty place or a link of the installer's own is (re)placed: a user's command stays.
    if (!ownBinLink(link)) return fail(inTheWay(link));
    const std::string target = readLinkTarget(link);
    if (insideDir(target, skillDir)) return {};  // already this skill's
    if (std::string owner = ownerOf(target, skillName); !owner.empty()) {
      return fail(link + " belongs to skill " + owner);
    }
  }
  // A command link would shadow the program of that name for every shell that puts the
  // command folder first.
  if (std::string other = programOnPath(linkName); !other.empty()) {
    return fail("a command named " + linkName + " is already on PATH (" + other + ")");
  }
  return {};
}

namespace {

// The checks every manifest read back from a skill folder passes before it drives any link:
// the installed entry's name, the folder inside the skills root, and the manifest's own name,
// aliases and entry as an install checks them.
Status checkInstalledEntry(const InstalledSkill& s, const std::string& dir, const Manifest* m) {
  if (!isSinglePathElement(s.name) || isReservedSkillName(s.name)) {
    return fail("unsafe manifest: name " + s.name, ErrorKind::BadRequest);
  }
  if (!insideSkillsRoot(dir)) return fail("unsafe manifest: install_dir " + dir, ErrorKind::BadRequest);
  if (m) return checkManifestSafe(*m, s.name);
  return {};
}

}  // namespace

Result<Manifest> readSkillManifestAt(const std::string& dir) {
  const std::string path = pathJoin({dir, "manifest.json"});
  auto text = readForeignFile(skillPlace(path), kSkillManifestMaxBytes);
  if (!text) {
    const FileRefusal& why = text.error();
    return fail("open " + path + ": " + (why.kind == FileRefusal::Kind::Missing ? errnoText(why.err ? why.err : ENOENT)
                                                                              : why.refusalText()));
  }
  auto m = parseManifest(*text);
  if (!m) return fail("parse " + path + ": " + m.error().message);
  return m;
}

Status chmodExec(const std::string& path) {
  // The file itself, opened without following a link: a link an agent program put in a skill
  // folder never lends its mode change to a file elsewhere.
  auto f = openForeignFile(skillPlace(path));
  if (!f) return fail("chmod " + path + ": " + f.error().refusalText());
  if (::fchmod(f->fd.get(), (f->st.st_mode & 07777) | S_IXUSR) != 0) return fail("chmod " + path + ": " + errnoText(errno));
  return {};
}

Status makeSymlink(const std::string& target, const std::string& link) { return linkForeign(target, placeOf(link), true); }

namespace {

// The first line of the entry script (with its line feed), read without waiting and within a
// bound: an interpreter line is short, and the entry may be a large program. nullopt when the
// entry cannot be opened as a regular file without following a link.
std::optional<std::string> firstLineOf(const std::string& path) {
  auto f = openForeignFile(skillPlace(path));
  if (!f) return std::nullopt;
  std::string buf(4096, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f->fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (buf.find('\n') < got) break;
  }
  buf.resize(got);
  if (size_t nl = buf.find('\n'); nl != std::string::npos) buf.resize(nl + 1);
  return buf;
}

}  // namespace

Status ensureCmdShim(const std::string& entryPath, const std::string& linkPath) {
  const std::string shimPath = linkPath + ".cmd";
  std::string interp = "bash";
  if (auto first = firstLineOf(entryPath)) {
    if (first->rfind("#!", 0) != 0) return {};
    interp = first->find("node") != std::string::npos ? "node" : "bash";
  }
  std::string shim = "@ECHO off\r\n" + interp + " \"" + entryPath + "\" %*\r\n";
  const ForeignPath place = placeOf(shimPath);
  if (auto st = lstatForeignEntry(place); !st && linkOnTheWay(st.error())) return fail(linkOnTheWayText(shimPath));
  if (lexists(shimPath) && !ownShim(shimPath)) return fail(inTheWay(shimPath));
  ForeignWriteOptions o;
  o.mode = 0755;
  return writeForeignFile(place, shim, o);
}

Result<bool> ensureBinSymlink(const std::string& skillDir, const std::string& entry, const std::string& linkName,
                              const std::string& skillName, LinkMode mode) {
  if (entry.empty()) return fail("manifest entry is empty");
  if (linkName.empty()) return fail("link name is empty");
  if (!isSinglePathElement(linkName)) return fail("unsafe link name " + linkName);
  const std::string target = pathJoin({skillDir, entry});
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    return fail("entry not found: stat " + target + ": no such file or directory");
  }
  // The entry, links resolved, must be a file of the skill's own folder: it is made executable
  // and becomes a command.
  if (!lexicallyInside(target, skillDir) || !resolvesInside(target, skillDir)) {
    return fail("entry " + entry + " leads outside the skill folder");
  }
  const std::string link = localBinPath(linkName);
  // The repair mends links an install made; one the user removed stays removed.
  if (mode == LinkMode::Repair && !lexists(link)) return false;
  if (auto st = checkCommandName(skillDir, skillName, linkName); !st) return std::unexpected(st.error());
  (void)chmodExec(target);
  if (auto st = ensureCmdShim(target, link); !st) return fail("cmd shim: " + st.error().message);
  if (readLinkTarget(link) == target) return false;
  if (auto st = makeSymlink(target, link); !st) return std::unexpected(st.error());
  return true;
}

RepairReport ensureBinSymlinksForSkill(const std::string& skillDir, const Manifest* m, LinkMode mode) {
  RepairReport out;
  if (!m || m->entry.empty()) return out;
  auto own = ensureBinSymlink(skillDir, m->entry, m->name, m->name, mode);
  if (!own) out.errors.push_back(m->name + ": " + own.error().message);
  else if (*own) out.done.push_back(m->name);
  for (const auto& alias : m->bin_aliases) {
    // An alias is one command name; anything else would put a link outside the command folder.
    if (!alias.empty() && !isSinglePathElement(alias)) {
      out.errors.push_back(alias + " (alias of " + m->name + "): unsafe alias name");
      continue;
    }
    auto r = ensureBinSymlink(skillDir, m->entry, alias, m->name, mode);
    if (!r) out.errors.push_back(alias + " (alias of " + m->name + "): " + r.error().message);
    else if (*r) out.done.push_back(alias);
  }
  return out;
}

RepairReport EnsureBinSymlinks() {
  RepairReport out;
  if (!fileExists(installedJSONPath())) return out;
  auto cfg = loadInstalled();
  if (!cfg) {
    out.errors.push_back(cfg.error().message);
    return out;
  }
  for (const auto& s : cfg->skills) {
    std::string dir = installedSkillDir(s);
    if (auto st = checkInstalledEntry(s, dir, nullptr); !st) {
      out.errors.push_back(s.name + ": " + st.error().message);
      continue;
    }
    auto m = readSkillManifestAt(dir);
    if (!m) {
      out.errors.push_back(s.name + ": read manifest: " + m.error().message);
      continue;
    }
    if (auto st = checkInstalledEntry(s, dir, &*m); !st) {
      out.errors.push_back(s.name + ": " + st.error().message);
      continue;
    }
    auto r = ensureBinSymlinksForSkill(dir, &*m, LinkMode::Repair);
    out.done.insert(out.done.end(), r.done.begin(), r.done.end());
    out.errors.insert(out.errors.end(), r.errors.begin(), r.errors.end());
  }
  return out;
}

std::vector<std::string> manifestDocFiles(const Manifest& m) {
  std::vector<std::string> out;
  if (m.files) {
    for (const std::string* f : {&m.files->skill_md, &m.files->help_md, &m.files->tools_md, &m.files->readme}) {
      if (!f->empty()) out.push_back(*f);
    }
  }
  if (out.empty()) out = {"SKILL.md", "help.md", "tools.md", "README.md"};
  return out;
}

bool skillCompatibleWith(const Manifest& m, const std::string& agentID) {
  if (m.compatible_agents.empty()) return true;
  return contains(m.compatible_agents, "*") || contains(m.compatible_agents, agentID);
}

bool skillCompatibleWithAny(const Manifest& m, const AgentsConfig& agents) {
  for (const auto& a : agents.agents) {
    if (skillCompatibleWith(m, a.id)) return true;
  }
  return false;
}

std::vector<std::string> syncToAgents(const std::string& name, const std::string& skillDir, const Manifest& m,
                                      const AgentsConfig& agents, std::vector<std::string>* blocked,
                                      const std::vector<std::string>* surfacedBefore) {
  std::vector<std::string> linked;
  if (!isSinglePathElement(name) || !skillCompatibleWithAny(m, agents)) return linked;
  const auto docs = manifestDocFiles(m);
  const std::string root = pathClean(skillDir);
  for (const Agent& a : agents.agents) {
    if (!skillCompatibleWith(m, a.id) || !detectAgent(a)) continue;
    auto place = agentPlace(a, name);
    if (!place) continue;
    const std::string agentDir = place->full();
    // An agent program may have put a link in place of its folder (or of its skill folder):
    // nothing is made or removed wherever that points.
    auto there = lstatForeignEntry(*place);
    if (!there && linkOnTheWay(there.error())) {
      logf("[skills] {}: skill {} is not linked for {}", linkOnTheWayText(agentDir), name, a.id);
      if (blocked) blocked->push_back(linkOnTheWayText(agentDir));
      continue;
    }
    // The repair brings the documents to an agent that has not had them; a folder the user
    // removed from an agent that had them stays removed (the agent keeps its place in the list).
    if (surfacedBefore && contains(*surfacedBefore, a.id) && !there) {
      linked.push_back(a.id);
      continue;
    }
    // A folder of that name that the installer did not build is the user's: left alone.
    if (there && !ownAgentFolder(*place)) {
      if (blocked) blocked->push_back(inTheWay(agentDir));
      continue;
    }
    if (auto st = removeForeignTree(*place); !st) {
      logf("[skills] {}", st.error().message);
      continue;
    }
    if (auto made = openForeignDir(*place, true, 0755); !made) {
      if (linkOnTheWay(made.error())) {
        logf("[skills] {}: skill {} is not linked for {}", linkOnTheWayText(agentDir), name, a.id);
        if (blocked) blocked->push_back(linkOnTheWayText(agentDir));
      }
      continue;
    }
    bool all = true;
    std::error_code ec;
    for (const std::string& doc : docs) {
      std::string src = pathJoin({root, doc});
      std::string dst = pathJoin({agentDir, doc});
      // A document path that climbs out of either folder is passed over.
      if (src.rfind(root + "/", 0) != 0 || dst.rfind(pathClean(agentDir) + "/", 0) != 0) continue;
      if (!fs::exists(fs::symlink_status(src, ec))) continue;
      if (!resolvesInside(src, root)) continue;
      auto at = foreignPathUnder(place->root, dst);
      if (!at || !linkForeign(src, *at, true)) {
        all = false;
        break;
      }
    }
    const std::string refs = pathJoin({root, "references"});
    if (isDirectory(refs)) {
      const ForeignPath link = place->child("references");
      if (removeForeignTree(link)) (void)linkForeign(refs, link, false);
    }
    if (all) linked.push_back(a.id);
  }
  return linked;
}

void removeFromAgents(const std::string& name, const AgentsConfig& agents) {
  if (!isSinglePathElement(name)) return;
  for (const Agent& a : agents.agents) {
    auto place = agentPlace(a, name);
    if (!place) continue;
    auto there = lstatForeignEntry(*place);
    if (!there) {
      if (linkOnTheWay(there.error())) {
        logf("[skills] {}: skill {} is not removed there", linkOnTheWayText(place->full()), name);
      }
      continue;
    }
    if (!ownAgentFolder(*place)) continue;  // the user's own folder of that name stays
    if (auto st = removeForeignTree(*place); !st) logf("[skills] {}", st.error().message);
  }
}

void removeOwnBinLink(const std::string& name, const std::string& dir) {
  if (!isSinglePathElement(name)) return;
  const std::string link = localBinPath(name);
  if (!ownBinLink(link)) return;
  // A link into another installed skill's folder is that skill's (its alias), never this one's.
  const std::string target = readLinkTarget(link);
  if (!insideDir(target, dir) && !ownerOf(target, name).empty()) return;
  (void)removeForeign(placeOf(link));
}

bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& s : a) {
    if (!contains(b, s)) return false;
  }
  return true;
}

RepairReport EnsureAgentSurfacing() {
  RepairReport out;
  if (!fileExists(installedJSONPath())) return out;
  auto cfg = loadInstalled();
  if (!cfg) {
    out.errors.push_back(cfg.error().message);
    return out;
  }
  auto agents = loadAgentsConfig();
  if (!agents || agents->agents.empty()) return out;
  std::map<std::string, std::vector<std::string>> changed;
  for (const auto& s : cfg->skills) {
    std::string dir = installedSkillDir(s);
    if (auto st = checkInstalledEntry(s, dir, nullptr); !st) {
      out.errors.push_back(s.name + ": " + st.error().message);
      continue;
    }
    auto m = readSkillManifestAt(dir);
    if (!m) {
      out.errors.push_back(s.name + ": read manifest: " + m.error().message);
      continue;
    }
    if (auto st = checkInstalledEntry(s, dir, &*m); !st) {
      out.errors.push_back(s.name + ": " + st.error().message);
      continue;
    }
    std::vector<std::string> blocked;
    auto linked = syncToAgents(s.name, dir, *m, *agents, &blocked, &s.agents_synced);
    for (const auto& b : blocked) out.errors.push_back(s.name + ": " + b);
    for (const auto& id : linked) {
      if (!contains(s.agents_synced, id)) out.done.push_back(s.name + "\u2192" + id);
    }
    if (!sameStringSet(linked, s.agents_synced)) changed[s.name] = linked;
  }
  if (!changed.empty()) {
    // Written under the lock against the file as it is now, so a concurrent install stays.
    (void)updateInstalled([&](InstalledConfig& now) -> Status {
      for (auto& e : now.skills) {
        if (auto it = changed.find(e.name); it != changed.end()) e.agents_synced = it->second;
      }
      return {};
    });
  }
  return out;
}

void removeBinLinksInto(const std::string& dir) {
  const std::string root = pathClean(dir);
  const ForeignPath bin = placeOf(localBinDir());
  // The command folder is shared with every program the user installs: looked at within a bound.
  auto listing = listForeignDirHead(bin, 100000);
  if (!listing) {
    if (linkOnTheWay(listing.error())) logf("[skills] {}: no command link removed", linkOnTheWayText(bin.full()));
    return;
  }
  for (const ForeignEntry& e : listing->entries) {
    if (!S_ISLNK(e.st.st_mode)) continue;
    const ForeignPath link = bin.child(e.name);
    auto target = readForeignLink(link);
    if (!target || target->empty()) continue;
    std::string clean = pathClean(*target);
    if (clean != root && clean.rfind(root + "/", 0) != 0) continue;
    (void)removeForeign(link);
    if (ownShim(link.full() + ".cmd")) (void)removeForeign(bin.child(e.name + ".cmd"));
  }
}

}  // namespace zanu::skillcmd
