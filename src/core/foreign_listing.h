#pragma once
// Listing a folder in a place others can write, on the same terms as core/foreign_files: the
// folder is opened below its trusted folder without following a link on the way, each entry is
// looked at where it stands (a link is seen as a link, never followed), and no more entries are
// read than the caller's bound.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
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

// The entry at p's own lstat (a link is seen as a link), its folder opened link-free: a link on
// the way gives EXDEV or ELOOP, a missing folder ENOENT.
std::expected<struct stat, int> lstatForeignEntry(const ForeignPath& p);
// The stored text of the link at p (EINVAL when the entry is no link).
std::expected<std::string, int> readForeignLink(const ForeignPath& p);

// Every entry below the folder at p, parents before their entries, each as seen where it stands:
// a link is handed over with its stored text and never followed, a folder is opened without
// following a link. visit gets the path below p, the entry's lstat and a link's text ("" for
// anything else). At most maxEntries entries and maxDepth levels are looked at: past either
// (or when a folder cannot be read) the walk stops and says so with false.
bool walkForeignTree(const ForeignPath& p, size_t maxEntries, size_t maxDepth,
                     const std::function<void(const std::string& rel, const struct stat& st, const std::string& linkText)>& visit);

// Replaces what stands at p (a file, a link or an empty folder; never what a link points to) by
// a link holding target. p's folders are made (0755) when makeDirs, one by one and link-free.
Status linkForeign(const std::string& target, const ForeignPath& p, bool makeDirs);

// Removes the entry at p with everything in it: a file or a link as itself, a folder emptied
// through descriptors opened without following a link, then removed. A missing entry is fine.
// At most maxEntries entries are removed; past that (or deeper than 64 levels) an error is told
// and what is left stays.
Status removeForeignTree(const ForeignPath& p, size_t maxEntries);

}  // namespace zanu
