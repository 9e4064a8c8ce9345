#pragma once
// Folders in places others can write, listed and removed the way core/foreign_files opens
// files there: the folder is opened below its trusted folder without following a link, its
// entries are told apart without following one (a link is reported as a link), and a removal
// takes a link away as an entry, never what it points to.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/foreign_files.h"

namespace zanu {

struct ForeignEntry {
  enum class Type { File, Dir, Link, Other };
  std::string name;
  Type type = Type::Other;
  struct stat st{};  // the entry's own lstat
};

struct ForeignListing {
  std::vector<ForeignEntry> entries;
  // The folder held more entries than the bound let be read.
  bool cut = false;
};

// The most entries a listing takes; past it the folder is refused (E2BIG), never read on.
inline constexpr size_t kForeignListMax = 100000;

// The entries of the folder at p in ascending byte order of their names, "." and ".." left
// out. Errors are errno values: ENOENT for a missing folder, EXDEV for a link on the way.
std::expected<std::vector<ForeignEntry>, int> listForeignDir(const ForeignPath& p, size_t maxEntries = kForeignListMax);

// The first maxEntries entries of the folder at p in the order the folder gives them, and whether
// it held more: for a folder whose size an agent program decides, where the caller looks at what
// it can afford and leaves the rest unread. Errors as for listForeignDir.
std::expected<ForeignListing, int> listForeignDirHead(const ForeignPath& p, size_t maxEntries);

// Removes the folder at p with everything below it (a file or a link at p is removed as
// itself). A link met anywhere is removed as an entry; a missing p is no error. A folder nested
// past a depth bound below p ends the removal with an error (what was removed stays removed).
Status removeForeignTree(const ForeignPath& p);

}  // namespace zanu
