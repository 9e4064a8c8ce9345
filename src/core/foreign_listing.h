#pragma once
// Listing a folder in a place others can write, on the same terms as core/foreign_files: the
// folder is opened below its trusted folder without following a link on the way, each entry is
// looked at where it stands (a link is seen as a link, never followed), and no more entries are
// read than the caller's bound.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/foreign_files.h"

namespace zanu {

struct ForeignEntry {
  std::string name;
  struct stat st{};  // the entry's own lstat
};

struct ForeignListing {
  std::vector<ForeignEntry> entries;
  // The folder held more entries than the bound let be read.
  bool cut = false;
  // Reading the folder failed part-way (errno); the entries read before stand.
  int readErr = 0;
};

// The entries of the folder at p ("." and ".." left out), in the order the folder gives them; at
// most maxEntries are read (an entry removed while it is listed is read, and left out). Errors are errno
// values of opening the folder (a link on the way gives EXDEV or ELOOP).
std::expected<ForeignListing, int> listForeignDir(const ForeignPath& p, size_t maxEntries);

}  // namespace zanu
