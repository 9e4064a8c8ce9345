#include "core/foreign_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/confined_fs.h"

namespace zanu {

namespace {

std::vector<std::string> relElements(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

Error opErr(const char* op, const std::string& path, int err) {
  if (err == EXDEV || err == ELOOP) return Error(std::string(op) + " " + path + ": a link on the path is not followed");
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

Status opError(const char* op, const std::string& path, int err) { return std::unexpected(opErr(op, path, err)); }

// The trusted folder itself, made (links and all, as the server chose it) when asked.
std::expected<UniqueFd, int> openRoot(const std::string& root, bool create, mode_t mode) {
  if (!pathIsAbs(root)) return std::unexpected(EINVAL);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // own-place: the trusted folder is the server's choice; what lies below it is walked link-free.
    if (!mkdirAll(root, mode)) return std::unexpected(ENOENT);
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// A name for a file nobody can guess, so nobody can put a link there first.
std::string freshName(std::string_view base) {
  unsigned char r[12];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string name = "." + std::string(base.substr(0, 100)) + ".tmp-";
  for (unsigned char c : r) {
    name += hex[c >> 4];
    name += hex[c & 15];
  }
  return name;
}

struct OpenedParent {
  UniqueFd dir;
  std::string name;
};

std::expected<OpenedParent, Error> openParent(const ForeignPath& p, bool create, mode_t dirMode, const char* op) {
  auto elems = relElements(p.rel);
  if (elems.empty()) return std::unexpected(Error(std::string(op) + " " + p.full() + ": no file name"));
  for (const auto& e : elems) {
    if (e == "..") return std::unexpected(opErr(op, p.full(), EXDEV));
  }
  auto dir = openForeignDir(p.parent(), create, dirMode);
  if (!dir) return std::unexpected(opErr(op, p.full(), dir.error()));
  return OpenedParent{std::move(*dir), elems.back()};
}

Status writeNamed(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o, bool replace) {
  auto parent = openParent(p, o.makeDirs, o.dirMode, "write");
  if (!parent) return std::unexpected(parent.error());
  const int dfd = parent->dir.get();
  const std::string name = replace ? freshName(parent->name) : parent->name;
  UniqueFd fd(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, o.mode));
  if (!fd) return opError("open", p.full(), errno);
  auto abandon = [&](const char* op, int err) {
    fd.reset();
    ::unlinkat(dfd, name.c_str(), 0);
    return opError(op, p.full(), err);
  };
  if (!writeAll(fd.get(), data)) return abandon("write", errno);
  if (::fchmod(fd.get(), o.mode) != 0) return abandon("chmod", errno);
  if (o.durable && ::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (fd.reset() != 0) return abandon("close", errno);
  if (replace && ::renameat(dfd, name.c_str(), dfd, parent->name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, name.c_str(), 0);
    return opError("rename", p.full(), err);
  }
  if (o.durable) ::fsync(dfd);
  return {};
}

}  // namespace

std::string ForeignPath::full() const { return rel.empty() ? pathClean(root) : pathJoin({root, rel}); }

ForeignPath ForeignPath::parent() const {
  auto elems = relElements(rel);
  std::string up;
  for (size_t i = 0; i + 1 < elems.size(); i++) up += (up.empty() ? "" : "/") + elems[i];
  return ForeignPath{root, up};
}

ForeignPath ForeignPath::child(std::string_view name) const {
  return ForeignPath{root, rel.empty() ? std::string(name) : rel + "/" + std::string(name)};
}

std::optional<ForeignPath> foreignPathUnder(std::string_view root, std::string_view full) {
  const std::string r = pathClean(root);
  const std::string f = pathClean(full);
  if (!pathIsAbs(r) || !pathIsAbs(f)) return std::nullopt;
  const std::string prefix = r == "/" ? r : r + "/";
  if (!f.starts_with(prefix) || f.size() == prefix.size()) return std::nullopt;
  return ForeignPath{r, f.substr(prefix.size())};
}

std::expected<UniqueFd, int> openForeignDir(const ForeignPath& p, bool create, mode_t mode) {
  auto root = openRoot(p.root, create, mode);
  if (!root) return root;
  auto elems = relElements(p.rel);
  for (const auto& e : elems) {
    if (e == "..") return std::unexpected(EXDEV);
  }
  if (!create) {
    if (elems.empty()) return root;
    return openBeneathNoLinks(root->get(), p.rel, O_PATH | O_DIRECTORY);
  }
  if (elems.empty()) return root;
  // Most folders are there already (every write asks for its folder): found with one open that
  // follows no link; a missing one is made below the deepest folder that is there. Any other
  // failure is left to the walk below, which tells what stands in the way.
  UniqueFd cur;
  size_t have = elems.size();
  for (; have > 0; have--) {
    std::string prefix;
    for (size_t i = 0; i < have; i++) prefix += (i == 0 ? "" : "/") + elems[i];
    auto fd = openBeneathNoLinks(root->get(), prefix, O_PATH | O_DIRECTORY);
    if (fd) {
      cur = std::move(*fd);
      break;
    }
    if (fd.error() != ENOENT) {
      have = 0;
      break;
    }
  }
  if (have == elems.size()) return cur;
  if (!cur) cur = std::move(*root);
  // One folder at a time: made when missing, opened without following a link either way.
  for (size_t i = have; i < elems.size(); i++) {
    const char* name = elems[i].c_str();
    int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), name, mode) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // The umask must not narrow the mode of a folder made here.
      if (fd >= 0) ::fchmod(fd, mode);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st{};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = EXDEV;
      }
      return std::unexpected(err);
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

std::expected<RequestFile, FileRefusal> openForeignFile(const ForeignPath& p) {
  auto root = openRoot(p.root, false, 0);
  if (!root) {
    const int err = root.error();
    return std::unexpected(FileRefusal{err == ENOENT || err == ENOTDIR ? FileRefusal::Kind::Missing
                                                                       : FileRefusal::Kind::Failed,
                                       err, {}});
  }
  for (const auto& e : relElements(p.rel)) {
    if (e == "..") return std::unexpected(FileRefusal{FileRefusal::Kind::NotRegular, EXDEV, {}});
  }
  FileReadRules rules;
  rules.followLinks = false;
  rules.secretsOnlyWhenElsewhere = true;
  return openRequestFileBeneath(root->get(), p.rel, p.full(), rules);
}

std::expected<std::string, FileRefusal> readForeignFile(const ForeignPath& p, uint64_t maxBytes) {
  auto f = openForeignFile(p);
  if (!f) return std::unexpected(f.error());
  if (static_cast<uint64_t>(f->st.st_size) > maxBytes) {
    return std::unexpected(FileRefusal{FileRefusal::Kind::TooLarge, 0, std::to_string(maxBytes)});
  }
  return readOpenedFile(f->fd.get(), maxBytes);
}

Result<std::optional<std::string>> readForeignFileIfAny(const ForeignPath& p, uint64_t maxBytes) {
  auto text = readForeignFile(p, maxBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == FileRefusal::Kind::Missing) return std::optional<std::string>();
  return fail("read " + p.full() + ": " + text.error().refusalText());
}

Status writeForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o) {
  return writeNamed(p, data, o, true);
}

Status createForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o) {
  return writeNamed(p, data, o, false);
}

Result<UniqueFd> openForeignAppend(const ForeignPath& p, const ForeignWriteOptions& o) {
  auto parent = openParent(p, o.makeDirs, o.dirMode, "append");
  if (!parent) return std::unexpected(parent.error());
  const int dfd = parent->dir.get();
  const char* name = parent->name.c_str();
  // Anything but a regular file is refused before it is opened.
  struct stat pre{};
  if (::fstatat(dfd, name, &pre, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(pre.st_mode)) return std::unexpected(opErr("append", p.full(), EXDEV));
    if (!S_ISREG(pre.st_mode)) return fail("append " + p.full() + ": not a regular file");
  }
  UniqueFd fd(::openat(dfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, o.mode));
  if (!fd) return std::unexpected(opErr("open", p.full(), errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(opErr("stat", p.full(), errno));
  if (!S_ISREG(st.st_mode)) return fail("append " + p.full() + ": not a regular file");
  // A second name means the bytes would land in a file that also stands elsewhere.
  if (st.st_nlink > 1) return fail("append " + p.full() + ": the file has another name (a hard link)");
  return fd;
}

Status appendForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o) {
  auto opened = openForeignAppend(p, o);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return opError("stat", p.full(), errno);
  if (!writeAll(fd.get(), data) || (o.durable && ::fsync(fd.get()) != 0)) {
    int err = errno;
    // A torn line would spoil what follows: the file goes back as it was.
    [[maybe_unused]] int t = ::ftruncate(fd.get(), st.st_size);
    return opError("write", p.full(), err);
  }
  if (fd.reset() != 0) return opError("close", p.full(), errno);
  return {};
}

Status makeForeignDirs(const ForeignPath& p, mode_t mode) {
  auto dir = openForeignDir(p, true, mode);
  if (!dir) return opError("mkdir", p.full(), dir.error());
  return {};
}

Status renameForeign(const ForeignPath& from, std::string_view toName) {
  auto parent = openParent(from, false, 0, "rename");
  if (!parent) return std::unexpected(parent.error());
  if (toName.empty() || toName.find('/') != std::string_view::npos || toName == "." || toName == "..") {
    return fail("rename " + from.full() + ": invalid name " + quoteQ(toName));
  }
  const std::string to(toName);
  if (::renameat(parent->dir.get(), parent->name.c_str(), parent->dir.get(), to.c_str()) != 0) {
    return opError("rename", from.full(), errno);
  }
  return {};
}

Status removeForeign(const ForeignPath& p) {
  auto parent = openParent(p, false, 0, "remove");
  if (!parent) {
    // No folder, nothing to remove.
    if (auto st = statForeign(p.parent()); !st && st.error() == ENOENT) return {};
    return std::unexpected(parent.error());
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return opError("remove", p.full(), errno);
  }
  return {};
}

std::expected<struct stat, int> statForeign(const ForeignPath& p) {
  auto root = openRoot(p.root, false, 0);
  if (!root) return std::unexpected(root.error());
  auto fd = openBeneathNoLinks(root->get(), p.rel, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  return st;
}

}  // namespace zanu
