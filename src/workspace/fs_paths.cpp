#include "workspace/fs_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "core/secret_paths.h"
#include "core/permissions.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "platform/confined_fs.h"

namespace zanu {

namespace {

bool isNotExistErr(int err) { return err == ENOENT || err == ENOTDIR; }
bool isDeniedErr(int err) { return err == EACCES || err == EPERM; }

// realpath(3); the errno on failure.
std::expected<std::string, int> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(errno);
  return std::string(buf);
}

bool outsideAllowed(const std::string& root, const std::string& home, const std::string& p) {
  return fsOutside(root, p) && (home.empty() || fsOutside(home, p));
}

// The parent of a cleaned absolute path ("/" for "/x").
std::string parentOf(const std::string& p) { return pathDir(p); }

}  // namespace

int fsHTTPCode(const FsError& e) {
  const std::string& c = e.code;
  if (c == "missing_agent_id" || c == "invalid_root") return 400;
  if (c == "agent_workspace_unavailable") return 404;
  if (c == "path_outside_workspace" || c == "path_symlink_escape" || c == "path_write_forbidden" ||
      c == "permission_denied") {
    return 403;
  }
  if (c == "file_too_large") return 413;
  if (c == "file_not_regular" || c == "not_a_directory") return 400;
  if (c == "not_found") return 404;
  if (!c.empty()) return 500;
  if (isNotExistErr(e.err)) return 404;
  if (isDeniedErr(e.err)) return 403;
  return 500;
}

std::string fsDetail(const FsError& e) {
  int status = fsHTTPCode(e);
  if (e.code.empty()) {
    if (status == 404) return "not_found";
    if (status == 403) return "permission_denied";
    return "internal_error";
  }
  if (status == 500) return "internal_error";
  return e.code;
}

void fsErr(ResponseWriter& w, const FsError& e) { httpErr(w, fsHTTPCode(e), fsDetail(e)); }

int64_t envInt64(std::string_view name, int64_t def) {
  auto v = getEnv(name);
  if (!v) return def;
  auto n = parseInt64(trimSpace(*v));
  if (!n || *n <= 0) return def;
  return *n;
}

std::string normalizeAgentID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return t;
  if (t.find(':') == std::string::npos) t += ":main.0";
  return t;
}

FsResult<std::string> agentWorkspace(std::string_view agentID) {
  std::string id = normalizeAgentID(agentID);
  if (id.empty()) return fsFail("missing_agent_id");
  std::string ws;
  if (auto row = loadPaneRow(id); row && *row) ws = (*row)->workspace;
  ws = trimSpace(ws);
  if (ws.empty()) return fsFail("agent_workspace_unavailable");
  if (std::string home = homeDir(); !home.empty()) {
    if (auto tilde = ws.find('~'); tilde != std::string::npos) ws.replace(tilde, 1, home);
  }
  ws = expandEnvVars(ws);
  if (!pathIsAbs(ws)) {
    std::error_code ec;
    ws = (std::filesystem::current_path(ec) / ws).string();
  }
  ws = pathClean(ws);
  if (!isDirectory(ws)) return fsFail("agent_workspace_unavailable");
  return ws;
}

Json fsRootJSON(const FsRootInfo& r) { return Json{{"id", r.id}, {"label", r.label}, {"path", r.path}}; }

FsResult<std::vector<FsRootInfo>> fsRoots(std::string_view agentID) {
  auto ws = agentWorkspace(agentID);
  if (!ws) return std::unexpected(ws.error());
  std::vector<FsRootInfo> out{{"workspace", "Workspace", *ws}};
  std::string home = homeDir();
  if (home.empty()) return out;
  const FsRootInfo extra[] = {
      {"memory", "Memory", pathJoin({home, "zanu-ai/memory"})},
      {"zanu-ai", "zanu-ai", pathJoin({home, "zanu-ai"})},
      {"projects", "Projects", pathJoin({home, "projects"})},
      {"home", "Home", pathClean(home)},
  };
  for (const auto& r : extra) {
    if (isDirectory(r.path) && pathClean(r.path) != pathClean(*ws)) out.push_back(r);
  }
  return out;
}

bool fsOutside(std::string_view base, std::string_view p) {
  if (base.empty()) return true;
  if (pathIsAbs(base) != pathIsAbs(p)) return true;
  std::string b = pathClean(base), q = pathClean(p);
  if (q == b) return false;
  if (b == "/") return false;
  return !(q.size() > b.size() && q.compare(0, b.size(), b) == 0 && q[b.size()] == '/');
}

FsResult<std::string> resolveSafePath(const std::string& root, std::string_view requested) {
  std::string p = trimSpace(requested);
  if (p.find('\0') != std::string::npos) return fsFail("not_found");
  if (p.empty() || p == "." || p == "./") return root;
  std::string home = homeDir();
  if (!home.empty() && (p == "~" || p.starts_with("~/"))) {
    p = pathJoin({home, p.size() > 2 ? std::string_view(p).substr(2) : std::string_view()});
  }
  if (p.starts_with("./")) p.erase(0, 2);
  std::string cand = pathIsAbs(p) ? pathClean(p) : pathJoin({root, p});
  if (outsideAllowed(root, home, cand)) return fsFail("path_outside_workspace");
  auto resolved = realPath(cand);
  if (resolved) {
    if (outsideAllowed(root, home, *resolved)) return fsFail("path_symlink_escape");
    return *resolved;
  }
  if (resolved.error() == ENOENT) {
    auto parent = realPath(parentOf(cand));
    if (!parent) return cand;
    if (outsideAllowed(root, home, *parent)) return fsFail("path_symlink_escape");
    return cand;
  }
  return fsSysFail(resolved.error());
}

FsResult<std::string> resolveSafeLeaf(const std::string& root, std::string_view requested) {
  std::string p = trimSpace(requested);
  if (p.find('\0') != std::string::npos) return fsFail("not_found");
  if (p.empty() || p == "." || p == "./") return fsFail("path_outside_workspace");
  if (p.starts_with("./")) p.erase(0, 2);
  std::string cand = pathIsAbs(p) ? pathClean(p) : pathJoin({root, p});
  if (fsOutside(root, cand)) return fsFail("path_outside_workspace");
  auto parent = realPath(parentOf(cand));
  if (!parent) return cand;
  if (fsOutside(root, *parent)) return fsFail("path_symlink_escape");
  return cand;
}

bool isProtectedWritePath(const std::string& root, const std::string& path) {
  std::string rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(root)).string();
  if (rel.empty()) return true;
  for (const std::string& e : splitString(rel, "/")) {
    if (e == ".git" || e == "node_modules") return true;
  }
  std::string last = pathBase(path);
  return last.find(".zanu-tmp-") != std::string::npos || last.ends_with(".zanu-tmp");
}

std::string workspaceRel(const std::string& base, const std::string& path) {
  std::string rel = std::filesystem::path(pathClean(path)).lexically_relative(std::filesystem::path(pathClean(base))).string();
  // "/" is the only separator here: a backslash is part of a Linux file name.
  if (rel == ".") return "";
  return rel;
}

std::string fsTempSuffix() {
  std::string bytes = randomBytes(6);
  if (bytes.size() == 6) return ".zanu-tmp-" + hexEncode(bytes);
  return fmt::format(".zanu-tmp-{:x}", unixNanos(nowTime()));
}

FsResult<std::vector<FsRootInfo>> fsCallerRoots(const Request& r) {
  const std::string agent = r.query("agent_id");
  if (!isBlank(agent) && !callerMayReachPane(r, agent)) return fsFail("permission_denied");
  auto roots = fsRoots(agent);
  if (!roots) return std::unexpected(roots.error());
  std::erase_if(*roots, [&](const FsRootInfo& root) { return !callerMayReachRoot(r, root.id); });
  return roots;
}

FsResult<std::string> fsWorkspace(const Request& r) {
  const std::string agent = r.query("agent_id");
  if (!isBlank(agent) && !callerMayReachPane(r, agent)) return fsFail("permission_denied");
  return agentWorkspace(agent);
}

FsResult<std::string> fsResolveFor(const Request& r, const std::string& root, std::string_view requested) {
  auto p = resolveSafePath(root, requested);
  if (!p) return p;
  if (!callerMayReachPath(r, root, *p)) return fsFail("path_outside_workspace");
  return p;
}

FsResult<std::string> fsRootBase(const Request& r) {
  std::string want = r.query("root");
  if (want.empty()) want = "workspace";
  auto roots = fsCallerRoots(r);
  if (!roots) return std::unexpected(roots.error());
  for (const auto& root : *roots) {
    if (root.id == want) return root.path;
  }
  if (!callerMayReachRoot(r, want)) return fsFail("permission_denied");
  return fsFail("invalid_root");
}

FsResult<FsResolved> fsResolveRoot(const Request& r, std::string_view requested) {
  auto root = fsRootBase(r);
  if (!root) return std::unexpected(root.error());
  auto p = fsResolveFor(r, *root, requested);
  if (!p) return std::unexpected(p.error());
  return FsResolved{*p, *root};
}

FsResult<FsResolved> fsResolve(const Request& r, std::string_view requested) {
  auto ws = fsWorkspace(r);
  if (!ws) return std::unexpected(ws.error());
  auto p = fsResolveFor(r, *ws, requested);
  if (!p) return std::unexpected(p.error());
  return FsResolved{*p, *ws};
}

bool isCredentialPath(const std::string& absPath) { return isSecretPath(absPath); }

bool holdsCredentialPath(const std::string& folder) { return holdsSecretPath(folder); }

std::string resolveExisting(const std::string& abs) {
  std::string p = pathClean(abs);
  std::string rest;
  for (;;) {
    if (auto rp = realPath(p); rp) return rest.empty() ? *rp : pathJoin({*rp, rest});
    if (p == "/" || p.empty()) return pathClean(abs);
    rest = rest.empty() ? pathBase(p) : pathJoin({pathBase(p), rest});
    p = parentOf(p);
  }
}

std::string fdRealPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  // A removed file reads "... (deleted)"; it still names where it was.
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return pathIsAbs(p) ? p : "";
}

std::string fsModeText(unsigned mode) {
  std::string out;
  unsigned type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

namespace {
struct FsBase {
  UniqueFd dir;
  std::string rel;
  std::string base;
};

FsResult<FsBase> fsBaseFor(const std::string& root, const std::string& abs) {
  std::string base;
  if (!fsOutside(root, abs)) {
    base = root;
  } else if (std::string home = homeDir(); !home.empty() && !fsOutside(home, abs)) {
    base = pathClean(home);
  } else {
    return fsFail("path_outside_workspace");
  }
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsSysFail(errno);
  std::string rel = workspaceRel(base, abs);
  return FsBase{UniqueFd(fd), rel, base};
}

std::unexpected<FsError> confinedErr(int err) {
  if (err == EXDEV) return fsFail("path_symlink_escape");
  return fsSysFail(err);
}
}  // namespace

FsResult<UniqueFd> fsOpen(const std::string& root, const std::string& abs, int flags, mode_t mode) {
  auto base = fsBaseFor(root, abs);
  if (!base) return std::unexpected(base.error());
  auto fd = openBeneath(base->dir.get(), base->rel, flags, mode);
  if (!fd) return confinedErr(fd.error());
  return std::move(*fd);
}

FsResult<FsParent> fsOpenParent(const std::string& root, const std::string& abs, bool createMissing) {
  std::string parent = parentOf(pathClean(abs));
  std::string leaf = pathBase(pathClean(abs));
  // The parent as it stands now, links resolved, so the confined open never meets one.
  std::string home = homeDir();
  if (auto rp = realPath(parent); rp) {
    if (outsideAllowed(root, home, *rp)) return fsFail("path_symlink_escape");
    parent = *rp;
  }
  auto base = fsBaseFor(root, parent);
  if (!base) return std::unexpected(base.error());
  auto fd = openBeneath(base->dir.get(), base->rel, O_PATH | O_DIRECTORY);
  if (fd) return FsParent{std::move(*fd), leaf};
  if (fd.error() != ENOENT || !createMissing) return confinedErr(fd.error());
  // Create the missing folders one element at a time, each opened below the one before.
  UniqueFd cur = std::move(base->dir);
  for (const std::string& e : splitString(base->rel, "/")) {
    if (e.empty() || e == ".") continue;
    auto next = openBeneath(cur.get(), e, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
      if (::mkdirat(cur.get(), e.c_str(), 0755) != 0 && errno != EEXIST) return fsSysFail(errno);
      next = openBeneath(cur.get(), e, O_PATH | O_DIRECTORY);
    }
    if (!next) return confinedErr(next.error());
    cur = std::move(*next);
  }
  return FsParent{std::move(cur), leaf};
}

namespace {
// ELOOP when name in dir is a link (what a refused link reports), else err.
int linkOr(int dir, const char* name, int err) {
  struct stat st{};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}
}  // namespace

std::expected<UniqueFd, int> openNoLinks(int dirfd, std::string_view rel, int flags, mode_t mode, bool createDirs) {
  std::vector<std::string> elems;
  for (const std::string& e : splitString(rel, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") return std::unexpected(EXDEV);
    elems.push_back(e);
  }
  if (elems.empty()) return std::unexpected(EINVAL);
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < elems.size(); i++) {
    const char* name = elems[i].c_str();
    // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
    int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && createDirs) {
      // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
      if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
      // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
      fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(linkOr(at, name, errno));
    cur = UniqueFd(fd);
    at = cur.get();
  }
  const char* last = elems.back().c_str();
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOENT && createDirs && (flags & O_DIRECTORY)) {
    // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
    if (::mkdirat(at, last, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
    // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
    fd = ::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) return std::unexpected(linkOr(at, last, errno));
  UniqueFd out(fd);
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW opens a link itself: it is refused like any other link.
    struct stat st{};
    if (::fstat(out.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return out;
}

}  // namespace zanu
