#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include "base/error.h"

namespace zanu {

// Lexical path helpers (forward slashes; "." and ".." resolved, doubled separators folded).
std::string pathClean(std::string_view p);
std::string pathJoin(std::initializer_list<std::string_view> parts);  // joined, then cleaned; empty parts skipped
std::string pathDir(std::string_view p);
std::string pathBase(std::string_view p);
bool pathIsAbs(std::string_view p);

std::optional<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);   // any kind of entry
bool isDirectory(const std::string& path);
// mkdir -p; the mode applies to folders this call creates.
Status mkdirAll(const std::string& path, mode_t mode = 0755);
// Writes to a temporary sibling, fsyncs, chmods to mode and renames over path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// Creates path (failing when it exists), writes and flushes it and its folder entry. For a
// file with a fresh name that nothing refers to until this returns: no temporary and rename.
Status writeNewFileDurable(const std::string& path, std::string_view data, mode_t mode);
// Puts the file at from in place of to, atomically for readers (they see the old file or the
// new one), and returns 0 or an errno. An existing regular file or link at to is swapped out
// and removed rather than renamed over: on ext4 a rename over a file forces the new file's
// data out and discards the old blocks on the spot, about 100 us on a virtual disk, while a
// file that is soon replaced again need never reach the disk. The cost: a power cut before
// writeback may leave to empty. For files rewritten all the time, not for state that must
// survive one (writeFileAtomic syncs). On failure from is left where it was.
int replaceBySwap(const std::string& from, const std::string& to);
// Writes in place with open(2) flags O_CREAT|O_TRUNC, or O_CREAT|O_EXCL when createNew
// (fails when the file exists, so a file written at the same moment is never replaced).
Status writeFileDirect(const std::string& path, std::string_view data, mode_t mode, bool createNew);
// strerror text starting lower-case, as error messages carry it.
std::string errnoText(int err);
// Appends (creating with mode when missing).
Status appendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

std::string homeDir();  // $HOME, else the passwd entry; empty when unknown
// "~" alone is the home folder, "~/rest" the home folder joined with rest; any other path, and
// every path when the home folder is unknown, is returned unchanged.
std::string expandHome(std::string_view path);
std::string tempDir();  // $TMPDIR or /tmp
std::string executablePath();  // /proc/self/exe, empty when unknown

}  // namespace zanu
