#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"

namespace zanu {
namespace {

Status opError(const char* op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + errnoText(err));
}

}  // namespace

std::string pathClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return pathClean(joined);
}

std::string pathDir(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return pathClean(dir);
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

bool pathIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  std::string clean = pathClean(path);
  std::string parent = pathDir(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have created it in the meantime.
    if (err == EEXIST && isDirectory(clean)) return {};
    return opError("mkdir", path, err);
  }
  // The umask must not narrow the requested mode.
  if (::chmod(clean.c_str(), mode) != 0) return opError("chmod", path, errno);
  return {};
}

namespace {

void syncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

namespace {

// Writes data to the open fd, sets its mode and flushes it; on any failure the file at path
// (the one fd was opened on) is removed. Closes fd either way.
Status writeFlushedOrRemove(int fd, const std::string& path, std::string_view data, mode_t mode) {
  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return opError(op, path, err);
  };
  if (!writeAll(fd, data)) return abandon("write", errno);
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return opError("close", path, err);
  }
  return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = pathDir(path);
  std::string tmpl = pathJoin({dir, "." + pathBase(path) + ".tmp-XXXXXX"});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return opError("open", tmpl, errno);
  if (auto st = writeFlushedOrRemove(fd, tmpl, data, mode); !st) return st;
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail("rename " + tmpl + " " + path + ": " + errnoText(err));
  }
  // Make the rename itself durable.
  syncDir(dir);
  return {};
}

int replaceBySwap(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // from now names the old entry.
    if (::unlink(from.c_str()) == 0) return 0;
    int err = errno;
    // A folder (or anything unlink refuses) goes back where it was, as rename would have
    // refused to replace it.
    ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return err;
  }
  // Nothing at to yet, or a file system without exchange: a plain rename.
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status writeNewFileDurable(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return opError("open", path, errno);
  if (auto st = writeFlushedOrRemove(fd, path, data, mode); !st) return st;
  // The new entry itself.
  syncDir(pathDir(path));
  return {};
}

Status appendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return opError("open", path, errno);
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return opError("write", path, err);
  }
  if (::close(fd) != 0) return opError("close", path, errno);
  return {};
}

std::string homeDir() {
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "";
}

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return pathJoin({home, path.substr(2)});
}

std::string tempDir() {
  if (auto t = getEnv("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status writeFileDirect(const std::string& path, std::string_view data, mode_t mode, bool createNew) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (createNew ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  if (!writeAll(fd.get(), data)) return fail("write " + path + ": " + errnoText(errno));
  if (fd.reset() != 0) return fail("close " + path + ": " + errnoText(errno));
  return {};
}

}  // namespace zanu
