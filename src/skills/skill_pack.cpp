#include "skills/skill_pack.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <zip.h>

#include "base/crypto.h"
#include "base/files.h"
#include "skills/registry_server.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

struct PackEntry {
  std::string name;
  std::string bytes;
  time_t mtime;
  mode_t mode;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> sortedNames(const std::string& dir, Status& st) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    st = fail("open " + dir + ": " + errnoText(errno));
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

// Whether a path relative to the skill folder lies in an excluded folder or is an excluded file.
bool excludedRelPath(const std::string& rel) {
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view part = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return packExcludeFile(part);
    if (packExcludeDir(part)) return true;
    start = slash + 1;
  }
}

Status walkSkill(const std::string& root, const std::string& realRoot, const std::string& dir,
                 const std::string& rel, std::vector<PackEntry>& out) {
  Status st;
  auto names = sortedNames(dir, st);
  if (!st) return st;
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    const std::string relPath = rel.empty() ? n : rel + "/" + n;
    struct stat ls {};
    if (::lstat(path.c_str(), &ls) != 0) return fail("lstat " + path + ": " + errnoText(errno));
    if (S_ISDIR(ls.st_mode)) {
      if (packExcludeDir(n)) continue;
      if (auto s = walkSkill(root, realRoot, path, relPath, out); !s) return s;
      continue;
    }
    if (packExcludeFile(n)) continue;
    if (S_ISLNK(ls.st_mode)) {
      // A link may point anywhere; only what lies inside the skill folder is published, and
      // a link to an excluded item brings nothing (README.md -> .env publishes no secrets).
      std::string target = realPathOf(path);
      if (target.empty() || (target != realRoot && target.rfind(realRoot + "/", 0) != 0)) {
        return fail("symlink points outside the skill folder: " + relPath);
      }
      if (target != realRoot && excludedRelPath(target.substr(realRoot.size() + 1))) continue;
    } else if (!S_ISREG(ls.st_mode)) {
      continue;
    }
    auto bytes = readFile(path);
    if (!bytes) return fail("read " + path + ": " + errnoText(errno ? errno : EIO));
    out.push_back(PackEntry{relPath, std::move(*bytes), ls.st_mtime, static_cast<mode_t>(ls.st_mode & 07777)});
  }
  return {};
}

std::string zipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

Result<std::vector<PackEntry>> walkPackEntries(const std::string& skillDir) {
  std::vector<PackEntry> entries;
  std::string realRoot = realPathOf(skillDir);
  if (realRoot.empty()) return fail("lstat " + skillDir + ": " + errnoText(errno));
  if (auto st = walkSkill(skillDir, realRoot, skillDir, "", entries); !st) return std::unexpected(st.error());
  return entries;
}

Result<std::string> packEntries(const std::vector<PackEntry>& entries, const std::string& name) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!src) return fail("zip: " + zipErrorText(&zerr));
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_source_free(src);
    return fail("zip: " + zipErrorText(&zerr));
  }
  Status added;
  for (const PackEntry& e : entries) {
    zip_source_t* fsrc = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t idx = fsrc ? zip_file_add(za, (name + "/" + e.name).c_str(), fsrc, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (fsrc) zip_source_free(fsrc);
      added = fail(std::string("zip: ") + zip_strerror(za));
      break;
    }
    zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, idx, e.mtime, 0);
    zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                     (static_cast<zip_uint32_t>(S_IFREG | e.mode)) << 16);
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    return fail("zip: " + why);
  }
  std::string bytes;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (size > 0) {
      bytes.resize(static_cast<size_t>(size));
      zip_source_read(src, bytes.data(), static_cast<zip_uint64_t>(size));
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  if (!added) return std::unexpected(added.error());
  return bytes;
}

// The documents among the walked entries: a document is served only when the walk packs it,
// so a path outside the folder, behind a link out or in an excluded place yields nothing.
SkillDocs docsFromEntries(const std::vector<PackEntry>& entries, const Manifest& m) {
  struct Doc {
    const char* key;
    const char* def;
    std::string over;
  };
  ManifestFiles f = m.files.value_or(ManifestFiles{});
  Doc docs[] = {{"skill_md", "SKILL.md", f.skill_md},
                {"help_md", "references/help.md", f.help_md},
                {"tools_md", "references/tools.md", f.tools_md},
                {"readme", "README.md", f.readme}};
  SkillDocs out;
  for (const Doc& d : docs) {
    std::string rel = pathClean(d.over.empty() ? d.def : d.over);
    for (const PackEntry& e : entries) {
      if (e.name == rel) {
        out[d.key] = e.bytes;
        break;
      }
    }
  }
  return out;
}

}  // namespace

bool packExcludeDir(std::string_view base) {
  return base == "node_modules" || base == ".cache" || base == ".git" || base == "test" || base == "tests";
}

bool packExcludeFile(std::string_view base) {
  return base == ".DS_Store" || base.rfind(".env", 0) == 0 || endsWith(base, ".zip") || endsWith(base, ".log");
}

Result<std::string> packSkill(const std::string& skillDir, const std::string& name) {
  auto entries = walkPackEntries(skillDir);
  if (!entries) return std::unexpected(entries.error());
  return packEntries(*entries, name);
}

SkillDocs collectSkillFiles(const std::string& skillDir, const Manifest& m) {
  auto entries = walkPackEntries(skillDir);
  if (!entries) return {};
  return docsFromEntries(*entries, m);
}

Result<Manifest> publishToStore(const RegStore& store, const std::string& skillDir) {
  auto text = readFile(pathJoin({skillDir, "manifest.json"}));
  if (!text) return fail("read manifest.json: open " + pathJoin({skillDir, "manifest.json"}) + ": " + errnoText(errno));
  auto parsed = parseManifest(*text);
  if (!parsed) return fail("parse manifest: " + parsed.error().message);
  Manifest m = std::move(*parsed);
  if (std::string why = validateRegManifest(m); !why.empty()) return fail("invalid manifest: " + why, ErrorKind::BadRequest);
  // One walk gives both the package and the documents, so they hold the same files.
  auto entries = walkPackEntries(skillDir);
  if (!entries) return fail("pack: " + entries.error().message, ErrorKind::BadRequest);
  auto zip = packEntries(*entries, m.name);
  if (!zip) return fail("pack: " + zip.error().message, ErrorKind::BadRequest);
  ManifestPublish p;
  p.published_at = nowRFC3339();
  p.sha256 = sha256Hex(*zip);
  p.size = static_cast<int64_t>(zip->size());
  p.source.type = "local";
  m.publish = p;
  SkillDocs docs = docsFromEntries(*entries, m);
  if (auto st = store.writeSkill(m, *zip, docs); !st) return fail("write: " + st.error().message);
  return m;
}

Result<Handler> NewRegistryHandlerWithPrefix(const std::string& dataDir, const std::string& readToken,
                                             const std::string& adminToken, const std::string& publicURL,
                                             const std::string& prefix) {
  RegStore store(dataDir);
  if (auto st = mkdirAll(store.skillsRoot(), 0755); !st) return std::unexpected(st.error());
  auto s = newRegServer(store, readToken, adminToken, publicURL);
  s->pathPrefix = prefix;
  while (!s->pathPrefix.empty() && s->pathPrefix.back() == '/') s->pathPrefix.pop_back();
  return regHandler(s);
}

std::vector<NameVersion> LocalRegistrySkills(const std::string& dataDir) {
  RegStore store(dataDir);
  std::vector<NameVersion> out;
  for (const auto& name : store.catalog()) {
    std::string v = store.latest(name);
    if (!v.empty()) out.push_back({name, v});
  }
  return out;
}

Result<NameVersion> PublishToDir(const std::string& dataDir, const std::string& skillDir) {
  std::error_code ec;
  fs::path abs = fs::absolute(skillDir, ec);
  if (ec) return fail(ec.message());
  auto m = publishToStore(RegStore(dataDir), abs.string());
  if (!m) return std::unexpected(m.error());
  return NameVersion{m->name, m->version};
}

std::vector<NameVersion> ListPrivateSkills() {
  std::vector<NameVersion> out;
  Status st;
  for (const std::string& n : sortedNames(PrivateSkillsDir(), st)) {
    std::string dir = pathJoin({PrivateSkillsDir(), n});
    if (!isDirectory(dir)) continue;
    auto text = readFile(pathJoin({dir, "manifest.json"}));
    if (!text) continue;
    auto m = parseManifest(*text);
    if (!m || m->name.empty()) continue;
    out.push_back({m->name, m->version});
  }
  return out;
}

Status UnpublishFromDir(const std::string& dataDir, const std::string& name) {
  RegStore store(dataDir);
  if (!isSinglePathElement(name) || !isDirectory(store.nameDir(name))) {
    return fail(name + " not published", ErrorKind::BadRequest);
  }
  std::error_code ec;
  fs::remove_all(store.nameDir(name), ec);
  if (ec) return fail(ec.message());
  return {};
}

std::string defaultRegistryDir() { return pathJoin({zanu::homeDir(), "zanu-registry-data"}); }

}  // namespace zanu::skillcmd
