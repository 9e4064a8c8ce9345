#include "core/foreign_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"

namespace zanu {

namespace {

Status linkErr(const char* op, const ForeignPath& p, int err) {
  if (err == EXDEV || err == ELOOP) return fail(std::string(op) + " " + p.full() + ": a link on the path is not followed");
  return fail(std::string(op) + " " + p.full() + ": " + errnoText(err));
}

// p's folder opened link-free, and p's own name; EINVAL for a path without a name.
std::expected<std::pair<ForeignDir, std::string>, int> openEntryParent(const ForeignPath& p, bool create) {
  const std::string name = pathBase(p.rel);
  if (p.rel.empty() || name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto dir = openForeignDir(p.parent(), create, 0755);
  if (!dir) return std::unexpected(dir.error());
  return std::make_pair(std::move(*dir), name);
}

std::expected<std::string, int> linkTextAt(int dirfd, const char* name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A folder's entries read through a description of its own, without "." and "..".
std::expected<std::vector<std::string>, int> namesIn(int dirfd, size_t max, bool& cut) {
  // own-place: a folder opened link-free below its trusted folder
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> out;
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (out.size() >= max) {
      cut = true;
      break;
    }
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  return out;
}

// The folder named name in dirfd, opened without following a link.
UniqueFd openSubdir(int dirfd, const std::string& name) {
  // own-place: an entry of a folder opened link-free, itself opened without following a link
  return UniqueFd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

struct WalkBudget {
  size_t left;
  size_t maxDepth;
};

bool walkAt(int dirfd, const std::string& prefix, size_t depth, WalkBudget& b,
            const std::function<void(const std::string&, const struct stat&, const std::string&)>& visit) {
  if (depth > b.maxDepth) return false;
  bool cut = false;
  auto names = namesIn(dirfd, b.left, cut);
  if (!names) return false;
  b.left -= names->size();
  for (const std::string& name : *names) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while it was looked at
      return false;
    }
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::string text;
    if (S_ISLNK(st.st_mode)) {
      auto t = linkTextAt(dirfd, name.c_str());
      if (!t) return false;
      text = std::move(*t);
    }
    visit(rel, st, text);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = openSubdir(dirfd, name);
      if (!sub || !walkAt(sub.get(), rel, depth + 1, b, visit)) return false;
    }
  }
  return !cut;
}

}  // namespace

std::expected<struct stat, int> lstatForeignEntry(const ForeignPath& p) {
  for (int attempt = 0;;) {
    auto parent = openEntryParent(p, false);
    if (!parent) return std::unexpected(parent.error());
    struct stat st{};
    if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (foreignDirGone(parent->first, p.parent(), err, attempt)) continue;
      return std::unexpected(err);
    }
    return st;
  }
}

std::expected<std::string, int> readForeignLink(const ForeignPath& p) {
  for (int attempt = 0;;) {
    auto parent = openEntryParent(p, false);
    if (!parent) return std::unexpected(parent.error());
    auto text = linkTextAt(parent->first.get(), parent->second.c_str());
    if (!text && foreignDirGone(parent->first, p.parent(), text.error(), attempt)) continue;
    return text;
  }
}

bool walkForeignTree(const ForeignPath& p, size_t maxEntries, size_t maxDepth,
                     const std::function<void(const std::string&, const struct stat&, const std::string&)>& visit) {
  auto dir = openForeignDir(p, false);
  if (!dir) return false;
  WalkBudget b{maxEntries, maxDepth};
  return walkAt(dir->get(), "", 0, b, visit);
}

Status linkForeign(const std::string& target, const ForeignPath& p, bool makeDirs) {
  for (int attempt = 0;;) {
    auto parent = openEntryParent(p, makeDirs);
    if (!parent) return linkErr("symlink", p, parent.error());
    const int dfd = parent->first.get();
    const char* name = parent->second.c_str();
    // What stands there goes first: a file or a link as itself, a folder only when empty.
    if (::unlinkat(dfd, name, 0) != 0 && (errno == EISDIR || errno == EPERM)) (void)::unlinkat(dfd, name, AT_REMOVEDIR);
    if (::symlinkat(target.c_str(), dfd, name) != 0) {
      const int err = errno;
      if (foreignDirGone(parent->first, p.parent(), err, attempt)) continue;
      return linkErr("symlink", p, err);
    }
    return {};
  }
}

}  // namespace zanu
