#include "skills/registry_store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/dir_walk.h"
#include "base/files.h"
#include "base/strings.h"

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

std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  forEachDirEntry(dir, [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (e.is_directory(ec)) out.push_back(e.path().filename().string());
  });
  std::sort(out.begin(), out.end());
  return out;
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

std::vector<std::string> RegStore::catalog() const { return subfolders(skillsRoot()); }

Result<ReadVersion> RegStore::readManifest(const std::string& name, const std::string& version) const {
  if (!isSinglePathElement(name) || !isSinglePathElement(version)) {
    return fail("open " + manifestPath(name, version) + ": no such file or directory", ErrorKind::NotFound);
  }
  const std::string path = manifestPath(name, version);
  auto text = readFile(path);  // own-place: the skills registry folder of the server's state
  if (!text) return fail("open " + path + ": no such file or directory", ErrorKind::NotFound);
  auto m = parseManifest(*text);
  if (!m) return fail("parse manifest " + name + "@" + version + ": " + m.error().message);
  ReadVersion out;
  out.manifest = std::move(*m);
  if (auto files = readFile(filesPath(name, version))) {  // own-place: the skills registry folder of the server's state
    if (auto j = parseJSON(*files); j && j->is_object()) {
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

std::vector<VersionEntry> RegStore::versions(const std::string& name) const {
  std::vector<VersionEntry> out;
  if (!isSinglePathElement(name)) return out;
  for (const std::string& v : subfolders(nameDir(name))) {
    auto rv = readManifest(name, v);
    if (!rv) continue;
    VersionEntry e;
    e.version = v;
    if (rv->manifest.publish) {
      e.published_at = rv->manifest.publish->published_at;
      e.size = rv->manifest.publish->size;
    }
    e.yanked = rv->manifest.yanked;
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
  const std::string dir = verDir(m.name, m.version);
  if (auto st = mkdirAll(dir, 0755); !st) return st;  // own-place: the skills registry folder of the server's state
  // own-place: the skills registry folder of the server's state
  if (auto st = writeFileAtomic(manifestPath(m.name, m.version), fileJSON(manifestToJSON(m)), 0644); !st) return st;
  if (zip) {
    // own-place: the skills registry folder of the server's state
    if (auto st = writeFileAtomic(zipPath(m.name, m.version), *zip, 0644); !st) return st;
  }
  if (!docs.empty()) {
    Json o = Json::object();
    for (const auto& [k, v] : docs) o[k] = v;
    // own-place: the skills registry folder of the server's state
    if (auto st = writeFileAtomic(filesPath(m.name, m.version), fileJSON(o), 0644); !st) return st;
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
    auto rv = readManifest(name, v);
    if (!rv) continue;
    std::string cat = rv->manifest.category.empty() ? "other" : rv->manifest.category;
    out[cat].push_back(name);
  }
  for (auto& [k, names] : out) std::sort(names.begin(), names.end());
  return out;
}

}  // namespace zanu::skillcmd
