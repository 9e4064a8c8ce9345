#include "skills/skill_installer.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/foreign_dirs.h"
#include "core/foreign_listing.h"
#include "net/http_client.h"
#include "skills/skill_links.h"

extern char** environ;

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxUnpackedBytes = 1ull << 30;
constexpr zip_int64_t kMaxEntries = 100000;
// What an archive may unpack to besides the absolute cap: this many times its own size, but
// never less than the floor, so a small package cannot write an unbounded amount.
constexpr uint64_t kMaxUnpackRatio = 100;
constexpr uint64_t kUnpackFloorBytes = 16ull << 20;
// Folders an archive may make (each costs a block on disk however empty) and how deep a path
// may go; a package has no need of more.
constexpr size_t kMaxUnpackFolders = 10000;
constexpr size_t kMaxUnpackDepth = 32;

// The largest package a download may bring: what a registry accepts for publication.
std::atomic<uint64_t> gMaxPackageBytes{kMaxPackageBytes};

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t currentUmask() {
  // own-place: the kernel's view of this process, no file anyone writes
  if (auto text = readFile("/proc/self/status")) {
    size_t at = text->find("\nUmask:");
    if (at != std::string::npos) {
      size_t i = at + 7;
      while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t')) ++i;
      mode_t m = 0;
      bool any = false;
      for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '7'; ++i) {
        m = static_cast<mode_t>(m * 8 + ((*text)[i] - '0'));
        any = true;
      }
      if (any) return m & 0777;
    }
  }
  return 022;
}

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool githubHost(const std::string& url) {
  auto u = splitURL(url);
  if (!u) return false;
  std::string host = u->host;
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  const std::string suffix = ".githubusercontent.com";
  return host == "github.com" ||
         (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

void emit(const Writer& w, std::string_view s) {
  if (w) w(s);
}

// Where an archive is unpacked: a staging folder made under a fresh random name in the skills root
// (or its private or team folder), beside the skill folders, where nothing but this install
// writes; no agent program's link leads there, and no entry is unpacked as a link.
Status writeEntry(zip_t* za, zip_int64_t idx, const std::string& target, mode_t mode, mode_t dirMode,
                  uint64_t& total, uint64_t limit) {
  // own-place: the staging folder of this install, under a fresh random name beside the skill folders
  if (auto st = mkdirAll(pathDir(target), dirMode); !st) return st;
  zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!zf) return fail(std::string(zip_strerror(za)));
  std::error_code ec;
  fs::remove(target, ec);  // never write through a link left in place
  // own-place: the staging folder of this install, under a fresh random name beside the skill folders
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    zip_fclose(zf);
    return fail("open " + target + ": " + errnoText(errno));
  }
  UniqueFd owned(fd);
  char buf[64 * 1024];
  Status st;
  while (true) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      st = fail(std::string(zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) {
      st = fail("package too large");
      break;
    }
    if (auto w = writeAll(fd, std::string_view(buf, static_cast<size_t>(n))); !w) {
      st = fail("write " + target + ": " + errnoText(errno));
      break;
    }
  }
  zip_fclose(zf);
  if (st) ::fchmod(fd, mode);
  return st;
}

}  // namespace

std::string uniqueSibling(const std::string& path, const std::string& tag) {
  return pathJoin({pathDir(path), "." + pathBase(path) + "." + tag + "-" + randomHex(4)});
}

StagedSwap swapInStaged(const std::string& staging, const std::string& target) {
  std::error_code ec;
  std::string old;
  if (fs::exists(fs::symlink_status(target, ec))) {
    old = uniqueSibling(target, "old");
    if (::rename(target.c_str(), old.c_str()) != 0) return {StagedSwap::MoveOld, errno};
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (!old.empty()) ::rename(old.c_str(), target.c_str());
    return {StagedSwap::MoveStaged, err};
  }
  // What the folder held came partly from agent programs writing through their links into it:
  // taken away without following a link.
  if (!old.empty()) {
    if (auto st = removeForeignTree(skillPlace(old)); !st) logf("[skill] {}", st.error().message);
  }
  return {};
}

Json installResultToJSON(const InstallResult& r) {
  Json o = Json::object();
  o["name"] = r.Name;
  o["version"] = r.Version;
  o["path"] = r.Path;
  o["sha256"] = r.SHA256;
  o["agents_synced"] = r.AgentsSynced.empty() ? Json(nullptr) : Json(r.AgentsSynced);
  o["installed"] = installedSkillToJSON(r.Installed);
  o["log_text"] = r.LogText;
  return o;
}

Status withSkillLock(const std::string& name, const std::function<Status()>& fn) {
  // own-place: the download cache and lock files in the skills root's ".cache", where no agent program's link leads
  if (auto st = mkdirAll(cacheDir(), 0755); !st) return st;
  std::string path = pathJoin({cacheDir(), name + ".lock"});
  // own-place: the download cache and lock files in the skills root's ".cache", where no agent program's link leads
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  UniqueFd owned(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock " + path + ": " + errnoText(errno));
  }
  Status st = fn();
  ::flock(fd, LOCK_UN);
  return st;
}

bool sameHost(const std::string& a, const std::string& b) {
  auto ua = splitURL(a), ub = splitURL(b);
  if (!ua || !ub) return false;
  return equalFoldASCII(ua->host, ub->host);
}

Result<std::string> fileSHA256(const std::string& path) {
  // own-place: the download cache and lock files in the skills root's ".cache", where no agent program's link leads
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  UniqueFd owned(fd);
  Sha256Stream h;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return h.hex();
}

Result<std::string> downloadAndVerify(const std::string& name, const std::string& version, const std::string& url,
                                      const std::string& expectedSHA, const Registry* reg) {
  // own-place: the download cache and lock files in the skills root's ".cache", where no agent program's link leads
  if (auto st = mkdirAll(cacheDir(), 0755); !st) return std::unexpected(st.error());
  const std::string cachePath = cacheZipPath(name, version);
  if (!expectedSHA.empty()) {
    if (auto have = fileSHA256(cachePath); have && *have == expectedSHA) return cachePath;
  }
  const std::string part = cachePath + ".part-" + randomHex(6);
  // own-place: the download cache and lock files in the skills root's ".cache", where no agent program's link leads
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open " + part + ": " + errnoText(errno));
  UniqueFd owned(fd);

  HttpClientRequest req;
  req.url = url;
  req.headers.set("User-Agent", "zanu-code/skill-installer");
  // The registry's token goes only to the registry's own host and port; curl drops a custom
  // Authorization header when a redirect leaves that host.
  if (reg && !reg->Token.empty() && sameHost(url, reg->BaseURL)) {
    req.headers.set("Authorization", "Bearer " + reg->Token);
  }
  req.timeout = std::chrono::seconds(300);
  req.followRedirects = true;
  req.environmentProxy = !githubHost(url);
  int status = 0;
  Sha256Stream hash;
  std::string writeErr;
  req.onHeaders = [&](int s, const Headers&) { status = s; };
  const uint64_t cap = gMaxPackageBytes.load();
  uint64_t received = 0;
  bool tooLarge = false;
  req.onData = [&](std::string_view chunk) {
    if (status < 200 || status > 299) return true;
    received += chunk.size();
    if (received > cap) {
      tooLarge = true;
      return false;
    }
    hash.update(chunk);
    if (auto w = writeAll(fd, chunk); !w) {
      writeErr = errnoText(errno);
      return false;
    }
    return true;
  };
  auto resp = httpDo(req);
  auto dropPart = [&] {
    owned = UniqueFd();
    ::unlink(part.c_str());
  };
  if (!writeErr.empty()) {
    dropPart();
    return fail("write zip: " + writeErr);
  }
  if (tooLarge) {
    dropPart();
    return fail("download " + url + ": package larger than " + std::to_string(cap) + " bytes");
  }
  if (!resp) {
    dropPart();
    return fail("download " + url + ": " + httpFailureCause(resp.error().message), ErrorKind::Unavailable);
  }
  if (resp->status < 200 || resp->status > 299) {
    dropPart();
    std::string reason = reasonPhrase(resp->status);
    return fail("download " + url + ": HTTP " + std::to_string(resp->status) + (reason.empty() ? "" : " " + reason),
                ErrorKind::Unavailable);
  }
  if (::fsync(fd) != 0 || ::close(owned.release()) != 0) {
    ::unlink(part.c_str());
    return fail("close " + part + ": " + errnoText(errno));
  }
  std::string got = hash.hex();
  if (!expectedSHA.empty() && got != expectedSHA) {
    ::unlink(part.c_str());
    return fail("sha256 mismatch: expected " + expectedSHA + ", got " + got);
  }
  if (::rename(part.c_str(), cachePath.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return fail("rename " + part + ": " + errnoText(err));
  }
  return cachePath;
}

Status extractZip(const std::string& zipPath, const std::string& name, const std::string& dest) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  if (ec) return fail("clean prior install dir: " + ec.message());
  // own-place: the staging folder of this install, under a fresh random name beside the skill folders
  if (auto st = mkdirAll(dest, 0755); !st) return st;
  int zerr = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("open zip: " + why);
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kMaxEntries) return fail("package too large");
  struct stat zst {};
  const uint64_t zipSize = ::stat(zipPath.c_str(), &zst) == 0 ? static_cast<uint64_t>(zst.st_size) : 0;
  const uint64_t limit = std::min(kMaxUnpackedBytes, std::max(kUnpackFloorBytes, zipSize * kMaxUnpackRatio));
  // Recorded permissions are honoured only as far as the umask allows, and never give group or
  // others the right to write.
  const mode_t allowed = 0777 & ~(currentUmask() | 022);
  const std::string root = pathClean(dest);
  const std::string prefix = name + "/";
  uint64_t total = 0;
  // Every folder the entries make, named relative to the skill folder, counted once.
  std::set<std::string> folders;
  auto countFolders = [&](const std::string& rel, bool lastIsFolder) -> Status {
    auto parts = splitString(rel, "/");
    if (parts.size() > kMaxUnpackDepth) return fail("package too large: paths deeper than " + std::to_string(kMaxUnpackDepth));
    std::string at;
    const size_t n = lastIsFolder ? parts.size() : parts.size() - 1;
    for (size_t k = 0; k < n; ++k) {
      at += (at.empty() ? "" : "/") + parts[k];
      folders.insert(at);
    }
    if (folders.size() > kMaxUnpackFolders) {
      return fail("package too large: more than " + std::to_string(kMaxUnpackFolders) + " folders");
    }
    return {};
  };
  // The names and limits are checked over the whole archive before anything is written, so a
  // package that would go past them makes nothing on disk.
  auto pass = [&](bool write) -> Status {
    folders.clear();
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!raw) continue;
      const std::string stored = raw;
      std::string clean = pathClean(replaceAll(stored, "\\", "/"));
      if (clean == ".." || clean.rfind("../", 0) == 0 || pathIsAbs(clean)) return fail("unsafe zip entry: " + stored);
      if (stored.rfind(prefix, 0) != 0 || stored == prefix) continue;
      std::string target = pathJoin({root, stored.substr(prefix.size())});
      if (target == root || target.rfind(root + "/", 0) != 0) return fail("unsafe zip entry: " + stored);
      zip_uint8_t opsys = 0;
      zip_uint32_t attr = 0;
      zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
      mode_t recorded = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attr >> 16) : 0;
      bool isDir = stored.back() == '/' || S_ISDIR(recorded);
      // Only permission bits count; a link entry becomes a plain file holding its target text.
      mode_t perm = recorded & 0777;
      if (auto st = countFolders(target.substr(root.size() + 1), isDir); !st) return st;
      if (!write) continue;
      if (isDir) {
        // own-place: the staging folder of this install, under a fresh random name beside the skill folders
        if (auto st = mkdirAll(target, ((perm ? perm : 0755) | 0700) & allowed); !st) return st;
        continue;
      }
      if (perm == 0) perm = 0644;
      if (auto st = writeEntry(za, i, target, perm & allowed, 0755 & allowed, total, limit); !st) return st;
    }
    return {};
  };
  if (auto st = pass(false); !st) return st;
  return pass(true);
}

namespace {

// Whether the server's own environment gives npm the setting (npm reads "npm_config_<key>" in
// any case, "-" written as "_", and takes an empty value as unset).
bool npmSettingInEnvironment(std::string_view key) {
  const std::string want = "npm_config_" + replaceAll(std::string(key), "-", "_");
  bool found = false;
  withEnvReadLock([&] {
    for (char** e = environ; e && *e && !found; ++e) {
      std::string_view kv(*e);
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq + 1 == kv.size()) continue;
      found = equalFoldASCII(replaceAll(std::string(kv.substr(0, eq)), "-", "_"), want);
    }
  });
  return found;
}

}  // namespace

// npm takes orders from the folder it runs in: its ".npmrc" (the project's settings) may name
// the program run as git, the NODE_OPTIONS of every node it starts, where its other settings,
// its cache and its registry are. The folder is a package from elsewhere, so none of that
// counts:
// - npm runs only beside the package's own package.json, so it never walks up to a project of
//   the user's in a folder above (npm ci there would empty that project's node_modules);
// - a ".npmrc" the package brought is removed before npm starts (the folder is this install's
//   staging copy, or a skill folder, where it is taken away without following a link);
// - the settings that name a program npm starts (git for a git dependency, and NODE_OPTIONS for
//   the npm it starts to prepare one) are given in the environment, which wins over every
//   settings file, a git dependency's own checkout among them; the server's environment keeps
//   its own say. The NODE_OPTIONS given is V8's own default, so it changes nothing.
// Scripts stay off (--ignore-scripts, which npm hands on to the npm runs it starts).
Status runNpmCI(const std::string& dir) {
  const ForeignPath place = skillPlace(dir);
  if (!lstatForeignEntry(place.child("package-lock.json"))) return {};
  auto pkg = lstatForeignEntry(place.child("package.json"));
  if (!pkg || !S_ISREG(pkg->st_mode)) return fail(dir + " holds package-lock.json but no package.json");
  if (lstatForeignEntry(place.child(".npmrc"))) {
    if (auto gone = removeForeignTree(place.child(".npmrc")); !gone) return fail(gone.error().message);
    logf("[skill] {}: a package's own npm settings are not used; removed", quoteQ(place.child(".npmrc").full()));
  }
  ProcessOptions opts;
  opts.cwd = dir;
  opts.stdoutFd = 1;
  opts.stderrFd = 2;
  if (!npmSettingInEnvironment("git")) opts.env["npm_config_git"] = "git";
  if (!npmSettingInEnvironment("node-options")) {
    std::string held = trimSpace(getEnv("NODE_OPTIONS").value_or(""));
    opts.env["npm_config_node_options"] = held.empty() ? "--stack-trace-limit=10" : held;
  }
  ProcessResult r = runProcess({"npm", "ci", "--omit=dev", "--ignore-scripts"}, opts);
  if (!r.error.empty()) return fail(r.error);
  if (r.exitCode != 0) return fail("exit status " + std::to_string(r.exitCode));
  return {};
}

Result<InstallResult> installResolved(const Registry& reg, Manifest m, const std::string& requestedName,
                                      const InstallIO& io) {
  std::string log;
  auto say = [&](std::string_view s) {
    log += s;
    emit(io.progress, s);
  };
  if (!m.publish || m.publish->download_url.empty()) return fail("manifest missing publish.download_url");
  if (auto st = checkManifestSafe(m, requestedName); !st) return std::unexpected(st.error());
  const ManifestPublish pub = *m.publish;
  if (pub.sha256.empty() && !isLocalhostURL(pub.download_url)) {
    auto u = splitURL(pub.download_url);
    if (!u || u->scheme != "https") {
      return fail("download: no sha256 for " + m.name + "@" + m.version + " and " + pub.download_url +
                  " is not https");
    }
    logf("[skill] no sha256 for {}@{} from {}", m.name, m.version, reg.Name);
  }
  if (io.commandStyle) {
    say("\u2192 installing " + m.name + "@" + m.version + " (from " + reg.Name + ")\n");
  } else {
    say("\u2192 installing " + m.name + "@" + m.version + "\n");
  }
  say("  url:    " + pub.download_url + "\n");
  say("  sha256: " + pub.sha256 + "\n");
  if (!io.commandStyle) say("  downloading...\n");

  InstallResult result;
  Status done = withSkillLock(m.name, [&]() -> Status {
    const std::string parent = installParentDir(&reg);
    const std::string skillDir = pathJoin({parent, m.name});
    // What an earlier install of this name left: its record, its folder and its aliases.
    std::optional<InstalledSkill> before;
    if (auto cfg = loadInstalled()) {
      if (const InstalledSkill* e = findInstalled(*cfg, m.name)) before = *e;
    } else {
      return std::unexpected(cfg.error());
    }
    const bool ownFolder = before && pathClean(installedSkillDir(*before)) == pathClean(skillDir);
    // Only a folder an install made is replaced; one the user made (a private skill being
    // written, notes) stays where it is.
    struct stat existing {};
    if (!ownFolder && ::lstat(skillDir.c_str(), &existing) == 0) {
      return fail(skillDir + " already exists and was not made by an install; move it away to install " + m.name,
                  ErrorKind::Conflict);
    }
    std::vector<std::string> oldAliases;
    if (before) {
      if (auto old = readSkillManifestAt(installedSkillDir(*before))) oldAliases = old->bin_aliases;
    }
    auto zip = downloadAndVerify(m.name, m.version, pub.download_url, pub.sha256, &reg);
    if (!zip) return fail("download: " + zip.error().message, zip.error().kind);
    // own-place: the skills root or its private or team folder, which hold skill folders and no agent program's link
    if (auto st = mkdirAll(parent, 0755); !st) return st;
    if (!io.commandStyle) say("  extracting...\n");
    // Unpacked beside the working copy and swapped in only once everything succeeded.
    const std::string staging = uniqueSibling(skillDir, "staging");
    std::error_code ec;
    auto cleanup = [&] { fs::remove_all(staging, ec); };
    if (auto st = extractZip(*zip, m.name, staging); !st) {
      cleanup();
      // A download that is no package is not kept: nothing would ever use it again.
      ::unlink(zip->c_str());
      return fail("extract: " + st.error().message);
    }
    // The manifest that stays with the skill is the one checked above: start-up's link repair
    // reads it back, so the copy packed inside the archive is never trusted.
    // own-place: the staging folder of this install, under a fresh random name beside the skill folders
    if (auto st = writeFileAtomic(pathJoin({staging, "manifest.json"}), fileJSON(manifestToJSON(m)), 0644); !st) {
      cleanup();
      return fail("extract: " + st.error().message);
    }
    if (!m.entry.empty()) (void)chmodExec(pathJoin({staging, m.entry}));
    if (m.npm_dependencies) {
      say("  npm ci --omit=dev --ignore-scripts ...\n");
      if (lookPath("npm").empty()) {
        cleanup();
        return fail("npm not found on PATH (required by manifest.npm_dependencies)");
      }
      if (auto st = runNpmCI(staging); !st) {
        cleanup();
        return fail("npm ci: " + st.error().message);
      }
    }
    if (StagedSwap swap = swapInStaged(staging, skillDir); swap.failed != StagedSwap::Done) {
      cleanup();
      if (swap.failed == StagedSwap::MoveOld) return fail("clean prior install dir: " + errnoText(swap.err));
      return fail("extract: rename " + staging + ": " + errnoText(swap.err));
    }

    // The folder an earlier install of this name used elsewhere goes, links into it first.
    if (before && !ownFolder) {
      const std::string oldDir = installedSkillDir(*before);
      if (insideSkillsRoot(oldDir)) {
        removeBinLinksInto(oldDir);
        if (auto st = removeForeignTree(skillPlace(oldDir)); !st) logf("[skill] {}", st.error().message);
        pruneEmptyInstallParents(oldDir);
      }
    }
    auto links = ensureBinSymlinksForSkill(skillDir, &m);
    for (const auto& e : links.errors) emit(io.warn, "  warn: symlink failed: " + e + "\n");
    if (before) {
      // An update that brings new command names says so; they passed the same checks.
      std::vector<std::string> added;
      for (const auto& a : m.bin_aliases) {
        if (std::find(oldAliases.begin(), oldAliases.end(), a) == oldAliases.end() &&
            std::find(links.done.begin(), links.done.end(), a) != links.done.end()) {
          added.push_back(a);
        }
      }
      if (!added.empty()) say("  new command aliases: " + joinStrings(added, ", ") + "\n");
    }
    if (!io.commandStyle) {
      for (const auto& e : links.errors) log += "  warn: symlink failed: " + e + "\n";
    }
    auto agents = loadAgentsConfig();
    if (!agents) return std::unexpected(agents.error());
    std::vector<std::string> blocked;
    std::vector<std::string> synced = syncToAgents(m.name, skillDir, m, *agents, &blocked);
    for (const auto& b : blocked) {
      emit(io.warn, "  warn: " + b + "\n");
      if (!io.commandStyle) log += "  warn: " + b + "\n";
    }

    InstalledSkill entry;
    entry.name = m.name;
    entry.version = m.version;
    entry.installed_at = nowInstalledAt();
    std::string baseURL = reg.BaseURL;
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    entry.source = {"registry", pub.download_url, pub.source.repository, pub.source.tag, "", reg.Name, baseURL};
    entry.sha256 = pub.sha256;
    entry.agents_synced = synced;
    entry.install_dir = skillDir;
    if (auto st = updateInstalled([&](InstalledConfig& cfg) -> Status {
          upsertInstalled(cfg, entry);
          return {};
        });
        !st) {
      return st;
    }
    result.Name = m.name;
    result.Version = m.version;
    result.Path = skillDir;
    result.SHA256 = pub.sha256;
    result.AgentsSynced = synced;
    result.Installed = entry;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  say("\u2713 installed " + result.Name + "@" + result.Version + " \u2192 " + result.Path + "\n");
  if (!result.AgentsSynced.empty()) say("  synced to: " + joinStrings(result.AgentsSynced, ", ") + "\n");
  result.LogText = log;
  return result;
}

Result<InstallResult> InstallSkill(const std::string& ref, Writer w) {
  auto [source, rest] = splitSourceSkill(ref);
  auto [name, version] = parseNameVersion(rest);
  auto reg = registryForSkill(name, source);
  if (!reg) return std::unexpected(reg.error());
  auto detail = version.empty() ? reg->GetDetail(name) : reg->GetVersion(name, version);
  if (!detail) return std::unexpected(detail.error());
  InstallIO io;
  io.progress = w;
  io.warn = w;
  return installResolved(*reg, std::move(detail->manifest), name, io);
}

Result<InstallResult> InstallShippedSkill(const std::string& name, Writer w) {
  const Registry reg = shippedRegistry();
  auto detail = reg.GetDetail(name);
  if (!detail) return fail("skill " + quoteQ(name) + " not found in any registry: " + detail.error().message, ErrorKind::NotFound);
  InstallIO io;
  io.progress = w;
  io.warn = w;
  return installResolved(reg, std::move(detail->manifest), name, io);
}

uint64_t packageByteLimit() { return gMaxPackageBytes.load(); }

void setMaxPackageBytesForTesting(uint64_t bytes) { gMaxPackageBytes = bytes ? bytes : kMaxPackageBytes; }

Result<UpdateResult> UpdateSkill(const std::string& name, Writer w) {
  auto cfg = loadInstalled();
  if (!cfg) return std::unexpected(cfg.error());
  InstalledSkill* e = findInstalled(*cfg, name);
  if (!e) return fail("skill not installed: " + name, ErrorKind::NotFound);
  if (e->source.type == "local") return fail("local source \u2014 use 'skill dev' to refresh", ErrorKind::BadRequest);
  const InstalledSkill current = *e;
  // Only the source the skill was installed from may update it: another registry offering the
  // same name is a different skill.
  auto reg = registryOfInstalled(current);
  if (!reg) return std::unexpected(reg.error());
  auto d = reg->GetDetail(name);
  if (!d) return std::unexpected(d.error());
  std::optional<Registry> chosen = *reg;
  std::optional<SkillDetail> latest = std::move(*d);
  UpdateResult r;
  r.Name = name;
  r.From = current.version;
  const std::string newest = latest->manifest.version;
  if (newest == current.version || compareSemver(newest, current.version) <= 0) {
    emit(w, "  \u00b7 " + name + ": already at " + current.version + "\n");
    r.To = current.version;
    return r;
  }
  emit(w, "\u2192 updating " + name + ": " + current.version + " \u2192 " + newest + "\n");
  InstallIO io;
  io.progress = w;
  io.warn = w;
  auto inst = installResolved(*chosen, std::move(latest->manifest), name, io);
  if (!inst) return std::unexpected(inst.error());
  r.To = inst->Version;
  r.Updated = true;
  r.Installed = inst->Installed;
  return r;
}

Result<InstalledSkill> RemoveSkill(const std::string& name, Writer w) {
  auto cfg = loadInstalled();
  if (!cfg) return std::unexpected(cfg.error());
  InstalledSkill* e = findInstalled(*cfg, name);
  if (!e) return fail("skill not installed: " + name, ErrorKind::NotFound);
  const InstalledSkill removed = *e;
  const std::string dir = installedSkillDir(removed);
  if (!isSinglePathElement(name) || isReservedSkillName(name)) {
    return fail("unsafe manifest: name " + name, ErrorKind::BadRequest);
  }
  if (!insideSkillsRoot(dir)) return fail("unsafe manifest: install_dir " + dir, ErrorKind::BadRequest);
  Status st = withSkillLock(name, [&]() -> Status {
    removeBinLinksInto(dir);
    // The skill folder, with what agent programs wrote into it through their links, goes without
    // following a link: one put there is removed as itself.
    if (auto gone = removeForeignTree(skillPlace(dir)); !gone) logf("[skill] {}", gone.error().message);
    pruneEmptyInstallParents(dir);
    removeOwnBinLink(name, dir);
    if (auto agents = loadAgentsConfig()) removeFromAgents(name, *agents);
    return updateInstalled([&](InstalledConfig& now) -> Status {
      removeInstalled(now, name);
      return {};
    });
  });
  if (!st) return std::unexpected(st.error());
  emit(w, "\u2713 removed " + removed.name + "@" + removed.version + "\n");
  return removed;
}

Result<InstalledSkill> PublicEject(const std::string& name, Writer w) {
  InstalledSkill changed;
  Status st = updateInstalled([&](InstalledConfig& cfg) -> Status {
    InstalledSkill* e = findInstalled(cfg, name);
    if (!e) return fail("skill not installed: " + name, ErrorKind::NotFound);
    if (e->source.type == "local") return fail("skill already local-source \u2014 nothing to eject", ErrorKind::BadRequest);
    std::string dir = installedSkillDir(*e);
    if (!isDirectory(dir)) {
      return fail("skill dir missing at " + dir + " \u2014 reinstall before ejecting", ErrorKind::NotFound);
    }
    e->source = InstalledSource{"local", "", "", "", dir};
    changed = *e;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  emit(w, "\u2713 ejected " + changed.name + "@" + changed.version + " \u2192 local (" + installedSkillDir(changed) + ")\n");
  return changed;
}

}  // namespace zanu::skillcmd
