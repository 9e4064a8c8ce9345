#include "core/foreign_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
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

std::string joinElements(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i == 0 ? "" : "/") + elems[i];
  return out;
}

// The key of a folder: the trusted folder and the path below it.
std::string dirKey(const std::string& root, const std::vector<std::string>& elems, size_t n) {
  std::string key = root;
  key += '\0';
  key += joinElements(elems, n);
  return key;
}

using SharedFd = std::shared_ptr<const UniqueFd>;

// How a kept folder is looked for: path from at (AT_FDCWD and the full path, or a folder on the
// way that this thread's scope already vouched for and the path below it), whose last depth
// elements are looked at one by one.
struct Way {
  int at = AT_FDCWD;
  std::string path;
  size_t depth = 0;
};

// Folders kept open across calls, each with the identity it had when opened.
class KeptDirs {
 public:
  // The folder kept for key when the very same folder still stands where way leads, reached
  // without a link: each of the way's elements is looked at as itself (a stat of the whole path
  // follows a link on an earlier element, so a folder moved outside and linked back would still
  // pass). Null otherwise.
  SharedFd find(const std::string& key, const Way& way) {
    Entry e;
    {
      std::lock_guard lock(mu_);
      auto it = byKey_.find(key);
      if (it == byKey_.end()) return nullptr;
      e = it->second;
    }
    if (standsAt(way, e)) return e.fd;
    forget(key, e.fd);
    return nullptr;
  }
  void keep(const std::string& key, const SharedFd& fd) {
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return;
    std::lock_guard lock(mu_);
    // Bounded: past it the kept folders are let go (each closes once its last user is done).
    if (byKey_.size() >= kMaxKept && !byKey_.contains(key)) byKey_.clear();
    byKey_[key] = Entry{fd, st.st_dev, st.st_ino};
  }
  // Forgets key (only while it still holds fd, when given).
  void forget(const std::string& key, const SharedFd& fd = nullptr) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end() && (!fd || it->second.fd == fd)) byKey_.erase(it);
  }

 private:
  static constexpr size_t kMaxKept = 256;
  struct Entry {
    SharedFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // One stat per element of the way, none following a link: the folders on the way are
  // folders, the last one the very folder kept.
  static bool standsAt(const Way& way, const Entry& e) {
    // own-place: stats of the path's elements, to compare with the folder opened link-free; nothing is opened
    struct stat st{};
    if (::fstatat(way.at, way.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != e.dev || st.st_ino != e.ino) {
      return false;
    }
    if (way.depth < 2) return true;
    std::string prefix = way.path;
    size_t end = prefix.size();
    for (size_t i = 1; i < way.depth; i++) {
      end = prefix.rfind('/', end - 1);
      if (end == std::string::npos || end == 0) return false;
      prefix[end] = '\0';
      // own-place: as above
      if (::fstatat(way.at, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> byKey_;
};

KeptDirs& keptDirs() {
  static auto* k = new KeptDirs;  // never destroyed: writers may run during exit
  return *k;
}

// Files appended to turn after turn (a history's logs), kept open to append. A file is known
// by its device and inode, which no other file can take while this process holds it open: a
// name whose look finds that very file is appended to through the kept descriptor. One not
// used for a while is let go, so that a removed file's space is not held.
class KeptAppends {
  using Clock = std::chrono::steady_clock;

 public:
  SharedFd find(const struct stat& st) {
    const auto now = Clock::now();
    std::vector<SharedFd> idle;  // closed after the lock
    std::lock_guard lock(mu_);
    sweep(now, idle);
    auto it = byFile_.find({st.st_dev, st.st_ino});
    if (it == byFile_.end()) return nullptr;
    it->second.used = now;
    return it->second.fd;
  }
  void keep(const struct stat& st, SharedFd fd) {
    const auto now = Clock::now();
    std::map<FileID, Entry> dropped;  // closed after the lock
    std::vector<SharedFd> idle;
    std::lock_guard lock(mu_);
    sweep(now, idle);
    // Bounded: past it the kept files are let go (each closes once its last user is done).
    if (byFile_.size() >= kMaxKept) std::swap(byFile_, dropped);
    byFile_[{st.st_dev, st.st_ino}] = Entry{std::move(fd), now};
  }
  void setIdle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mu_);
    idle_ = idle;
  }

 private:
  using FileID = std::pair<dev_t, ino_t>;
  static constexpr size_t kMaxKept = 64;
  struct Entry {
    SharedFd fd;
    Clock::time_point used;
  };
  // Files unused for the idle time are let go, looked over at most once in that time.
  void sweep(Clock::time_point now, std::vector<SharedFd>& idle) {
    if (now - swept_ < idle_) return;
    swept_ = now;
    std::erase_if(byFile_, [&](auto& kv) {
      if (now - kv.second.used < idle_) return false;
      idle.push_back(std::move(kv.second.fd));
      return true;
    });
  }
  std::mutex mu_;
  std::map<FileID, Entry> byFile_;
  Clock::time_point swept_;
  Clock::duration idle_ = std::chrono::seconds(10);
};

KeptAppends& keptAppends() {
  static auto* k = new KeptAppends;  // never destroyed: writers may run during exit
  return *k;
}

ForeignDirMemo* dirMemo() { return ThreadMemoScope<ForeignDirMemo>::current(); }

}  // namespace

struct ForeignDirMemo {
  std::unordered_map<std::string, SharedFd> dirs;
};

ForeignDirScope::ForeignDirScope() = default;
ForeignDirScope::~ForeignDirScope() = default;

namespace {

SharedFd scopeDir(const std::string& key) {
  ForeignDirMemo* m = dirMemo();
  if (m == nullptr) return nullptr;
  auto it = m->dirs.find(key);
  return it == m->dirs.end() ? nullptr : it->second;
}

void scopeKeep(const std::string& key, const SharedFd& fd) {
  if (ForeignDirMemo* m = dirMemo()) m->dirs[key] = fd;
}

void forgetDir(const std::string& key) {
  if (ForeignDirMemo* m = dirMemo()) m->dirs.erase(key);
  keptDirs().forget(key);
}

// The trusted folder itself, made (links and all, as the server chose it) when asked. Kept by
// the thread's scope only: it is opened again only when a folder below it is.
std::expected<ForeignDir, int> openRoot(const std::string& root, bool create, mode_t mode) {
  if (!pathIsAbs(root)) return std::unexpected(EINVAL);
  const std::string key = dirKey(root, {}, 0);
  if (SharedFd fd = scopeDir(key)) return ForeignDir(std::move(fd), true);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // own-place: the trusted folder is the server's choice; what lies below it is walked link-free.
    if (!mkdirAll(root, mode)) return std::unexpected(ENOENT);
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(errno);
  auto shared = std::make_shared<const UniqueFd>(fd);
  scopeKeep(key, shared);
  return ForeignDir(std::move(shared), false);
}

// A folder below its trusted folder opened just now: kept for later calls.
SharedFd keepShared(const std::string& key, UniqueFd fd) {
  auto shared = std::make_shared<const UniqueFd>(std::move(fd));
  keptDirs().keep(key, shared);
  scopeKeep(key, shared);
  return shared;
}

ForeignDir keepDir(const std::string& key, UniqueFd fd) { return ForeignDir(keepShared(key, std::move(fd)), false); }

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
  ForeignDir dir;
  std::string name;
  ForeignPath at;  // the folder as it was asked for
};

bool hasDotDot(std::string_view rel) {
  for (size_t at = rel.find(".."); at != std::string_view::npos; at = rel.find("..", at + 1)) {
    if ((at == 0 || rel[at - 1] == '/') && (at + 2 == rel.size() || rel[at + 2] == '/')) return true;
  }
  return false;
}

std::expected<OpenedParent, Error> openParent(const ForeignPath& p, bool create, mode_t dirMode, const char* op) {
  // The usual "folder/name": split at the last slash, without taking the path apart.
  const size_t slash = p.rel.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(p.rel) : std::string_view(p.rel).substr(slash + 1);
  if (!name.empty() && name != "." && !hasDotDot(p.rel)) {
    ForeignPath at{p.root, slash == std::string::npos ? "" : p.rel.substr(0, slash)};
    auto dir = openForeignDir(at, create, dirMode);
    if (!dir) return std::unexpected(opErr(op, p.full(), dir.error()));
    return OpenedParent{std::move(*dir), std::string(name), std::move(at)};
  }
  auto elems = relElements(p.rel);
  if (elems.empty()) return std::unexpected(Error(std::string(op) + " " + p.full() + ": no file name"));
  for (const auto& e : elems) {
    if (e == "..") return std::unexpected(opErr(op, p.full(), EXDEV));
  }
  ForeignPath at = p.parent();
  auto dir = openForeignDir(at, create, dirMode);
  if (!dir) return std::unexpected(opErr(op, p.full(), dir.error()));
  return OpenedParent{std::move(*dir), elems.back(), std::move(at)};
}

// A call in a kept folder that found the folder gone (removed since it was looked at) is tried
// once more in the folder opened again.
bool keptFolderGone(const OpenedParent& parent, int err, int& attempt) {
  return foreignDirGone(parent.dir, parent.at, err, attempt);
}

Status writeNamed(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o, bool replace) {
  for (int attempt = 0;;) {
    auto parent = openParent(p, o.makeDirs, o.dirMode, "write");
    if (!parent) return std::unexpected(parent.error());
    const int dfd = parent->dir.get();
    const std::string name = replace ? freshName(parent->name) : parent->name;
    UniqueFd fd(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, o.mode));
    if (!fd) {
      const int err = errno;
      if (keptFolderGone(*parent, err, attempt)) continue;
      return opError("open", p.full(), err);
    }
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
}

struct OpenedAppend {
  UniqueFd fd;
  SharedFd kept;  // instead of fd: the file's kept descriptor
  struct stat st{};
  int get() const { return kept ? kept->get() : fd.get(); }
};

Error secondName(const ForeignPath& p) {
  return Error("append " + p.full() + ": the file has another name (a hard link)");
}

// useKept: a file kept open may serve (else it is opened anew, for a descriptor handed on).
std::expected<OpenedAppend, Error> openAppend(const ForeignPath& p, const ForeignWriteOptions& o, bool useKept) {
  for (int attempt = 0;;) {
    auto parent = openParent(p, o.makeDirs, o.dirMode, "append");
    if (!parent) return std::unexpected(parent.error());
    const int dfd = parent->dir.get();
    const char* name = parent->name.c_str();
    // Anything but a regular file is refused before it is opened.
    struct stat pre{};
    if (::fstatat(dfd, name, &pre, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(pre.st_mode)) return std::unexpected(opErr("append", p.full(), EXDEV));
      if (!S_ISREG(pre.st_mode)) return std::unexpected(Error("append " + p.full() + ": not a regular file"));
      if (useKept) {
        if (SharedFd kept = keptAppends().find(pre)) {
          if (pre.st_nlink > 1) return std::unexpected(secondName(p));
          return OpenedAppend{UniqueFd(), std::move(kept), pre};
        }
      }
    }
    OpenedAppend out;
    out.fd = UniqueFd(::openat(dfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, o.mode));
    if (!out.fd) {
      const int err = errno;
      if (keptFolderGone(*parent, err, attempt)) continue;
      return std::unexpected(opErr("open", p.full(), err));
    }
    if (::fstat(out.fd.get(), &out.st) != 0) return std::unexpected(opErr("stat", p.full(), errno));
    if (!S_ISREG(out.st.st_mode)) return std::unexpected(Error("append " + p.full() + ": not a regular file"));
    // A second name means the bytes would land in a file that also stands elsewhere.
    if (out.st.st_nlink > 1) return std::unexpected(secondName(p));
    return out;
  }
}

}  // namespace

std::string ForeignPath::full() const { return rel.empty() ? pathClean(root) : pathJoin({root, rel}); }

ForeignPath ForeignPath::parent() const {
  auto elems = relElements(rel);
  return ForeignPath{root, elems.empty() ? "" : joinElements(elems, elems.size() - 1)};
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

namespace {

// The scope's key of a folder as its caller spells it: found again before the path is parsed.
std::string spelledKey(const ForeignPath& p) {
  std::string key = p.root;
  key += std::string_view("\0\1", 2);  // a NUL never stands in a path: root and rel stay apart
  key += p.rel;
  return key;
}

std::expected<ForeignDir, int> openParsedDir(const ForeignPath& p, bool create, mode_t mode, bool* made);

}  // namespace

std::expected<ForeignDir, int> openForeignDir(const ForeignPath& p, bool create, mode_t mode, bool* made) {
  if (dirMemo() == nullptr) return openParsedDir(p, create, mode, made);
  const std::string spelled = spelledKey(p);
  if (SharedFd fd = scopeDir(spelled)) return ForeignDir(std::move(fd), true);
  auto dir = openParsedDir(p, create, mode, made);
  if (dir) scopeKeep(spelled, dir->handle());
  return dir;
}

namespace {

// The way to look for the folder of p's first n elements: from the deepest folder above it that
// this thread's scope holds (it vouched for that one in this request), else from the start.
Way wayTo(const ForeignPath& p, const std::vector<std::string>& elems, size_t n) {
  if (dirMemo() != nullptr) {
    for (size_t m = n - 1; m > 0; m--) {
      if (SharedFd above = scopeDir(dirKey(p.root, elems, m))) {
        std::string below = elems[m];
        for (size_t i = m + 1; i < n; i++) below += "/" + elems[i];
        // The scope holds the folder until it ends, so the descriptor outlives this look.
        return Way{above->get(), std::move(below), n - m};
      }
    }
  }
  return Way{AT_FDCWD, pathJoin({p.root, joinElements(elems, n)}), n};
}

std::expected<ForeignDir, int> openParsedDir(const ForeignPath& p, bool create, mode_t mode, bool* made) {
  auto elems = relElements(p.rel);
  for (const auto& e : elems) {
    if (e == "..") return std::unexpected(EXDEV);
  }
  if (elems.empty()) return openRoot(p.root, create, mode);
  const std::string key = dirKey(p.root, elems, elems.size());
  if (SharedFd fd = scopeDir(key)) return ForeignDir(std::move(fd), true);
  if (SharedFd fd = keptDirs().find(key, wayTo(p, elems, elems.size()))) {
    scopeKeep(key, fd);
    return ForeignDir(std::move(fd), true);
  }
  // Opened to read rather than as a bare handle, so that a durable write can sync the folder.
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  // A new folder in a kept one (a new conversation's in the history folder) is made there.
  if (create && elems.size() > 1) {
    const std::string parentKey = dirKey(p.root, elems, elems.size() - 1);
    SharedFd parent = scopeDir(parentKey);
    if (!parent) parent = keptDirs().find(parentKey, wayTo(p, elems, elems.size() - 1));
    if (parent) {
      const char* name = elems.back().c_str();
      const bool madeHere = ::mkdirat(parent->get(), name, mode) == 0;
      if (madeHere || errno == EEXIST) {
        UniqueFd fd(::openat(parent->get(), name, kDirFlags | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
          // The umask must not narrow the mode of a folder made here.
          if (madeHere) ::fchmod(fd.get(), mode);
          if (made != nullptr) *made = madeHere;
          return keepDir(key, std::move(fd));
        }
      }
      // Anything else (a link at the name, the kept folder gone) is told by the walk below.
    }
  }
  auto root = openRoot(p.root, create, mode);
  if (!root) return root;
  if (!create) {
    auto fd = openBeneathNoLinks(root->get(), joinElements(elems, elems.size()), kDirFlags);
    if (!fd) return std::unexpected(fd.error());
    return keepDir(key, std::move(*fd));
  }
  // Most folders are there already (every write asks for its folder): found with one open that
  // follows no link; a missing one is made below the deepest folder that is there. Any other
  // failure is left to the walk below, which tells what stands in the way.
  SharedFd deepest;  // the deepest folder on the way that is there, kept for the ones made in it later
  size_t have = elems.size();
  for (; have > 0; have--) {
    auto fd = openBeneathNoLinks(root->get(), joinElements(elems, have), kDirFlags);
    if (fd) {
      if (have == elems.size()) return keepDir(key, std::move(*fd));
      deepest = keepShared(dirKey(p.root, elems, have), std::move(*fd));
      break;
    }
    if (fd.error() != ENOENT) {
      have = 0;
      break;
    }
  }
  // One folder at a time: made when missing, opened without following a link either way.
  UniqueFd cur;
  for (size_t i = have; i < elems.size(); i++) {
    const int at = cur ? cur.get() : deepest ? deepest->get() : root->get();
    const char* name = elems[i].c_str();
    // Made first: below the deepest folder found, each one is missing but for a race.
    const bool madeHere = ::mkdirat(at, name, mode) == 0;
    if (!madeHere && errno != EEXIST) return std::unexpected(errno);
    int fd = ::openat(at, name, kDirFlags | O_NOFOLLOW | O_CLOEXEC);
    // The umask must not narrow the mode of a folder made here.
    if (fd >= 0 && madeHere) ::fchmod(fd, mode);
    if (made != nullptr && i + 1 == elems.size()) *made = madeHere;
    if (fd < 0) {
      int err = errno;
      struct stat st{};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = EXDEV;
      }
      return std::unexpected(err);
    }
    cur = UniqueFd(fd);
  }
  return keepDir(key, std::move(cur));
}

}  // namespace

bool foreignDirGone(const ForeignDir& dir, const ForeignPath& p, int err, int& attempt) {
  if (err != ENOENT || !dir.isKept() || attempt++ > 0) return false;
  forgetForeignDir(p);
  return true;
}

void forgetForeignDir(const ForeignPath& p) {
  if (ForeignDirMemo* m = dirMemo()) m->dirs.erase(spelledKey(p));
  auto elems = relElements(p.rel);
  forgetDir(dirKey(p.root, elems, elems.size()));
  // The trusted folder may be what went.
  if (!elems.empty()) forgetDir(dirKey(p.root, {}, 0));
}

std::expected<RequestFile, FileRefusal> openForeignFile(const ForeignPath& p) {
  auto elems = relElements(p.rel);
  for (const auto& e : elems) {
    if (e == "..") return std::unexpected(FileRefusal{FileRefusal::Kind::NotRegular, EXDEV, {}});
  }
  if (elems.empty()) return std::unexpected(FileRefusal{FileRefusal::Kind::NotRegular, EISDIR, {}});
  FileReadRules rules;
  rules.followLinks = false;
  rules.secretsOnlyWhenElsewhere = true;
  for (int attempt = 0;;) {
    auto dir = openForeignDir(p.parent(), false);
    if (!dir) {
      const int err = dir.error();
      if (err == ELOOP || err == EXDEV) return std::unexpected(FileRefusal{FileRefusal::Kind::NotRegular, err, {}});
      return std::unexpected(FileRefusal{err == ENOENT || err == ENOTDIR ? FileRefusal::Kind::Missing
                                                                         : FileRefusal::Kind::Failed,
                                         err, {}});
    }
    auto f = openRequestFileBeneath(dir->get(), elems.back(), p.full(), rules);
    // The kept folder may be gone and made again since: looked up once more.
    if (!f && f.error().kind == FileRefusal::Kind::Missing && foreignDirGone(*dir, p.parent(), ENOENT, attempt)) continue;
    return f;
  }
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

void setForeignAppendIdleForTesting(std::chrono::milliseconds idle) { keptAppends().setIdle(idle); }

Result<UniqueFd> openForeignAppend(const ForeignPath& p, const ForeignWriteOptions& o) {
  auto opened = openAppend(p, o, false);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

Status appendForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o) {
  auto opened = openAppend(p, o, true);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->get();
  if (!writeAll(fd, data) || (o.durable && ::fsync(fd) != 0)) {
    int err = errno;
    // A torn line would spoil what follows: the file goes back as it was.
    [[maybe_unused]] int t = ::ftruncate(fd, opened->st.st_size);
    return opError("write", p.full(), err);
  }
  // Kept for the next append, as the file it was opened as.
  if (opened->fd) keptAppends().keep(opened->st, std::make_shared<const UniqueFd>(std::move(opened->fd)));
  return {};
}

Status makeForeignDirs(const ForeignPath& p, mode_t mode) {
  auto dir = openForeignDir(p, true, mode);
  if (!dir) return opError("mkdir", p.full(), dir.error());
  return {};
}

Status renameForeign(const ForeignPath& from, std::string_view toName) {
  if (toName.empty() || toName.find('/') != std::string_view::npos || toName == "." || toName == "..") {
    return fail("rename " + from.full() + ": invalid name " + quoteQ(toName));
  }
  const std::string to(toName);
  for (int attempt = 0;;) {
    auto parent = openParent(from, false, 0, "rename");
    if (!parent) return std::unexpected(parent.error());
    if (::renameat(parent->dir.get(), parent->name.c_str(), parent->dir.get(), to.c_str()) != 0) {
      const int err = errno;
      if (keptFolderGone(*parent, err, attempt)) continue;
      return opError("rename", from.full(), err);
    }
    return {};
  }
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
