#include "skills/registry_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/foreign_dirs.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

std::optional<int64_t> parseVersionField(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int compareBytes(std::string_view a, std::string_view b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }

// Publish and yank of any version run one at a time within the process.
std::mutex& storeWriteMu() {
  static std::mutex mu;
  return mu;
}

std::string storeRel(const std::string& name, const std::string& version, const char* file) {
  return "skills/" + name + "/" + version + "/" + file;
}

std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? "." : dir, ec);
  return ec ? dir : pathClean(abs.string());
}

// A store file read whole: nullopt when missing, the refusal when something else stands there.
std::expected<std::optional<std::string>, FileRefusal> readStoreFile(const ForeignPath& p, uint64_t maxBytes) {
  auto text = readForeignFile(p, maxBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == FileRefusal::Kind::Missing) return std::optional<std::string>();
  logf("[registry] refused {}: {}", quoteQ(p.full()), text.error().refusalText());
  return std::unexpected(text.error());
}

StoreReadError refusedError(const ForeignPath& p, const FileRefusal& why) {
  return StoreReadError{"read " + p.full() + ": " + why.refusalText(), why};
}

}  // namespace

std::optional<Semver> parseSemver(std::string_view v) {
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Semver out;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  size_t d1 = v.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = v.find('.', d1 + 1);
  if (d2 == std::string_view::npos || v.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto a = parseVersionField(v.substr(0, d1));
  auto b = parseVersionField(v.substr(d1 + 1, d2 - d1 - 1));
  auto c = parseVersionField(v.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  out.major = *a;
  out.minor = *b;
  out.patch = *c;
  return out;
}

bool isValidSemver(std::string_view v) { return parseSemver(v).has_value(); }

int compareSemver(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a), pb = parseSemver(b);
  if (!pa || !pb) return compareBytes(a, b);
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(pa->major, pb->major)) return c;
  if (int c = cmp(pa->minor, pb->minor)) return c;
  if (int c = cmp(pa->patch, pb->patch)) return c;
  if (pa->pre.empty() && pb->pre.empty()) return 0;
  if (pa->pre.empty()) return 1;
  if (pb->pre.empty()) return -1;
  return compareBytes(pa->pre, pb->pre);
}

Json versionEntryToJSON(const VersionEntry& e) {
  Json o = Json::object();
  o["version"] = e.version;
  o["published_at"] = e.published_at;
  o["size"] = e.size;
  if (e.yanked) o["yanked"] = true;
  return o;
}

RegStore::RegStore(std::string dir) : dir_(std::move(dir)), root_(absoluteDir(dir_)) {}

std::string RegStore::skillsRoot() const { return pathJoin({dir_, "skills"}); }
std::string RegStore::nameDir(const std::string& name) const { return pathJoin({skillsRoot(), name}); }
std::string RegStore::verDir(const std::string& name, const std::string& version) const {
  return pathJoin({nameDir(name), version});
}
std::string RegStore::manifestPath(const std::string& n, const std::string& v) const {
  return pathJoin({verDir(n, v), "manifest.json"});
}
std::string RegStore::zipPath(const std::string& n, const std::string& v) const {
  return pathJoin({verDir(n, v), "skill.zip"});
}
std::string RegStore::filesPath(const std::string& n, const std::string& v) const {
  return pathJoin({verDir(n, v), "files.json"});
}

// Only real folders count: a link in the store is no skill and no version.
std::vector<std::string> RegStore::subfolders(const std::string& rel) const {
  std::vector<std::string> out;
  auto entries = listForeignDir(place(rel));
  if (!entries) return out;
  for (const ForeignEntry& e : *entries) {
    if (e.type == ForeignEntry::Type::Dir) out.push_back(e.name);
  }
  return out;
}

Status RegStore::makeSkillsRoot() const { return makeForeignDirs(place("skills")); }

std::vector<std::string> RegStore::catalog() const { return subfolders("skills"); }

std::expected<Manifest, StoreReadError> RegStore::readManifestOnly(const std::string& name,
                                                                   const std::string& version) const {
  const std::string path = manifestPath(name, version);
  if (!isSinglePathElement(name) || !isSinglePathElement(version)) {
    return std::unexpected(StoreReadError{"open " + path + ": no such file or directory", std::nullopt});
  }
  const ForeignPath mp = place(storeRel(name, version, "manifest.json"));
  auto text = readStoreFile(mp, kRegManifestMaxBytes);
  if (!text) return std::unexpected(refusedError(mp, text.error()));
  if (!*text) return std::unexpected(StoreReadError{"open " + path + ": no such file or directory", std::nullopt});
  auto m = parseManifest(**text);
  if (!m) return std::unexpected(StoreReadError{"parse manifest " + name + "@" + version + ": " + m.error().message, std::nullopt});
  return std::move(*m);
}

std::expected<ReadVersion, StoreReadError> RegStore::readManifest(const std::string& name,
                                                                   const std::string& version) const {
  auto m = readManifestOnly(name, version);
  if (!m) return std::unexpected(m.error());
  ReadVersion out;
  out.manifest = std::move(*m);
  const ForeignPath fp = place(storeRel(name, version, "files.json"));
  auto files = readStoreFile(fp, kRegFilesMaxBytes);
  if (!files) return std::unexpected(refusedError(fp, files.error()));
  if (*files) {
    if (auto j = parseJSON(**files); j && j->is_object()) {
      bool ok = true;
      SkillDocs docs;
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it.value().is_string()) {
          ok = false;
          break;
        }
        docs[it.key()] = it.value().get<std::string>();
      }
      if (ok) out.docs = std::move(docs);
    }
  }
  return out;
}

std::expected<RequestFile, FileRefusal> RegStore::openPackage(const std::string& name, const std::string& version) const {
  if (!isSinglePathElement(name) || !isSinglePathElement(version)) {
    return std::unexpected(FileRefusal{FileRefusal::Kind::Missing, ENOENT, {}});
  }
  const ForeignPath p = place(storeRel(name, version, "skill.zip"));
  auto f = openForeignFile(p);
  if (f && static_cast<uint64_t>(f->st.st_size) > kRegPackageMaxBytes) {
    f = std::unexpected(FileRefusal{FileRefusal::Kind::TooLarge, 0, std::to_string(kRegPackageMaxBytes)});
  }
  if (!f && f.error().kind != FileRefusal::Kind::Missing) {
    logf("[registry] refused {}: {}", quoteQ(p.full()), f.error().refusalText());
  }
  return f;
}

Result<bool> RegStore::removeSkill(const std::string& name) const {
  if (!isSinglePathElement(name)) return false;
  const ForeignPath p = place("skills/" + name);
  auto st = statForeign(p);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  if (auto removed = removeForeignTree(p); !removed) return std::unexpected(removed.error());
  return true;
}

std::vector<VersionEntry> RegStore::versions(const std::string& name) const {
  std::vector<VersionEntry> out;
  if (!isSinglePathElement(name)) return out;
  for (const std::string& v : subfolders("skills/" + name)) {
    auto m = readManifestOnly(name, v);
    if (!m) continue;
    VersionEntry e;
    e.version = v;
    if (m->publish) {
      e.published_at = m->publish->published_at;
      e.size = m->publish->size;
    }
    e.yanked = m->yanked;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return compareSemver(a.version, b.version) > 0; });
  return out;
}

std::string RegStore::latest(const std::string& name) const {
  for (const auto& e : versions(name)) {
    if (!e.yanked) return e.version;
  }
  return "";
}

Status RegStore::writeSkill(const Manifest& m, const std::optional<std::string>& zip, const SkillDocs& docs) const {
  if (!isSinglePathElement(m.name)) return fail("invalid skill name: " + quoteQ(m.name), ErrorKind::BadRequest);
  if (!isSinglePathElement(m.version)) return fail("invalid version: " + quoteQ(m.version), ErrorKind::BadRequest);
  std::lock_guard<std::mutex> lock(storeWriteMu());
  // Folders made one by one below the data folder, each file written to a fresh name and
  // renamed in place: a link at a name is replaced, never written through.
  if (auto st = writeForeignFile(place(storeRel(m.name, m.version, "manifest.json")), fileJSON(manifestToJSON(m))); !st) {
    return st;
  }
  if (zip) {
    if (auto st = writeForeignFile(place(storeRel(m.name, m.version, "skill.zip")), *zip); !st) return st;
  }
  if (!docs.empty()) {
    Json o = Json::object();
    for (const auto& [k, v] : docs) o[k] = v;
    if (auto st = writeForeignFile(place(storeRel(m.name, m.version, "files.json")), fileJSON(o)); !st) return st;
  }
  return {};
}

Result<bool> RegStore::yank(const std::string& name, const std::string& version) const {
  auto rv = readManifest(name, version);
  if (!rv) return false;
  rv->manifest.yanked = true;
  if (auto st = writeSkill(rv->manifest, std::nullopt, rv->docs); !st) return std::unexpected(st.error());
  return true;
}

std::map<std::string, std::vector<std::string>> RegStore::categories() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : catalog()) {
    std::string v = latest(name);
    if (v.empty()) continue;
    auto m = readManifestOnly(name, v);
    if (!m) continue;
    std::string cat = m->category.empty() ? "other" : m->category;
    out[cat].push_back(name);
  }
  for (auto& [k, names] : out) std::sort(names.begin(), names.end());
  return out;
}

}  // namespace zanu::skillcmd
