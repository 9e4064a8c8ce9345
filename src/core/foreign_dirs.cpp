#include "core/foreign_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "platform/confined_fs.h"

namespace zanu {

namespace {

// How deep a removal goes below its folder (each level holds one descriptor open).
constexpr int kMaxRemoveDepth = 64;
// removeAt's answer past that depth (errno values are positive).
constexpr int kTooDeep = -1;

ForeignEntry::Type typeOf(mode_t mode) {
  if (S_ISREG(mode)) return ForeignEntry::Type::File;
  if (S_ISDIR(mode)) return ForeignEntry::Type::Dir;
  if (S_ISLNK(mode)) return ForeignEntry::Type::Link;
  return ForeignEntry::Type::Other;
}

// The entries of the folder open at dirfd (a descriptor of its own is read; dirfd stays). Past
// maxEntries the listing is cut when cut is given, else refused (E2BIG).
std::expected<std::vector<ForeignEntry>, int> listOpened(int dirfd, size_t maxEntries, bool* cut = nullptr) {
  auto own = openBeneathNoLinks(dirfd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!own) return std::unexpected(own.error());
  DIR* d = ::fdopendir(own->get());
  if (d == nullptr) return std::unexpected(errno);
  own->release();
  std::vector<ForeignEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (out.size() >= maxEntries) {
      if (cut != nullptr) *cut = true;
      else err = E2BIG;
      break;
    }
    ForeignEntry entry;
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entry.name = std::string(n);
    entry.type = typeOf(entry.st.st_mode);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  return out;
}

// listOpened on the folder at p; a kept folder removed since it was opened reads as empty, so
// it is looked up once more.
std::expected<std::vector<ForeignEntry>, int> listAt(const ForeignPath& p, size_t maxEntries, bool* cut) {
  auto dir = openForeignDir(p, false);
  if (!dir) return std::unexpected(dir.error());
  auto out = listOpened(dir->get(), maxEntries, cut);
  if (out && out->empty() && dir->isKept()) {
    forgetForeignDir(p);
    dir = openForeignDir(p, false);
    if (!dir) return std::unexpected(dir.error());
    out = listOpened(dir->get(), maxEntries, cut);
  }
  return out;
}

void sortByName(std::vector<ForeignEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const ForeignEntry& a, const ForeignEntry& b) { return a.name < b.name; });
}

// Removes the entry name of the folder open at dirfd, a folder with what it holds.
int removeAt(int dirfd, const std::string& name, int depth) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  if (depth >= kMaxRemoveDepth) return kTooDeep;
  // Opened without following a link: a link put there since the look is never walked into.
  auto sub = openBeneathNoLinks(dirfd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!sub) return sub.error();
  auto entries = listOpened(sub->get(), kForeignListMax);
  if (!entries) return entries.error();
  for (const ForeignEntry& e : *entries) {
    if (int err = removeAt(sub->get(), e.name, depth + 1); err != 0) return err;
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

std::expected<std::vector<ForeignEntry>, int> listForeignDir(const ForeignPath& p, size_t maxEntries) {
  auto out = listAt(p, maxEntries, nullptr);
  if (out) sortByName(*out);
  return out;
}

std::expected<ForeignListing, int> listForeignDirHead(const ForeignPath& p, size_t maxEntries) {
  ForeignListing listing;
  auto entries = listAt(p, maxEntries, &listing.cut);
  if (!entries) return std::unexpected(entries.error());
  listing.entries = std::move(*entries);
  return listing;
}

Status removeForeignTree(const ForeignPath& p) {
  if (p.rel.empty()) return fail("remove " + p.full() + ": the trusted folder itself is not removed");
  const ForeignPath parent = p.parent();
  auto dir = openForeignDir(parent, false);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    if (dir.error() == EXDEV || dir.error() == ELOOP) {
      return fail("remove " + p.full() + ": a link on the path is not followed");
    }
    return fail("remove " + p.full() + ": " + errnoText(dir.error()));
  }
  const std::string name = p.rel.substr(p.rel.rfind('/') == std::string::npos ? 0 : p.rel.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return fail("remove " + p.full() + ": no name");
  const int err = removeAt(dir->get(), name, 0);
  forgetForeignDir(p);
  if (err == kTooDeep) return fail("remove " + p.full() + ": folders nested too deep");
  if (err != 0) return fail("remove " + p.full() + ": " + errnoText(err));
  return {};
}

}  // namespace zanu
