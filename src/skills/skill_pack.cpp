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

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "core/request_file.h"
#include "core/secret_paths.h"
#include "platform/confined_fs.h"
#include "skills/registry_server.h"
#include "skills/skill_installer.h"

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

// The names of an open folder in byte order, without "." and ".."; closes it.
std::vector<std::string> readSortedNames(DIR* d) {
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sortedNames(const std::string& dir, Status& st) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    st = fail("open " + dir + ": " + errnoText(errno));
    return {};
  }
  return readSortedNames(d);
}

std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

// Whether a path relative to the skill folder lies in an excluded folder or is an excluded file.
bool excludedRelPath(const std::string& rel, const FolderRules& rules) {
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view part = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return rules.excludeFile(part);
    if (rules.excludeDir(part)) return true;
    start = slash + 1;
  }
}

// The names of one folder of the walk, opened below the root without following a link.
Result<std::vector<std::string>> listBeneath(int rootFd, const std::string& rel, const std::string& shown) {
  auto fd = openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail("open " + shown + ": " + errnoText(fd.error()));
  DIR* d = ::fdopendir(fd->get());
  if (!d) return fail("open " + shown + ": " + errnoText(errno));
  fd->release();
  return readSortedNames(d);
}

// Reads a regular file below the root through the request file reader: opened without waiting
// (a named pipe or a device never holds the walk up), no secret by place or inode (a hard link
// to one is passed over like the secret itself), and at most budget bytes; anything that is
// not a regular file is passed over (nullopt).
struct ReadFile {
  std::string bytes;
  mode_t mode;  // the file's own permission bits
};
Result<std::optional<ReadFile>> readRegularBeneath(int rootFd, const std::string& rel, const std::string& shown,
                                                   const SecretPaths& secrets, uint64_t budget) {
  auto fd = openBeneath(rootFd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    if (fd.error() == ENXIO) return std::optional<ReadFile>();  // a socket, or a pipe's far end
    return fail("read " + shown + ": " + errnoText(fd.error()));
  }
  struct stat dir {};
  if (::fstat(fd->get(), &dir) == 0 && S_ISDIR(dir.st_mode)) return fail("read " + shown + ": " + errnoText(EISDIR));
  auto st = checkRequestFile(fd->get(), shown, FileReadRules{}, secrets);
  if (!st) {
    if (st.error().kind == FileRefusal::Kind::NotRegular || st.error().kind == FileRefusal::Kind::Secret) {
      return std::optional<ReadFile>();
    }
    return fail("read " + shown + ": " + st.error().refusalText());
  }
  auto tooLarge = [&] {
    return fail(shown + ": the folder is larger than the package limit of " + std::to_string(packageByteLimit()) +
                    " bytes",
                ErrorKind::BadRequest);
  };
  if (static_cast<uint64_t>(st->st_size) > budget) return tooLarge();
  auto bytes = readOpenedFile(fd->get(), budget);
  if (!bytes && bytes.error().kind == FileRefusal::Kind::TooLarge) return tooLarge();
  if (!bytes) return fail("read " + shown + ": " + bytes.error().refusalText());
  return std::optional<ReadFile>(ReadFile{std::move(*bytes), static_cast<mode_t>(st->st_mode & 07777)});
}

struct Walk {
  int rootFd;
  std::string dir, realRoot;
  const FolderRules& rules;
  SecretPaths secrets;
  std::set<std::string> secretRel;  // files the manifest marks as holding secrets
  const std::function<Status(const WalkedItem&)>& visit;
  uint64_t budget = packageByteLimit();  // bytes the walk may still read

  // A file that is never read for a package: the secret list's, a credential store by its name,
  // or one the manifest marks.
  bool secretFile(const std::string& rel) const {
    return isCredentialFileName(pathBase(rel)) || secretRel.count(rel) > 0 ||
           secrets.covers(realRoot + "/" + rel);
  }
};

Status walkFolder(Walk& w, const std::string& rel) {
  auto names = listBeneath(w.rootFd, rel.empty() ? "." : rel, rel.empty() ? w.dir : w.dir + "/" + rel);
  if (!names) return std::unexpected(names.error());
  for (const std::string& n : *names) {
    const std::string relPath = rel.empty() ? n : rel + "/" + n;
    const std::string path = w.dir + "/" + relPath;
    struct stat ls {};
    if (::fstatat(w.rootFd, relPath.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("lstat " + path + ": " + errnoText(errno));
    }
    if (S_ISDIR(ls.st_mode)) {
      if (w.rules.excludeDir(n)) continue;
      const mode_t mode = static_cast<mode_t>(ls.st_mode & 07777);
      if (auto st = w.visit(WalkedItem{relPath, true, {}, ls.st_mtime, mode, mode}); !st) {
        return st;
      }
      if (auto st = walkFolder(w, relPath); !st) return st;
      continue;
    }
    if (w.rules.excludeFile(n) || w.secretFile(relPath)) continue;
    std::string readRel = relPath;
    if (S_ISLNK(ls.st_mode)) {
      // A link may point anywhere; only what lies inside the skill folder is taken, and a link
      // to an excluded or secret item brings nothing (README.md -> .env publishes no secrets).
      std::string target = realPathOf(path);
      if (target.empty() || (target != w.realRoot && target.rfind(w.realRoot + "/", 0) != 0)) {
        return fail("symlink points outside the skill folder: " + relPath);
      }
      if (target == w.realRoot) return fail("read " + path + ": " + errnoText(EISDIR));
      readRel = target.substr(w.realRoot.size() + 1);
      if (excludedRelPath(readRel, w.rules) || w.secretFile(readRel)) continue;
    } else if (!S_ISREG(ls.st_mode)) {
      continue;  // pipes, sockets and devices are never part of a skill
    }
    auto bytes = readRegularBeneath(w.rootFd, readRel, path, w.secrets, w.budget);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    w.budget -= (*bytes)->bytes.size();
    WalkedItem item{relPath, false, std::move((*bytes)->bytes), ls.st_mtime, static_cast<mode_t>(ls.st_mode & 07777),
                    (*bytes)->mode};
    if (auto st = w.visit(item); !st) return st;
  }
  return {};
}

// The files a manifest marks as holding secrets: its configuration file when it names secret
// fields, and every secret field that names a file of the folder.
std::set<std::string> manifestSecretFiles(const Manifest* m) {
  std::set<std::string> out;
  if (!m || !m->config) return out;
  auto add = [&](const std::string& p) {
    if (p.empty() || pathIsAbs(p) || p[0] == '~') return;
    std::string clean = pathClean(p);
    if (clean != "." && clean != ".." && clean.rfind("../", 0) != 0) out.insert(clean);
  };
  if (!m->config->secret_fields.empty()) add(m->config->path);
  for (const auto& f : m->config->secret_fields) add(f);
  return out;
}

PackEntry entryOf(WalkedItem&& item) {
  return PackEntry{std::move(item.rel), std::move(item.bytes), item.mtime, item.mode};
}

std::string zipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

Result<std::vector<PackEntry>> walkPackEntries(const std::string& skillDir, const Manifest* m) {
  std::vector<PackEntry> entries;
  auto st = walkSkillFolder(skillDir, packRules(), m, [&](const WalkedItem& item) -> Status {
    if (!item.isDir) entries.push_back(entryOf(WalkedItem(item)));
    return {};
  });
  if (!st) return std::unexpected(st.error());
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

FolderRules packRules() { return FolderRules{packExcludeDir, packExcludeFile}; }

Status checkSharableFolder(const std::string& dir) {
  const SecretPaths secrets = SecretPaths::current();
  std::vector<std::string> forms{pathClean(dir)};
  if (std::string real = realPathOf(dir); !real.empty() && real != forms[0]) forms.push_back(real);
  for (const std::string& p : forms) {
    if (std::string hit = secrets.coveredBy(p); !hit.empty()) {
      return fail("refused: " + dir + " lies inside a place that holds secrets (" + hit + ")", ErrorKind::BadRequest);
    }
    if (std::string hit = secrets.heldBy(p); !hit.empty()) {
      return fail("refused: " + dir + " holds a place that holds secrets (" + hit + ")", ErrorKind::BadRequest);
    }
  }
  return {};
}

Status walkSkillFolder(const std::string& dir, const FolderRules& rules, const Manifest* m,
                       const std::function<Status(const WalkedItem&)>& visit) {
  if (auto st = checkSharableFolder(dir); !st) return st;
  const std::string realRoot = realPathOf(dir);
  if (realRoot.empty()) return fail("lstat " + dir + ": " + errnoText(errno));
  // The skill folder its caller named, checked against the secret list just above; everything
  // below it is opened with openBeneath, never through a link out.
  // own-place: the folder a publish, pack or skill dev names, a folder only (contents confined)
  UniqueFd root(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail("open " + dir + ": " + errnoText(errno));
  Walk w{root.get(), pathClean(dir), realRoot, rules, SecretPaths::current(), manifestSecretFiles(m), visit};
  return walkFolder(w, "");
}

Result<std::string> readFileBeneath(const std::string& dir, const std::string& rel) {
  // The file below it is opened confined to it (openBeneath, not a link itself), without
  // waiting, and checked as a request file.
  // own-place: the folder a publish, pack or skill dev names, a folder only (contents confined)
  UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errnoText(errno));
  auto fd = openBeneath(root.get(), rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return fail(errnoText(fd.error() == ENXIO ? ENOENT : fd.error()));
  const std::string shown = pathJoin({dir, rel});
  auto st = checkRequestFile(fd->get(), shown, FileReadRules{});
  if (!st) return fail(st.error().refusalText());
  auto text = readOpenedFile(fd->get(), kRequestFileMaxBytes);
  if (!text) return fail(text.error().refusalText());
  return std::move(*text);
}

std::optional<std::string> readRegularFile(const std::string& path) {
  auto text = readRequestFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool packExcludeDir(std::string_view base) {
  return base == "node_modules" || base == ".cache" || base == ".git" || base == "test" || base == "tests";
}

bool packExcludeFile(std::string_view base) {
  return base == ".DS_Store" || base.rfind(".env", 0) == 0 || endsWith(base, ".zip") || endsWith(base, ".log");
}

Result<std::string> packSkill(const std::string& skillDir, const std::string& name) {
  // The folder's own manifest, when it reads, names the files that hold its secrets.
  std::optional<Manifest> m;
  if (auto text = readFileBeneath(skillDir, "manifest.json")) {
    if (auto parsed = parseManifest(*text)) m = std::move(*parsed);
  }
  auto entries = walkPackEntries(skillDir, m ? &*m : nullptr);
  if (!entries) return std::unexpected(entries.error());
  return packEntries(*entries, name);
}

SkillDocs collectSkillFiles(const std::string& skillDir, const Manifest& m) {
  auto entries = walkPackEntries(skillDir, &m);
  if (!entries) return {};
  return docsFromEntries(*entries, m);
}

Result<Manifest> publishToStore(const RegStore& store, const std::string& skillDir) {
  if (auto st = checkSharableFolder(skillDir); !st) return std::unexpected(st.error());
  auto text = readFileBeneath(skillDir, "manifest.json");
  if (!text) return fail("read manifest.json: open " + pathJoin({skillDir, "manifest.json"}) + ": " + text.error().message);
  auto parsed = parseManifest(*text);
  if (!parsed) return fail("parse manifest: " + parsed.error().message);
  Manifest m = std::move(*parsed);
  if (std::string why = validateRegManifest(m); !why.empty()) return fail("invalid manifest: " + why, ErrorKind::BadRequest);
  // One walk gives both the package and the documents, so they hold the same files.
  auto entries = walkPackEntries(skillDir, &m);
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
  if (auto st = store.makeSkillsRoot(); !st) return std::unexpected(st.error());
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
    // Read without following a link: agent programs write in the skill folders through theirs.
    auto text = readSkillFile(pathJoin({dir, "manifest.json"}), kSkillManifestMaxBytes);
    if (!text) continue;
    auto m = parseManifest(*text);
    if (!m || m->name.empty()) continue;
    out.push_back({m->name, m->version});
  }
  return out;
}

Status UnpublishFromDir(const std::string& dataDir, const std::string& name) {
  // The whole skill folder goes, below the data folder and without following a link: a link in
  // the store is removed as itself, never what it points to.
  auto removed = RegStore(dataDir).removeSkill(name);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return fail(name + " not published", ErrorKind::BadRequest);
  return {};
}

std::string defaultRegistryDir() { return pathJoin({zanu::homeDir(), "zanu-registry-data"}); }

}  // namespace zanu::skillcmd
