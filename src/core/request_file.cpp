#include "core/request_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "platform/confined_fs.h"
#include "core/secret_paths.h"

namespace zanu {

namespace {

constexpr size_t kPiece = 64 * 1024;

FileRefusal refusal(FileRefusal::Kind kind, int err = 0, std::string place = {}) {
  return FileRefusal{kind, err, std::move(place)};
}

// Where an open descriptor's file stands now; "" when unknown.
std::string whereOpen(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return pathIsAbs(p) ? p : "";
}

// Whether the opened regular file begins with a private key: its first bytes read, through a
// descriptor of its own where fd only names the file (O_PATH). A file that cannot be read shows
// nothing, and holds no key for this check.
bool opensWithPrivateKey(int fd) {
  std::string head(kPrivateKeyHeadBytes, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0 && errno == EBADF) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // own-place: the very inode the caller opened and checked as a regular file, read once, bounded
    UniqueFd again(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!again) return false;
    n = ::pread(again.get(), head.data(), head.size(), 0);
  }
  return n > 0 && holdsPrivateKey(std::string_view(head.data(), static_cast<size_t>(n)));
}

}  // namespace

std::string FileRefusal::refusalText() const {
  switch (kind) {
    case Kind::Missing: return "file not found";
    case Kind::Secret:
      if (place == kUnvouchedHardLink) return "hard-linked file refused: the hard-link check cannot vouch for it yet";
      return "secret file refused";
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "file larger than " + place + " bytes";
    case Kind::Failed: break;
  }
  return err != 0 ? "read failed: " + errnoText(err) : std::string("read failed");
}

int FileRefusal::refusalStatus() const {
  switch (kind) {
    case Kind::Missing: return 404;
    case Kind::Secret: return 403;
    case Kind::NotRegular: return 415;
    case Kind::TooLarge: return 413;
    case Kind::Failed: break;
  }
  return 500;
}

namespace {

// checkRequestFile with the descriptor's stat in hand.
std::expected<struct stat, FileRefusal> checkStat(int fd, const struct stat& st, std::string_view path,
                                                  const FileReadRules& rules, const SecretPaths* secrets) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(FileRefusal::Kind::NotRegular));
  if (!rules.askSecrets) return st;
  // A descriptor whose place cannot be read is refused: nothing vouches for it.
  const std::string real = whereOpen(fd);
  if (real.empty()) return std::unexpected(refusal(FileRefusal::Kind::Secret, 0, "unknown place"));
  // The server's own file simply where the path says: the server asked for that very place.
  const bool ownHere = rules.secretsOnlyWhenElsewhere && real == pathClean(path);
  if (ownHere && st.st_nlink <= 1) return st;
  std::shared_ptr<const SecretPaths> kept;
  if (secrets == nullptr) {
    kept = SecretPaths::kept();
    secrets = kept.get();
  }
  for (std::string_view p : {path, std::string_view(real)}) {
    if (ownHere || p.empty()) continue;
    if (std::string place = secrets->coveredBy(p); !place.empty()) {
      return std::unexpected(refusal(FileRefusal::Kind::Secret, 0, std::move(place)));
    }
  }
  // Only a file with another name can be a secret's hard link. The server's own file in a secret
  // place (a session log the agent program keeps) is met by the walk there: only another
  // place's name refuses it.
  if (st.st_nlink > 1) {
    if (std::string place = secrets->sharesInode(st);
        !place.empty() && !(ownHere && SecretPaths::placeHolds(place, real))) {
      return std::unexpected(refusal(FileRefusal::Kind::Secret, 0, std::move(place)));
    }
  }
  // A private key by its content, whatever its name.
  if (!ownHere && st.st_size > 0 && opensWithPrivateKey(fd)) {
    return std::unexpected(refusal(FileRefusal::Kind::Secret, 0, "private key"));
  }
  return st;
}

std::expected<struct stat, FileRefusal> statAndCheck(int fd, std::string_view path, const FileReadRules& rules,
                                                     const SecretPaths* secrets) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(refusal(FileRefusal::Kind::Failed, errno));
  return checkStat(fd, st, path, rules, secrets);
}

}  // namespace

std::expected<struct stat, FileRefusal> checkRequestFile(int fd, std::string_view path, const FileReadRules& rules) {
  return statAndCheck(fd, path, rules, nullptr);
}

std::expected<struct stat, FileRefusal> checkRequestFile(int fd, std::string_view path, const FileReadRules& rules,
                                                          const SecretPaths& secrets) {
  return statAndCheck(fd, path, rules, &secrets);
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

FileRefusal openRefusal(int err, bool linksRefused) {
  if (err == ENOENT || err == ENOTDIR) return refusal(FileRefusal::Kind::Missing, err);
  if ((err == ELOOP || err == EXDEV) && linksRefused) return refusal(FileRefusal::Kind::NotRegular, err);
  return refusal(FileRefusal::Kind::Failed, err);
}

// The one end of every open for reading: the descriptor is checked (regular, no secret) and
// handed out with its stat (known: already taken by the caller).
std::expected<RequestFile, FileRefusal> checkedOpen(UniqueFd fd, std::string_view path, const FileReadRules& rules,
                                                    const struct stat* known = nullptr) {
  auto st = known != nullptr ? checkStat(fd.get(), *known, path, rules, nullptr) : statAndCheck(fd.get(), path, rules, nullptr);
  if (!st) return std::unexpected(st.error());
  return RequestFile{std::move(fd), *st};
}

}  // namespace

std::expected<RequestFile, FileRefusal> openRequestFile(const std::string& path, const FileReadRules& rules) {
  // A device is refused before it is opened: opening some has effects of its own.
  struct stat pre{};
  if ((rules.followLinks ? ::stat(path.c_str(), &pre) : ::lstat(path.c_str(), &pre)) == 0 &&
      (S_ISCHR(pre.st_mode) || S_ISBLK(pre.st_mode))) {
    return std::unexpected(refusal(FileRefusal::Kind::NotRegular));
  }
  int flags = kReadFlags;
  if (!rules.followLinks) flags |= O_NOFOLLOW;
  int raw = ::open(path.c_str(), flags);
  if (raw < 0) return std::unexpected(openRefusal(errno, !rules.followLinks));
  return checkedOpen(UniqueFd(raw), path, rules);
}

std::expected<RequestFile, FileRefusal> openRequestFileBeneath(int dirfd, std::string_view rel, std::string_view path,
                                                               const FileReadRules& rules) {
  // The entry itself first, by a handle that opens nothing: anything but a regular file is
  // refused before it is opened, so a device's open has no effect and a pipe never waits.
  auto at = openBeneathNoLinks(dirfd, rel, O_PATH);
  if (!at) return std::unexpected(openRefusal(at.error(), true));
  struct stat pre{};
  if (::fstat(at->get(), &pre) != 0) return std::unexpected(refusal(FileRefusal::Kind::Failed, errno));
  if (!S_ISREG(pre.st_mode)) return std::unexpected(refusal(FileRefusal::Kind::NotRegular));
  // The same inode opened to read, through the handle rather than the name again.
  const std::string self = "/proc/self/fd/" + std::to_string(at->get());
  FileReadRules own = rules;
  own.followLinks = false;
  int raw = ::open(self.c_str(), kReadFlags);
  if (raw >= 0) return checkedOpen(UniqueFd(raw), path, own, &pre);  // the very inode looked at
  // Without /proc: the name opened again, and it must still be the file looked at.
  auto again = openBeneathNoLinks(dirfd, rel, kReadFlags);
  if (!again) return std::unexpected(openRefusal(again.error(), true));
  struct stat now{};
  if (::fstat(again->get(), &now) != 0) return std::unexpected(refusal(FileRefusal::Kind::Failed, errno));
  if (now.st_dev != pre.st_dev || now.st_ino != pre.st_ino) return std::unexpected(refusal(FileRefusal::Kind::NotRegular));
  return checkedOpen(std::move(*again), path, own, &now);
}

std::expected<uint64_t, FileRefusal> readOpenedFilePieces(int fd, uint64_t maxBytes,
                                                          const std::function<bool(std::string_view)>& sink) {
  std::string buf(kPiece, '\0');
  uint64_t total = 0;
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(refusal(FileRefusal::Kind::Failed, errno));
    }
    if (n == 0) return total;
    if (total + static_cast<uint64_t>(n) > maxBytes) {
      return std::unexpected(refusal(FileRefusal::Kind::TooLarge, 0, std::to_string(maxBytes)));
    }
    total += static_cast<uint64_t>(n);
    at += n;
    if (!sink(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return std::unexpected(refusal(FileRefusal::Kind::Failed));
    }
  }
}

std::expected<std::string, FileRefusal> readOpenedFile(int fd, uint64_t maxBytes) {
  std::string out;
  auto n = readOpenedFilePieces(fd, maxBytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!n) return std::unexpected(n.error());
  return out;
}

std::expected<std::string, FileRefusal> readRequestFile(const std::string& path, const FileReadRules& rules) {
  auto f = openRequestFile(path, rules);
  if (!f) return std::unexpected(f.error());
  if (static_cast<uint64_t>(f->st.st_size) > rules.maxBytes) {
    return std::unexpected(refusal(FileRefusal::Kind::TooLarge, 0, std::to_string(rules.maxBytes)));
  }
  return readOpenedFile(f->fd.get(), rules.maxBytes);
}

std::optional<std::string> readOwnFile(const std::string& path, uint64_t maxBytes) {
  FileReadRules rules;
  rules.secretsOnlyWhenElsewhere = true;
  rules.maxBytes = maxBytes;
  auto text = readRequestFile(path, rules);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace zanu
