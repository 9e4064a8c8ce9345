#include "workspace/fs_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <map>

#include "audit/audit.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/request_file.h"
#include "core/secret_paths.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/multipart.h"
#include "net/serve_file.h"
#include "net/wire.h"
#include "workspace/fs_favorites.h"
#include "workspace/fs_paths.h"
#include "workspace/fs_search.h"
#include "workspace/fs_watch.h"

namespace zanu {

namespace {

bool methodIs(ResponseWriter& w, const Request& r, std::string_view method) {
  if (r.method == method) return true;
  httpErr(w, 405, "method_not_allowed");
  return false;
}

// A lesser token never reaches the server's credentials; with takesAlong a folder holding
// them counts too (renaming or deleting it would carry them off).
// With leafItself the path's last element is taken as it stands (delete removes a link, never
// its target).
bool credentialRefused(ResponseWriter& w, const Request& r, const std::string& abs, bool takesAlong = false,
                       bool leafItself = false) {
  if (callerHasFullAccess(r)) return false;
  // Also where it leads: the links of its existing part resolved (a missing leaf below a link).
  const std::string real =
      leafItself ? pathJoin({resolveExisting(pathDir(abs)), pathBase(abs)}) : resolveExisting(abs);
  const SecretPaths secrets = SecretPaths::current();
  for (const std::string* p : {&abs, &real}) {
    if (secrets.covers(*p) || (takesAlong && secrets.holds(*p))) {
      httpErr(w, 403, "permission_denied");
      return true;
    }
  }
  return false;
}

// The same rule for what a descriptor reached (a file, or leaf in the folder dir): the path
// was checked before the open, and a link swapped in between would otherwise lead there.
bool openedSecretRefused(ResponseWriter& w, const Request& r, int fd, std::string_view leaf = {},
                         bool takesAlong = false) {
  if (callerHasFullAccess(r)) return false;
  std::string real = fdRealPath(fd);
  if (!leaf.empty() && !real.empty()) real = pathJoin({real, leaf});
  // A descriptor whose place cannot be read is refused too: nothing vouches for it.
  const SecretPaths secrets = SecretPaths::current();
  if (real.empty() || secrets.covers(real) || (takesAlong && secrets.holds(real))) {
    httpErr(w, 403, "permission_denied");
    return true;
  }
  // The file itself: a hard link to a secret is the secret under another name.
  struct stat st{};
  if (leaf.empty() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto checked = checkRequestFile(fd, real, FileReadRules{}, secrets);
        !checked && checked.error().kind == FileRefusal::Kind::Secret) {
      httpErr(w, 403, "permission_denied");
      return true;
    }
  }
  return false;
}

// The root and the resolved path a write route may create or change: not the root itself, not
// a protected path, no credential for a lesser token. Nothing when the route has answered.
struct WriteTarget {
  std::string root, abs;
};
std::optional<WriteTarget> writeTarget(ResponseWriter& w, const Request& r, std::string_view path) {
  auto root = fsRootBase(r);
  if (!root) {
    fsErr(w, root.error());
    return std::nullopt;
  }
  auto abs = fsResolveFor(r, *root, path);
  if (!abs) {
    fsErr(w, abs.error());
    return std::nullopt;
  }
  if (*abs == *root) {
    httpErr(w, 400, "path_required");
    return std::nullopt;
  }
  if (isProtectedWritePath(*root, *abs)) {
    httpErr(w, 403, "path_write_forbidden");
    return std::nullopt;
  }
  if (credentialRefused(w, r, *abs)) return std::nullopt;
  return WriteTarget{std::move(*root), std::move(*abs)};
}

FsResult<struct stat> statFollow(const std::string& root, const std::string& abs) {
  auto fd = fsOpen(root, abs, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fsSysFail(errno);
  return st;
}

// Opens a file for reading without blocking on a FIFO; the stat comes with it.
struct OpenedFile {
  UniqueFd fd;
  struct stat st{};
};
FsResult<OpenedFile> openForRead(const std::string& root, const std::string& abs) {
  auto fd = fsOpen(root, abs, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  OpenedFile f{std::move(*fd), {}};
  if (::fstat(f.fd.get(), &f.st) != 0) return fsSysFail(errno);
  return f;
}

// A JSON body decoded into a record: an object whose listed members have the right types.
struct BodyField {
  const char* key;
  Json::value_t type;  // string, boolean or number_integer
};
std::optional<Json> decodeBody(const Request& r, std::initializer_list<BodyField> fields) {
  auto v = parseJSON(r.body);
  if (!v) return std::nullopt;
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return std::nullopt;
  for (const auto& f : fields) {
    if (!v->contains(f.key) || (*v)[f.key].is_null()) continue;
    const Json& m = (*v)[f.key];
    bool ok = f.type == Json::value_t::string    ? m.is_string()
              : f.type == Json::value_t::boolean ? m.is_boolean()
                                                 : m.is_number_integer();
    if (!ok) return std::nullopt;
  }
  return v;
}

bool isTextType(const std::string& t) {
  return t.starts_with("text/") || containsStr(t, "json") || containsStr(t, "javascript") || containsStr(t, "xml");
}

std::string readHead(int fd, size_t n) {
  std::string buf(n, '\0');
  ssize_t got = ::pread(fd, buf.data(), n, 0);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

// Removes everything below (and with) name in dirfd without following a link.
int removeTreeAt(int dirfd, const std::string& name) {
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      dir = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(n), dir);
  }
  int err = 0;
  for (const auto& [n, dir] : entries) {
    int e2 = dir ? removeTreeAt(::dirfd(d), n) : (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 ? 0 : errno);
    if (e2 != 0 && e2 != ENOENT && err == 0) err = e2;
  }
  ::closedir(d);
  if (err != 0) return err;
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool dirHasEntries(int dirfd, const std::string& name) {
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Writes data (or copies from src) into a fresh temporary sibling of leaf and renames it over
// leaf; the temporary file is removed on every failure.
struct TempWrite {
  int dir;
  std::string tmp;
  bool done = false;
  ~TempWrite() {
    if (!done && !tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
  }
};

}  // namespace

std::string sanitizeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

std::string inlinePreviewContentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"},      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},      {".bmp", "image/bmp"},       {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},   {".webp", "image/webp"},     {".avif", "image/avif"},
      {".mp3", "audio/mpeg"},     {".wav", "audio/wav"},       {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},      {".aac", "audio/mp4"},       {".m4a", "audio/mp4"},
      {".opus", "audio/opus"},    {".flac", "audio/flac"},     {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},      {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".ogv", "video/ogg"},
  };
  auto slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = kTypes.find(toLowerASCII(last.substr(dot)));
  return it == kTypes.end() ? "" : it->second;
}

bool useNativeFiles() {
  std::string v = toLowerASCII(trimSpace(getEnv("ZANU_USE_NATIVE_FILES").value_or("")));
  if (v.empty()) return true;
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

void setInlineSafetyHeaders(ResponseWriter& w) {
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy",
                 "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'");
}

size_t fsUploadBodyLimit(const Request&) { return static_cast<size_t>(fsWriteMaxBytes()) + 1048576; }

void handleFsRoots(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto roots = fsCallerRoots(r);
  if (!roots) return fsErr(w, roots.error());
  Json list = Json::array();
  for (const auto& root : *roots) list.push_back(fsRootJSON(root));
  J(w, Json{{"roots", list}});
}

void handleFsList(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  bool hidden = r.query("hidden") == "1";
  auto res = fsResolveRoot(r, r.query("path"));
  if (!res) return fsErr(w, res.error());
  if (credentialRefused(w, r, res->path)) return;
  auto f = openForRead(res->root, res->path);
  if (!f) return fsErr(w, f.error());
  if (!S_ISDIR(f->st.st_mode)) return fsErr(w, FsError{"not_a_directory", 0});
  if (openedSecretRefused(w, r, f->fd.get())) return;
  // A lesser token does not see the secrets a folder holds, nor links that lead to them.
  std::optional<SecretPaths> secrets;
  std::string realDir;
  if (!callerHasFullAccess(r)) {
    secrets = SecretPaths::current();
    realDir = fdRealPath(f->fd.get());
  }
  DIR* d = ::fdopendir(f->fd.get());
  if (!d) return fsErr(w, FsError{"", errno});
  f->fd.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!hidden && n.front() == '.') continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  int dfd = ::dirfd(d);
  const size_t limit = static_cast<size_t>(fsListMaxEntries());
  struct Entry {
    std::string name;
    bool isDir = false, isLink = false;
    int64_t size = 0, mtime = 0;
    std::string mode;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  for (const auto& n : names) {
    Entry e{n};
    struct stat st{};
    if (secrets) {
      std::string full = pathJoin({realDir, n});
      if (secrets->covers(full)) continue;
      char target[PATH_MAX];
      if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          ::realpath(full.c_str(), target) != nullptr && secrets->covers(target)) {
        continue;
      }
    }
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.size = st.st_size;
      e.mtime = st.st_mtim.tv_sec;
      e.mode = fsModeText(st.st_mode);
      e.isDir = S_ISDIR(st.st_mode);
      e.isLink = S_ISLNK(st.st_mode);
      if (e.isLink) {
        struct stat target{};
        if (::fstatat(dfd, n.c_str(), &target, 0) == 0) {
          e.isDir = S_ISDIR(target.st_mode);
          e.size = target.st_size;
          e.mtime = target.st_mtim.tv_sec;
        }
      }
    }
    entries.push_back(std::move(e));
    if (entries.size() >= limit) {
      truncated = true;
      break;
    }
  }
  ::closedir(d);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return toLowerASCII(a.name) < toLowerASCII(b.name);
  });
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j{{"name", e.name}, {"is_dir", e.isDir}, {"size", e.size}, {"mtime", e.mtime}, {"mode", e.mode}};
    if (e.isLink) j["is_symlink"] = true;
    list.push_back(std::move(j));
  }
  Json out{{"path", workspaceRel(res->root, res->path)}, {"entries", list}};
  if (truncated) out["truncated"] = true;
  J(w, out);
}

void handleFsRead(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto res = fsResolveRoot(r, r.query("path"));
  if (!res) return fsErr(w, res.error());
  if (credentialRefused(w, r, res->path)) return;
  auto f = openForRead(res->root, res->path);
  if (!f) return fsErr(w, f.error());
  if (openedSecretRefused(w, r, f->fd.get())) return;
  if (!S_ISREG(f->st.st_mode)) return fsErr(w, FsError{"file_not_regular", 0});
  if (f->st.st_size > fsReadMaxBytes()) return fsErr(w, FsError{"file_too_large", 0});
  std::string data;
  data.resize(static_cast<size_t>(f->st.st_size));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t got = ::pread(f->fd.get(), data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fsErr(w, FsError{"", errno});
    if (got == 0) break;
    off += static_cast<size_t>(got);
  }
  data.resize(off);
  std::string mime = sniffContentType(std::string_view(data).substr(0, 512));
  Headers& h = w.header();
  h.set("X-File-Mtime", std::to_string(f->st.st_mtim.tv_sec));
  h.set("X-File-Size", std::to_string(f->st.st_size));
  h.set("X-File-Mime", mime);
  if (isTextType(mime)) {
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-File-Encoding", "utf-8");
    w.writeHeader(200);
    w.write(data);
  } else {
    h.set("Content-Type", "application/octet-stream");
    h.set("X-File-Encoding", "base64");
    w.writeHeader(200);
    w.write(base64Encode(data));
  }
}

namespace {
// Writes content to a temporary sibling of leaf in dir, then renames it over leaf.
FsResult<void> writeViaTemp(int dir, const std::string& leaf, const std::function<FsResult<void>(int fd)>& fill) {
  TempWrite tw{dir, leaf + fsTempSuffix()};
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::openat(dir, tw.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tw.tmp.clear();
    return fsSysFail(errno);
  }
  UniqueFd owned(fd);
  if (auto st = fill(fd); !st) return st;
  if (owned.reset() != 0) return fsSysFail(errno);
  if (::renameat(dir, tw.tmp.c_str(), dir, leaf.c_str()) != 0) return fsSysFail(errno);
  tw.done = true;
  return {};
}
}  // namespace

void handleFsWrite(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeBody(r, {{"path", Json::value_t::string},
                             {"content", Json::value_t::string},
                             {"expected_mtime", Json::value_t::number_integer}});
  if (!body) return httpErr(w, 400, "invalid_body");
  std::string content = getString(*body, "content");
  int64_t expected = getInt(*body, "expected_mtime");
  if (static_cast<int64_t>(content.size()) > fsWriteMaxBytes()) return fsErr(w, FsError{"file_too_large", 0});
  auto res = fsResolveRoot(r, getString(*body, "path"));
  if (!res) return fsErr(w, res.error());
  if (isProtectedWritePath(res->root, res->path)) return httpErr(w, 403, "path_write_forbidden");
  if (credentialRefused(w, r, res->path)) return;
  if (auto st = statFollow(res->root, res->path); st) {
    if (!S_ISREG(st->st_mode)) return fsErr(w, FsError{"file_not_regular", 0});
    if (expected > 0 && expected != st->st_mtim.tv_sec) {
      return httpErr(w, 409, "mtime_mismatch:" + std::to_string(st->st_mtim.tv_sec));
    }
  }
  auto parent = fsOpenParent(res->root, res->path, true);
  if (!parent) return fsErr(w, parent.error());
  if (openedSecretRefused(w, r, parent->dir.get(), parent->leaf)) return;
  auto wrote = writeViaTemp(parent->dir.get(), parent->leaf, [&content](int fd) -> FsResult<void> {
    if (!writeAll(fd, content)) return fsSysFail(errno);
    return {};
  });
  if (!wrote) return fsErr(w, wrote.error());
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, 0) != 0) return fsErr(w, FsError{"", errno});
  J(w, Json{{"mtime", static_cast<int64_t>(st.st_mtim.tv_sec)}, {"size", static_cast<int64_t>(st.st_size)}});
}

void handleFsStat(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto res = fsResolveRoot(r, r.query("path"));
  if (!res) return fsErr(w, res.error());
  if (credentialRefused(w, r, res->path)) return;
  auto opened = fsOpen(res->root, res->path, O_PATH);
  if (!opened) return fsErr(w, opened.error());
  if (openedSecretRefused(w, r, opened->get())) return;
  FsResult<struct stat> st = statFollow(res->root, res->path);
  if (!st) return fsErr(w, st.error());
  Json out{{"name", pathBase(res->path)},
           {"path", workspaceRel(res->root, res->path)},
           {"is_dir", S_ISDIR(st->st_mode)},
           {"size", static_cast<int64_t>(st->st_size)},
           {"mtime", static_cast<int64_t>(st->st_mtim.tv_sec)},
           {"mode", fsModeText(st->st_mode)}};
  if (S_ISREG(st->st_mode) && st->st_size > 0) {
    if (auto f = openForRead(res->root, res->path); f && S_ISREG(f->st.st_mode)) {
      out["mime"] = sniffContentType(readHead(f->fd.get(), 512));
    }
  }
  J(w, out);
}

void handleFsDownload(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  auto res = fsResolveRoot(r, r.query("path"));
  if (!res) return fsErr(w, res.error());
  if (credentialRefused(w, r, res->path)) return;
  auto f = openForRead(res->root, res->path);
  if (!f) return fsErr(w, f.error());
  if (openedSecretRefused(w, r, f->fd.get())) return;
  if (!S_ISREG(f->st.st_mode)) return fsErr(w, FsError{"file_not_regular", 0});
  Headers& h = w.header();
  h.set("X-File-Mtime", std::to_string(f->st.st_mtim.tv_sec));
  std::string name = sanitizeFilename(pathBase(res->path));
  if (r.query("inline") == "1") {
    if (std::string t = inlinePreviewContentType(res->path); !t.empty()) h.set("Content-Type", t);
    h.set("Content-Disposition", "inline; filename=\"" + name + "\"");
    setInlineSafetyHeaders(w);
  } else {
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  }
  serveFile(w, r, f->fd.get(), name);
}

void handleFsUpload(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  bool overwrite = r.query("overwrite") == "1";
  const int64_t limit = fsWriteMaxBytes();
  if (r.bodyTooLarge) return httpErr(w, 400, "invalid_multipart");
  MultipartOptions opts;
  opts.memoryLimit = 33554432;
  opts.maxBodyBytes = static_cast<uint64_t>(limit) + 1048576;
  auto form = readMultipartRequest(r, opts);
  if (!form) return httpErr(w, 400, "invalid_multipart");
  const MultipartPart* part = form->file("file");
  if (!part) return httpErr(w, 400, "missing_file_field");
  std::string target = trimSpace(r.query("path"));
  if (target.empty() || target.ends_with("/")) target += sanitizeFilename(part->fileName);
  auto t = writeTarget(w, r, target);
  if (!t) return;
  const std::string* root = &t->root;
  const std::string* abs = &t->abs;
  if (static_cast<int64_t>(part->size) > limit) return fsErr(w, FsError{"file_too_large", 0});
  if (statFollow(*root, *abs) && !overwrite) return httpErr(w, 409, "exists");
  auto parent = fsOpenParent(*root, *abs, true);
  if (!parent) return fsErr(w, parent.error());
  if (openedSecretRefused(w, r, parent->dir.get(), parent->leaf)) return;
  auto src = part->open();
  if (!src) return fsErr(w, FsError{"", EIO});
  uint64_t copied = 0;
  bool tooLarge = false;
  auto wrote = writeViaTemp(parent->dir.get(), parent->leaf, [&](int fd) -> FsResult<void> {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t got = ::read(src->get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fsSysFail(errno);
      if (got == 0) return {};
      size_t take = static_cast<size_t>(std::min<int64_t>(got, limit + 1 - static_cast<int64_t>(copied)));
      if (!writeAll(fd, std::string_view(buf.data(), take))) return fsSysFail(errno);
      copied += take;
      if (static_cast<int64_t>(copied) > limit) {
        tooLarge = true;
        return fsFail("file_too_large");
      }
    }
  });
  if (tooLarge) return fsErr(w, FsError{"file_too_large", 0});
  if (!wrote) return fsErr(w, wrote.error());
  Json out{{"success", true}, {"path", workspaceRel(*root, *abs)}, {"size", static_cast<int64_t>(copied)}};
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, 0) == 0) out["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  J(w, out);
}

void handleFsRename(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeBody(r, {{"from", Json::value_t::string}, {"to", Json::value_t::string}});
  if (!body) return httpErr(w, 400, "invalid_body");
  auto root = fsRootBase(r);
  if (!root) return fsErr(w, root.error());
  auto from = fsResolveFor(r, *root, getString(*body, "from"));
  if (!from) return fsErr(w, from.error());
  auto to = fsResolveFor(r, *root, getString(*body, "to"));
  if (!to) return fsErr(w, to.error());
  if (*from == *root || *to == *root) return httpErr(w, 400, "cannot_rename_root");
  if (isProtectedWritePath(*root, *from) || isProtectedWritePath(*root, *to)) {
    return httpErr(w, 403, "path_write_forbidden");
  }
  if (credentialRefused(w, r, *from, true) || credentialRefused(w, r, *to)) return;
  if (auto st = statFollow(*root, *from); !st) return fsErr(w, st.error());
  if (statFollow(*root, *to)) return httpErr(w, 409, "destination_exists");
  auto src = fsOpenParent(*root, *from, false);
  if (!src) return fsErr(w, src.error());
  if (openedSecretRefused(w, r, src->dir.get(), src->leaf, true)) return;
  auto dst = fsOpenParent(*root, *to, true);
  if (!dst) return fsErr(w, dst.error());
  if (openedSecretRefused(w, r, dst->dir.get(), dst->leaf)) return;
  // No replace: a destination that appeared since the check is not overwritten.
  if (::renameat2(src->dir.get(), src->leaf.c_str(), dst->dir.get(), dst->leaf.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return httpErr(w, 409, "destination_exists");
    return fsErr(w, FsError{"", errno});
  }
  J(w, Json{{"success", true}, {"from", workspaceRel(*root, *from)}, {"to", workspaceRel(*root, *to)}});
}

void handleFsDelete(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeBody(r, {{"path", Json::value_t::string}, {"recursive", Json::value_t::boolean}});
  if (!body) return httpErr(w, 400, "invalid_body");
  auto root = fsRootBase(r);
  if (!root) return fsErr(w, root.error());
  auto abs = resolveSafeLeaf(*root, getString(*body, "path"));
  if (!abs) return fsErr(w, abs.error());
  if (*abs == *root) return httpErr(w, 400, "cannot_delete_root");
  if (isProtectedWritePath(*root, *abs)) return httpErr(w, 403, "path_write_forbidden");
  if (credentialRefused(w, r, *abs, true, true)) return;
  auto parent = fsOpenParent(*root, *abs, false);
  if (!parent) return fsErr(w, parent.error());
  if (openedSecretRefused(w, r, parent->dir.get(), parent->leaf, true)) return;
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fsErr(w, FsError{"", errno});
  }
  if (S_ISDIR(st.st_mode)) {
    if (dirHasEntries(parent->dir.get(), parent->leaf) && !getBool(*body, "recursive")) {
      return httpErr(w, 409, "directory_not_empty");
    }
    if (int err = removeTreeAt(parent->dir.get(), parent->leaf); err != 0) return fsErr(w, FsError{"", err});
  } else if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), 0) != 0) {
    return fsErr(w, FsError{"", errno});
  }
  J(w, Json{{"success", true}, {"path", workspaceRel(*root, *abs)}});
}

void handleFsMkdir(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeBody(r, {{"path", Json::value_t::string}});
  if (!body) return httpErr(w, 400, "invalid_body");
  auto t = writeTarget(w, r, getString(*body, "path"));
  if (!t) return;
  const std::string* root = &t->root;
  const std::string* abs = &t->abs;
  auto parent = fsOpenParent(*root, *abs, true);
  if (!parent) return fsErr(w, parent.error());
  if (openedSecretRefused(w, r, parent->dir.get(), parent->leaf)) return;
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  if (::mkdirat(parent->dir.get(), parent->leaf.c_str(), 0755) != 0) {
    int err = errno;
    struct stat st{};
    if (err != EEXIST) return fsErr(w, FsError{"", err});
    // An existing folder is success; an existing file is a plain failure.
    if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
      return fsErr(w, FsError{"", EEXIST});
    }
  }
  J(w, Json{{"success", true}, {"path", workspaceRel(*root, *abs)}});
}

void handleFsTouch(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "POST")) return;
  auto body = decodeBody(r, {{"path", Json::value_t::string}});
  if (!body) return httpErr(w, 400, "invalid_body");
  auto t = writeTarget(w, r, getString(*body, "path"));
  if (!t) return;
  const std::string* root = &t->root;
  const std::string* abs = &t->abs;
  if (statFollow(*root, *abs)) return httpErr(w, 409, "exists");
  auto parent = fsOpenParent(*root, *abs, true);
  if (!parent) return fsErr(w, parent.error());
  if (openedSecretRefused(w, r, parent->dir.get(), parent->leaf)) return;
  // own-place: link-free: relative to a folder opened from the trusted root, O_NOFOLLOW at every step
  int fd = ::openat(parent->dir.get(), parent->leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return httpErr(w, 409, "exists");
    return fsErr(w, FsError{"", errno});
  }
  ::close(fd);
  J(w, Json{{"success", true}, {"path", workspaceRel(*root, *abs)}});
}

void handleRuntimeFlags(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, "GET")) return;
  J(w, Json{{"use_native_files", useNativeFiles()}, {"audit_enabled", auditEnabled()}});
}

void registerFsRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/fs/roots", RC::WA, handleFsRoots);
  bindRoute(router, "/api/fs/list", RC::WA, handleFsList);
  bindRoute(router, "/api/fs/read", RC::WA, handleFsRead);
  bindRoute(router, "/api/fs/write", RC::WA, handleFsWrite);
  bindRoute(router, "/api/fs/stat", RC::WA, handleFsStat);
  bindRoute(router, "/api/fs/download", RC::AuthOnly, handleFsDownload);
  bindRoute(router, "/api/fs/upload", RC::AuthOnly, handleFsUpload);
  router.setBodyLimit("/api/fs/upload", fsUploadBodyLimit, true);
  bindRoute(router, "/api/fs/rename", RC::WA, handleFsRename);
  bindRoute(router, "/api/fs/delete", RC::WA, handleFsDelete);
  bindRoute(router, "/api/fs/mkdir", RC::WA, handleFsMkdir);
  bindRoute(router, "/api/fs/touch", RC::WA, handleFsTouch);
  bindRoute(router, "/api/runtime/flags", RC::WA, handleRuntimeFlags);
  bindRoute(router, "/api/fs/favorites/list", RC::WA, handleFsFavoritesList);
  bindRoute(router, "/api/fs/favorites/add", RC::WA, handleFsFavoritesAdd);
  bindRoute(router, "/api/fs/favorites/remove", RC::WA, handleFsFavoritesRemove);
  bindRoute(router, kFsSendPathRoute, RC::WA, handleFsSendPath);
  bindRoute(router, "/api/fs/search", RC::WA, handleFsSearch);
  bindRoute(router, "/api/fs/grep", RC::WA, handleFsGrep);
  bindRoute(router, "/api/fs/diff", RC::WA, handleFsDiff);
  bindRoute(router, "/api/fs/watch", RC::AuthOnly, handleFsWatch);
}

}  // namespace zanu
