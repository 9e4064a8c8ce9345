#include "skills/skill_cmd.h"

#include <filesystem>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/dir_walk.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "skills/cmd_words.h"
#include "skills/registry_cmd.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

Writer stdoutWriter(bool quiet) {
  if (quiet) return {};
  return [](std::string_view s) { printOut(s); };
}

std::string catalogTable(const std::vector<ResolvedSkill>& list) {
  auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e) {
    return padRight(a, 22) + " " + padRight(b, 8) + " " + padRight(c, 12) + " " + padRight(d, 10) + " " + e + "\n";
  };
  std::string out = row("NAME", "VERSION", "CATEGORY", "SOURCE", "DESCRIPTION") + std::string(90, '-') + "\n";
  for (const auto& r : list) {
    std::string desc = r.Summary.description;
    if (desc.size() > 48) desc = desc.substr(0, 45) + "...";
    out += row(visibleText(r.Summary.name), visibleText(r.Summary.version), visibleText(r.Summary.category),
               visibleText(r.Source), visibleText(desc));
  }
  return out;
}

Json resolvedJSON(const std::vector<ResolvedSkill>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(Json{{"Summary", skillSummaryToJSON(r.Summary)}, {"Source", r.Source}});
  return list.empty() ? Json(nullptr) : a;
}

Status cmdList(const std::vector<std::string>& args) {
  auto list = mergedCatalog(flagValue(args, "--query"), flagValue(args, "--category"), flagValue(args, "--agent"));
  if (!list) return std::unexpected(list.error());
  if (jsonMode(args)) {
    emitJSON(Json{{"data", resolvedJSON(*list)}});
    return {};
  }
  if (list->empty()) {
    printOut("(no skills found)\n");
    return {};
  }
  printOut(catalogTable(*list) + "\n" + std::to_string(list->size()) + " skill(s).\n");
  return {};
}

Status cmdSearch(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill search <query>");
  std::string q = joinStrings(w.positional, " ");
  auto list = mergedCatalog(q, "", "");
  if (!list) return std::unexpected(list.error());
  if (jsonMode(args)) {
    emitJSON(Json{{"data", resolvedJSON(*list)}});
    return {};
  }
  if (list->empty()) {
    printOut("(no skills match " + quoteQ(q) + ")\n");
    return {};
  }
  printOut(catalogTable(*list) + "\n" + std::to_string(list->size()) + " skill(s) match " + quoteQ(q) + ".\n");
  return {};
}

struct Resolved {
  Registry reg;
  SkillDetail detail;
  std::string name;
};

Result<Resolved> resolveRef(const std::string& ref) {
  auto [source, rest] = splitSourceSkill(ref);
  auto [name, version] = parseNameVersion(rest);
  auto reg = registryForSkill(name, source);
  if (!reg) return std::unexpected(reg.error());
  auto d = version.empty() ? reg->GetDetail(name) : reg->GetVersion(name, version);
  if (!d) return std::unexpected(d.error());
  return Resolved{*reg, std::move(*d), name};
}

Status cmdInfo(const std::vector<std::string>& args) {
  if (args.empty()) return fail("usage: zanu-code skill info <name>[@<version>]");
  Words w = positional(args);
  if (w.positional.empty()) return fail("missing <name>");
  auto r = resolveRef(w.positional[0]);
  if (!r) return std::unexpected(r.error());
  if (jsonMode(args)) {
    emitJSON(Json{{"data", skillDetailToJSON(r->detail)}});
    return {};
  }
  // Every value is the registry's text: shown with its control characters made visible.
  const Manifest& m = r->detail.manifest;
  auto v = [](const std::string& t) { return visibleText(t); };
  std::string out;
  out += "Name:        " + v(m.name) + "\n";
  out += "Version:     " + v(m.version) + "\n";
  out += "Title:       " + v(m.title) + "\n";
  out += "Description: " + v(m.description) + "\n";
  out += "Category:    " + v(m.category) + "\n";
  if (!m.tags.empty()) out += "Tags:        " + v(joinStrings(m.tags, ", ")) + "\n";
  out += "Author:      " + v(m.author) + "\n";
  out += "License:     " + v(m.license) + "\n";
  out += "Runtime:     node " + v(m.runtime.node) + "\n";
  if (m.publish) {
    out += "Published:   " + v(m.publish->published_at) + "\n";
    out += "Size:        " + std::to_string(m.publish->size) + " bytes\n";
    out += "Source:      " + v(m.publish->source.repository) + " @ " + v(m.publish->source.tag) + " (" +
           v(m.publish->source.type) + ")\n";
  }
  if (!m.permissions.empty()) out += "Permissions: " + v(joinStrings(m.permissions, ", ")) + "\n";
  printOut(out);
  return {};
}

Status cmdInstall(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill install <name>[@<version>]");
  bool json = jsonMode(args);
  auto r = resolveRef(w.positional[0]);
  if (!r) return std::unexpected(r.error());
  InstallIO io;
  io.commandStyle = true;
  io.progress = stdoutWriter(json);
  if (!json) io.warn = [](std::string_view s) { printErr(s); };
  auto res = installResolved(r->reg, std::move(r->detail.manifest), r->name, io);
  if (!res) return std::unexpected(res.error());
  if (json) {
    Json doc = Json::object();
    doc["agents_synced"] = res->AgentsSynced.empty() ? Json(nullptr) : Json(res->AgentsSynced);
    doc["name"] = res->Name;
    doc["path"] = res->Path;
    doc["sha256"] = res->SHA256;
    doc["version"] = res->Version;
    emitJSON(doc);
  }
  return {};
}

Status cmdUpdate(const std::vector<std::string>& args, bool& anyFailed) {
  bool all = hasWord(args, "--all");
  Words w = positional(args);
  if (!all && w.positional.empty()) return fail("usage: zanu-code skill update <name> | --all");
  bool json = jsonMode(args);
  auto cfg = loadInstalled();
  if (!cfg) return std::unexpected(cfg.error());
  std::vector<std::string> names;
  if (all) {
    for (const auto& s : cfg->skills) names.push_back(s.name);
  } else {
    names = w.positional;
  }
  Json results = Json::array();
  std::string text;
  for (const std::string& name : names) {
    Json r = Json::object();
    r["name"] = name;
    r["from"] = "";
    r["to"] = "";
    r["updated"] = false;
    std::string error;
    const InstalledSkill* e = findInstalled(*cfg, name);
    if (!e) {
      error = "not installed";
    } else if (e->source.type == "local") {
      r["from"] = e->version;
      error = "local source \u2014 use 'skill dev' to refresh";
    } else {
      r["from"] = e->version;
      Writer progress;
      if (!json) progress = [](std::string_view s) {
        // The "already at" line belongs to the summary below.
        if (s.find("already at") == std::string_view::npos) printOut(s);
      };
      auto u = UpdateSkill(name, progress);
      if (!u) {
        error = u.error().message;
      } else {
        r["to"] = u->To;
        r["updated"] = u->Updated;
      }
    }
    if (!error.empty()) {
      r["error"] = error;
      anyFailed = true;
      text += "  \u2717 " + visibleText(name) + ": " + visibleText(error) + "\n";
    } else if (r["updated"].get<bool>()) {
      text += "  \u2713 " + visibleText(name) + ": " + visibleText(r["from"].get<std::string>()) + " \u2192 " +
              visibleText(r["to"].get<std::string>()) + "\n";
    } else {
      text += "  \u00b7 " + visibleText(name) + ": already at " + visibleText(r["from"].get<std::string>()) + "\n";
    }
    results.push_back(r);
  }
  if (json) {
    emitJSON(Json{{"results", results}});
  } else {
    printOut(text);
  }
  return {};
}

Status cmdRemove(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill remove <name>");
  bool json = jsonMode(args);
  auto r = RemoveSkill(w.positional[0], stdoutWriter(json));
  if (!r) return std::unexpected(r.error());
  if (json) emitJSON(Json{{"name", r->name}, {"version", r->version}});
  return {};
}

Status cmdInstalled(const std::vector<std::string>& args) {
  auto cfg = loadInstalled();
  if (!cfg) return std::unexpected(cfg.error());
  if (jsonMode(args)) {
    emitJSON(Json{{"data", installedConfigToJSON(*cfg)}});
    return {};
  }
  if (cfg->skills.empty()) {
    printOut("(no skills installed)\n");
    return {};
  }
  auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return padRight(a, 22) + " " + padRight(b, 10) + " " + padRight(c, 10) + " " + d + "\n";
  };
  std::string out = row("NAME", "VERSION", "SOURCE", "INSTALLED") + std::string(70, '-') + "\n";
  for (const auto& s : cfg->skills) {
    std::string when = s.installed_at;
    if (auto t = parseRFC3339(s.installed_at)) when = formatRFC3339(*t);
    out += row(visibleText(s.name), visibleText(s.version), visibleText(s.source.type), visibleText(when));
  }
  printOut(out);
  return {};
}

// Copies a folder through the same walk as packing (the secret list, regular files only, links
// inside the folder taken as their files, a link out failing the copy), leaving out only
// node_modules, .git and .DS_Store.
Status copyTree(const std::string& from, const std::string& to) {
  // own-place: a staging folder made under a fresh random name in the skills root, beside the skill folders
  if (auto st = mkdirAll(to, 0755); !st) return st;
  auto devSkip = [](std::string_view n) { return n == "node_modules" || n == ".git" || n == ".DS_Store"; };
  return walkSkillFolder(from, FolderRules{devSkip, devSkip}, nullptr, [&](const WalkedItem& item) -> Status {
    const std::string dst = pathJoin({to, item.rel});
    // own-place: as above; nothing but this copy writes in the staging folder
    if (item.isDir) return mkdirAll(dst, 0755);
    // own-place: as above; nothing but this copy writes in the staging folder
    if (auto w = writeFileDirect(dst, item.bytes, item.fileMode & 0777, false); !w) return w;
    ::chmod(dst.c_str(), item.fileMode & 0777);
    return {};
  });
}

Status cmdDev(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill dev <path-to-skill-dir>");
  bool json = jsonMode(args);
  std::error_code ec;
  std::string src = pathClean(fs::absolute(w.positional[0], ec).string());
  if (ec) return fail(ec.message());
  if (auto st = checkSharableFolder(src); !st) return st;
  auto text = readFileBeneath(src, "manifest.json");
  if (!text) return fail("read manifest.json: open " + pathJoin({src, "manifest.json"}) + ": " + text.error().message);
  auto m = parseManifest(*text);
  if (!m) return fail("parse manifest: " + m.error().message);
  if (m->name.empty() || m->entry.empty()) return fail("manifest missing name or entry");
  if (auto st = checkManifestSafe(*m, ""); !st) return st;
  const std::string target = skillDir(m->name);
  std::string realSrc = fs::weakly_canonical(src, ec).string();
  std::string realTarget = fs::weakly_canonical(target, ec).string();
  if (realSrc == realTarget || realSrc.rfind(realTarget + "/", 0) == 0) {
    return fail("dev: " + src + " lies inside the install folder " + target + "; copy it elsewhere first");
  }
  std::vector<std::string> synced;
  Status done = withSkillLock(m->name, [&]() -> Status {
    // Copied beside the old install, which is replaced only once the copy is whole.
    // own-place: the skills root, which holds skill folders and no agent program's link
    if (auto st = mkdirAll(pathDir(target), 0755); !st) return st;
    const std::string staging = uniqueSibling(target, "staging");
    auto dropStaging = [&] { fs::remove_all(staging, ec); };
    if (auto st = copyTree(src, staging); !st) {
      dropStaging();
      return fail("copy: " + st.error().message);
    }
    // The manifest that drives the links is the copied one: it must pass the same checks.
    auto copied = readSkillManifestAt(staging);
    if (!copied) {
      dropStaging();
      return fail("copy: " + copied.error().message);
    }
    if (auto st = checkManifestSafe(*copied, m->name); !st || copied->entry != m->entry) {
      dropStaging();
      return st ? fail("copy: manifest.json changed while it was copied") : st;
    }
    *m = std::move(*copied);
    if (StagedSwap swap = swapInStaged(staging, target); swap.failed != StagedSwap::Done) {
      dropStaging();
      return fail("rename " + (swap.failed == StagedSwap::MoveOld ? target : staging) + ": " + errnoText(swap.err));
    }
    if (!json) printOut("\u2192 dev install " + m->name + "@" + m->version + " from " + src + "\n");
    (void)chmodExec(pathJoin({target, m->entry}));
    if (m->npm_dependencies && !isDirectory(pathJoin({target, "node_modules"}))) {
      if (!json) printOut("  npm ci ...\n");
      if (lookPath("npm").empty()) return fail("npm not found");
      if (auto st = runNpmCI(target); !st) return fail("npm ci: " + st.error().message);
    }
    auto links = ensureBinSymlinksForSkill(target, &*m);
    if (!json) {
      for (const auto& e : links.errors) printErr("  warn: symlink failed: " + e + "\n");
    }
    auto agents = loadAgentsConfig();
    if (!agents) return std::unexpected(agents.error());
    std::vector<std::string> blocked;
    synced = syncToAgents(m->name, target, *m, *agents, &blocked);
    if (!json) {
      for (const auto& b : blocked) printErr("  warn: " + b + "\n");
    }
    InstalledSkill entry;
    entry.name = m->name;
    entry.version = m->version;
    entry.installed_at = nowInstalledAt();
    entry.source = {"local", "", "", "", src};
    entry.agents_synced = synced;
    return updateInstalled([&](InstalledConfig& cfg) -> Status {
      upsertInstalled(cfg, entry);
      return {};
    });
  });
  if (!done) return done;
  if (json) {
    Json doc = Json::object();
    doc["agents_synced"] = synced.empty() ? Json(nullptr) : Json(synced);
    doc["name"] = m->name;
    doc["path"] = target;
    doc["source"] = src;
    doc["version"] = m->version;
    emitJSON(doc);
    return {};
  }
  printOut("\u2713 dev installed " + m->name + "@" + m->version + " \u2192 " + target + "\n");
  printOut("  source: " + src + "\n");
  if (!synced.empty()) printOut("  synced to: " + joinStrings(synced, ", ") + "\n");
  return {};
}

Status cmdEject(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill eject <name>");
  bool json = jsonMode(args);
  auto r = PublicEject(w.positional[0], stdoutWriter(json));
  if (!r) return std::unexpected(r.error());
  if (json) emitJSON(Json{{"name", r->name}, {"source", installedSourceToJSON(r->source)}, {"version", r->version}});
  return {};
}

}  // namespace

std::string usageText() {
  return "zanu-code skill \u2014 manage zanu skills\n"
         "\n"
         "Usage:\n"
         "  zanu-code skill list [--query <q>] [--category <c>] [--agent <id>] [--json]\n"
         "  zanu-code skill search <query> [--json]\n"
         "  zanu-code skill info <name>[@<version>] [--json]\n"
         "  zanu-code skill install <name>[@<version>] [--json]\n"
         "  zanu-code skill update <name> [--json]\n"
         "  zanu-code skill update --all [--json]\n"
         "  zanu-code skill remove <name> [--json]\n"
         "  zanu-code skill installed [--json]\n"
         "  zanu-code skill dev <path> [--json]\n"
         "  zanu-code skill eject <name> [--json]\n"
         "  zanu-code skill registry <serve|publish|add|remove|sources> ...\n"
         "  zanu-code skill --help\n"
         "\n"
         "Environment:\n"
         "  ZANU_SKILLS_REGISTRY        Override registry base URL \u2014 single source, ignores\n" +
         std::string(30, ' ') + "registries.json (default: " + defaultRegistryURL() + ")\n" +
         "  ZANU_SKILLS_REGISTRY_TOKEN  Bearer token for the ZANU_SKILLS_REGISTRY override\n"
         "  ZANU_SKILLS_ROOT            Override skills root dir (default: ~/zanu-ai/skills)\n"
         "\n"
         "Private registries: a client can query multiple registries (the public one plus\n"
         "per-team private ones). Manage them with \"skill registry add/remove/sources\"\n"
         "(stored in ~/zanu-ai/registries.json). Host your own with \"skill registry serve\".\n"
         "\n"
         "Spec:   docs/skills-v2-design.md\n";
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    printOut(usageText());
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    printOut(usageText());
    return 0;
  }
  if (word == "registry") return RunRegistry(rest);
  Status st;
  bool anyFailed = false;
  if (word == "list" || word == "ls") st = cmdList(rest);
  else if (word == "search") st = cmdSearch(rest);
  else if (word == "info" || word == "show") st = cmdInfo(rest);
  else if (word == "install" || word == "add") st = cmdInstall(rest);
  else if (word == "update" || word == "upgrade") st = cmdUpdate(rest, anyFailed);
  else if (word == "remove" || word == "rm" || word == "uninstall") st = cmdRemove(rest);
  else if (word == "installed") st = cmdInstalled(rest);
  else if (word == "dev") st = cmdDev(rest);
  else if (word == "eject") st = cmdEject(rest);
  else {
    printErr("unknown subcommand: " + visibleText(word) + "\n\n" + usageText());
    return 2;
  }
  if (!st) {
    printErr("skill: " + visibleText(st.error().message) + "\n");
    return 1;
  }
  // An update whose results carry an error ends with status 1 (its lines are printed).
  return anyFailed ? 1 : 0;
}

}  // namespace zanu::skillcmd
