#include "core/foreign_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zanu {

std::expected<ForeignListing, int> listForeignDir(const ForeignPath& p, size_t maxEntries) {
  auto dir = openForeignDir(p, false);
  if (!dir) return std::unexpected(dir.error());
  // A folder kept open may serve other threads: the listing reads through a description of its
  // own, so no read position is shared.
  // own-place: the folder itself, just opened link-free below its trusted folder
  int fd = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  ForeignListing out;
  size_t looked = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      out.readErr = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (looked++ >= maxEntries) {
      out.cut = true;
      break;
    }
    ForeignEntry entry;
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.name = e->d_name;
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

}  // namespace zanu
