#include "skills/skill_links.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/files.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

std::string readLinkTarget(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return "";
  auto t = fs::read_symlink(path, ec);
  return ec ? "" : t.string();
}

}  // namespace

Result<Manifest> readSkillManifestAt(const std::string& dir) {
  const std::string path = pathJoin({dir, "manifest.json"});
  auto text = readFile(path);
  if (!text) return fail("open " + path + ": " + errnoText(errno ? errno : ENOENT));
  auto m = parseManifest(*text);
  if (!m) return fail("parse " + path + ": " + m.error().message);
  return m;
}

Status chmodExec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return fail("chmod " + path + ": " + errnoText(errno));
  return {};
}

Status makeSymlink(const std::string& target, const std::string& link) {
  if (auto st = mkdirAll(pathDir(link), 0755); !st) return st;
  std::error_code ec;
  fs::remove(link, ec);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return fail("symlink " + target + " " + link + ": " + errnoText(errno));
  }
  return {};
}

Status ensureCmdShim(const std::string& entryPath, const std::string& linkPath) {
  std::string interp = "bash";
  if (auto text = readFile(entryPath)) {
    std::string first = text->substr(0, text->find('\n') == std::string::npos ? text->size() : text->find('\n') + 1);
    if (first.rfind("#!", 0) != 0) return {};
    interp = first.find("node") != std::string::npos ? "node" : "bash";
  }
  std::string shim = "@ECHO off\r\n" + interp + " \"" + entryPath + "\" %*\r\n";
  if (auto st = mkdirAll(pathDir(linkPath), 0755); !st) return st;
  return writeFileAtomic(linkPath + ".cmd", shim, 0755);
}

Result<bool> ensureBinSymlink(const std::string& skillDir, const std::string& entry, const std::string& linkName) {
  if (entry.empty()) return fail("manifest entry is empty");
  if (linkName.empty()) return fail("link name is empty");
  const std::string target = pathJoin({skillDir, entry});
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    return fail("entry not found: stat " + target + ": no such file or directory");
  }
  (void)chmodExec(target);
  const std::string link = localBinPath(linkName);
  if (auto st = ensureCmdShim(target, link); !st) return fail("cmd shim: " + st.error().message);
  if (readLinkTarget(link) == target) return false;
  if (auto st = makeSymlink(target, link); !st) return std::unexpected(st.error());
  return true;
}

RepairReport ensureBinSymlinksForSkill(const std::string& skillDir, const Manifest* m) {
  RepairReport out;
  if (!m || m->entry.empty()) return out;
  auto own = ensureBinSymlink(skillDir, m->entry, m->name);
  if (!own) out.errors.push_back(m->name + ": " + own.error().message);
  else if (*own) out.done.push_back(m->name);
  for (const auto& alias : m->bin_aliases) {
    // An alias is one command name; anything else would put a link outside the command folder.
    if (!alias.empty() && !isSinglePathElement(alias)) {
      out.errors.push_back(alias + " (alias of " + m->name + "): unsafe alias name");
      continue;
    }
    auto r = ensureBinSymlink(skillDir, m->entry, alias);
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
    if (!isSinglePathElement(s.name)) {
      out.errors.push_back(s.name + ": unsafe manifest: name " + s.name);
      continue;
    }
    std::string dir = installedSkillDir(s);
    auto m = readSkillManifestAt(dir);
    if (!m) {
      out.errors.push_back(s.name + ": read manifest: " + m.error().message);
      continue;
    }
    auto r = ensureBinSymlinksForSkill(dir, &*m);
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
                                      const AgentsConfig& agents) {
  std::vector<std::string> linked;
  if (!skillCompatibleWithAny(m, agents)) return linked;
  const auto docs = manifestDocFiles(m);
  const std::string root = pathClean(skillDir);
  for (const Agent& a : agents.agents) {
    if (!skillCompatibleWith(m, a.id) || !detectAgent(a)) continue;
    const std::string agentDir = pathJoin({expandHome(a.skills_dir), name});
    std::error_code ec;
    fs::remove_all(agentDir, ec);
    if (!mkdirAll(agentDir, 0755)) continue;
    bool all = true;
    for (const std::string& doc : docs) {
      std::string src = pathJoin({root, doc});
      std::string dst = pathJoin({agentDir, doc});
      // A document path that climbs out of either folder is passed over.
      if (src.rfind(root + "/", 0) != 0 || dst.rfind(pathClean(agentDir) + "/", 0) != 0) continue;
      if (!fs::exists(fs::symlink_status(src, ec))) continue;
      (void)mkdirAll(pathDir(dst), 0755);
      fs::remove(dst, ec);
      if (::symlink(src.c_str(), dst.c_str()) != 0) {
        all = false;
        break;
      }
    }
    const std::string refs = pathJoin({root, "references"});
    if (isDirectory(refs)) {
      const std::string link = pathJoin({agentDir, "references"});
      fs::remove_all(link, ec);
      (void)!::symlink(refs.c_str(), link.c_str());
    }
    if (all) linked.push_back(a.id);
  }
  return linked;
}

void removeFromAgents(const std::string& name, const AgentsConfig& agents) {
  if (!isSinglePathElement(name)) return;
  for (const Agent& a : agents.agents) {
    std::error_code ec;
    fs::remove_all(pathJoin({expandHome(a.skills_dir), name}), ec);
  }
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
    if (!isSinglePathElement(s.name)) {
      out.errors.push_back(s.name + ": unsafe manifest: name " + s.name);
      continue;
    }
    std::string dir = installedSkillDir(s);
    auto m = readSkillManifestAt(dir);
    if (!m) {
      out.errors.push_back(s.name + ": read manifest: " + m.error().message);
      continue;
    }
    auto linked = syncToAgents(s.name, dir, *m, *agents);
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
  std::vector<std::string> doomed;
  forEachDirEntry(localBinDir(), [&](const fs::directory_entry& e) {
    std::string target = readLinkTarget(e.path().string());
    if (target.empty()) return;
    std::string clean = pathClean(target);
    if (clean == root || clean.rfind(root + "/", 0) == 0) doomed.push_back(e.path().string());
  });
  std::error_code ec;
  for (const auto& p : doomed) {
    fs::remove(p, ec);
    fs::remove(p + ".cmd", ec);
  }
}

}  // namespace zanu::skillcmd
