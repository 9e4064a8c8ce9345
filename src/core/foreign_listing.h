#pragma once
// Entries, links and trees in places others can write, beside core/foreign_dirs' listings: each
// folder is opened below its trusted folder without following a link on the way, each entry is
// looked at where it stands (a link is seen as a link, never followed), within the caller's bounds.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/foreign_dirs.h"
#include "core/foreign_files.h"

namespace zanu {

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

}  // namespace zanu
