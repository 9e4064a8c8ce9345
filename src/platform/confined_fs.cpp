#include "platform/confined_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zanu {

namespace {

std::atomic<bool> g_noOpenat2{false};
std::atomic<bool> g_forceWalk{false};

std::vector<std::string_view> relElements(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

std::expected<UniqueFd, int> openWithOpenat2(int dirfd, const std::string& rel, int flags, mode_t mode,
                                             bool noLinks) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(errno);
  }
}

// Every element opened on its own without following a link: a link anywhere on the way fails.
std::expected<UniqueFd, int> openByWalk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  auto elems = relElements(rel);
  for (auto e : elems) {
    if (e == "..") return std::unexpected(EXDEV);
  }
  if (elems.empty()) {
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < elems.size(); i++) {
    std::string name(elems[i]);
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A link where a folder should be: report it as leaving the folder.
      struct stat st{};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = EXDEV;
      }
      return std::unexpected(err);
    }
    cur = UniqueFd(fd);
    at = cur.get();
  }
  std::string last(elems.back());
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    struct stat st{};
    // A link at the end: ELOOP, or ENOTDIR where a folder was asked for.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = EXDEV;
    }
    return std::unexpected(err);
  }
  if (flags & O_PATH) {
    // O_PATH|O_NOFOLLOW opens a link itself; the walk never hands one out.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return std::unexpected(EXDEV);
    }
  }
  return UniqueFd(fd);
}

std::expected<UniqueFd, int> openConfined(int dirfd, std::string_view rel, int flags, mode_t mode, bool noLinks) {
  if (!rel.empty() && rel.front() == '/') return std::unexpected(EXDEV);
  if (!g_forceWalk.load() && !g_noOpenat2.load()) {
    std::string path = rel.empty() ? "." : std::string(rel);
    auto fd = openWithOpenat2(dirfd, path, flags, mode, noLinks);
    if (!fd && noLinks && fd.error() == ELOOP) return std::unexpected(EXDEV);
    if (fd || fd.error() != ENOSYS) return fd;
    g_noOpenat2.store(true);
  }
  return openByWalk(dirfd, rel, flags, mode);
}

}  // namespace

std::expected<UniqueFd, int> openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  return openConfined(dirfd, rel, flags, mode, false);
}

std::expected<UniqueFd, int> openBeneathNoLinks(int dirfd, std::string_view rel, int flags, mode_t mode) {
  return openConfined(dirfd, rel, flags, mode, true);
}

bool kernelConfinedOpen() { return !g_forceWalk.load() && !g_noOpenat2.load(); }

void forceConfinedWalkForTesting(bool on) { g_forceWalk.store(on); }

}  // namespace zanu
