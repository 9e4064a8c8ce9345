#pragma once
// Files in places others can write: agent workspaces and their ".zanu" folders, worker folders,
// the shared workspace, memory template folders, the user's "logs" folder, the installed skill
// folders (agent programs write there through the links in their own folders). An agent writes
// there, sandboxed or steered by what it read, so a link, a named pipe or a huge sparse file
// may stand where the server looks. Every read and write the server does there goes through
// here:
// - a place is a trusted folder (one the server chose: a workspace's configured path, the home
//   folder) and a path below it; nothing on that path is a link the server follows;
// - opens never wait (O_NONBLOCK) and take regular files only; reads stop at a stated bound;
// - a write goes to a fresh file with an unpredictable name made in the opened folder and is
//   renamed in place there: a link or a hard link at the name is replaced, never written through;
// - an append opens the file itself without following a link and refuses one with another name
//   (a hard link to a file elsewhere);
// - folders are made one by one below the trusted folder, never through a link.
// Nothing here takes a lock; callers read before they take theirs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/thread_memo.h"
#include "core/request_file.h"

namespace zanu {

// A file or folder below a trusted folder. root is absolute and is followed as it stands (the
// server chose it); rel is relative, "/"-separated, without "..".
struct ForeignPath {
  std::string root;
  std::string rel;
  // root and rel joined, for messages and for the secret list.
  std::string full() const;
  ForeignPath parent() const;
  ForeignPath child(std::string_view name) const;
};

// full split below root; nullopt when full does not stand below root (or is root itself).
std::optional<ForeignPath> foreignPathUnder(std::string_view root, std::string_view full);

struct ForeignWriteOptions {
  mode_t mode = 0644;
  // Missing folders on the way (and the trusted folder itself) are made with dirMode.
  bool makeDirs = true;
  mode_t dirMode = 0755;
  // fsync the file and its folder before returning.
  bool durable = false;
};

// Folders opened here are kept open and used again while they stand where they were opened: a
// turn writes and reads several files in one agent's history folder, and an open of the
// trusted folder and a walk below it cost as much as the write itself. Before a kept folder
// serves, a stat of each element of its path (none followed) must find folders on the way and
// the very same folder at the end (a folder removed, moved or replaced, or one reached through a
// link anywhere on its path, is opened again, link-free). While a ForeignDirScope lives on a
// thread, a folder that served once serves the thread's later calls without those stats (a
// folder below it is looked at from it), and a trusted folder is opened once; a folder found
// gone meanwhile is looked up again. Scopes nest; the outermost one holds the folders.
struct ForeignDirMemo;
class ForeignDirScope {
 public:
  ForeignDirScope();
  ~ForeignDirScope();
  ForeignDirScope(const ForeignDirScope&) = delete;
  ForeignDirScope& operator=(const ForeignDirScope&) = delete;

 private:
  ThreadMemoScope<ForeignDirMemo> memo_;
};

// A folder opened without following a link below its trusted folder.
class ForeignDir {
 public:
  ForeignDir() = default;
  ForeignDir(std::shared_ptr<const UniqueFd> fd, bool kept) : fd_(std::move(fd)), kept_(kept) {}
  int get() const { return fd_ ? fd_->get() : -1; }
  // Whether it was opened before this call (and may have been removed since).
  bool isKept() const { return kept_; }
  const std::shared_ptr<const UniqueFd>& handle() const { return fd_; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
  bool kept_ = false;
};

// The folder at p opened (to read, so that it can be synced) without following a link below
// root; missing folders made with mode when create. Errors are errno values; a link on the way
// gives EXDEV. made (when given): set when this call made the folder itself.
std::expected<ForeignDir, int> openForeignDir(const ForeignPath& p, bool create, mode_t mode = 0755,
                                              bool* made = nullptr);
// The folder kept for p is gone: the next open looks again.
void forgetForeignDir(const ForeignPath& p);
// Whether a call in dir (opened for p) that failed with err is to be tried once more: the folder
// was kept from an earlier open and is gone (ENOENT); it is forgotten, so the next open makes or
// finds it again. attempt counts the tries (start at 0).
bool foreignDirGone(const ForeignDir& dir, const ForeignPath& p, int err, int& attempt);

// Opens a regular file at p to read: no link on the way, no waiting, no device, pipe or socket;
// the secret list is asked when the file has another name (a hard link).
std::expected<RequestFile, FileRefusal> openForeignFile(const ForeignPath& p);
// openForeignFile, then the whole file when it holds at most maxBytes (TooLarge otherwise).
std::expected<std::string, FileRefusal> readForeignFile(const ForeignPath& p, uint64_t maxBytes);
// The same with a missing file as nullopt and every other refusal as an error.
Result<std::optional<std::string>> readForeignFileIfAny(const ForeignPath& p, uint64_t maxBytes);

// Writes data to a fresh name in p's folder and renames it over p's name.
Status writeForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o = {});
// Creates p with data, failing when any entry (a link too) has the name.
Status createForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o = {});
// Appends data to the regular file at p (made with o.mode when missing); a link, a non-regular
// file or a file with another name is refused. fsync when o.durable; on a failed write the file
// is cut back to where it was.
Status appendForeignFile(const ForeignPath& p, std::string_view data, const ForeignWriteOptions& o = {});
// The regular file at p opened to append (made with o.mode when missing), under the same rules
// as appendForeignFile: for a descriptor handed on (a child's log).
Result<UniqueFd> openForeignAppend(const ForeignPath& p, const ForeignWriteOptions& o = {});
// How long a file appended to stays open for the next append once unused (10 s).
void setForeignAppendIdleForTesting(std::chrono::milliseconds idle);
// Makes the folder p and the ones on its way.
Status makeForeignDirs(const ForeignPath& p, mode_t mode = 0755);
// Renames within one folder (from and to differ only in the last name); links are renamed as
// entries, never followed.
Status renameForeign(const ForeignPath& from, std::string_view toName);
// Removes the entry at p (a file or a link, never what a link points to); a missing one is fine.
Status removeForeign(const ForeignPath& p);
// lstat of the entry at p below a link-free path; errno on failure.
std::expected<struct stat, int> statForeign(const ForeignPath& p);

}  // namespace zanu
