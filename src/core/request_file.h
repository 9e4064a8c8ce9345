#pragma once
// The one reader of files read, listed, packed or copied for a request. Whatever a request
// names (a workspace file, a template, an artifact, a skill's document, a session log) is
// opened here or checked here after a confined open:
// - the secret list is asked by the path, by where the open descriptor really stands, and by
//   device and inode (a hard link to a secret file is the same file under another name);
// - only regular files: a named pipe, device or socket is refused, never waited on (the open
//   does not block);
// - the content comes in bounded pieces up to a size bound, with a clear error past it.
// No lock is taken here; callers open and read before they take theirs.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace zanu {

class SecretPaths;

// Why a file was not read.
struct FileRefusal {
  enum class Kind { Missing, Secret, NotRegular, TooLarge, Failed };
  Kind kind = Kind::Failed;
  int err = 0;          // the errno of a failed call (Missing, Failed)
  std::string place;    // Secret: the secret place matched; TooLarge: the bound in bytes
  // A short text for an error reply: "file not found", "secret file refused", ...
  std::string refusalText() const;
  // The HTTP status a route answers with: 404, 403, 415, 413 or 500.
  int refusalStatus() const;
};

// The default bound of one file read whole for a request.
inline constexpr uint64_t kRequestFileMaxBytes = 32ull << 20;

struct FileReadRules {
  // false: a link as the path's last element is refused rather than followed.
  bool followLinks = true;
  // false for a caller with the master's rights where the route lets it read secrets.
  bool askSecrets = true;
  // For the server's own files read on every turn: the secret list is asked only when the file
  // is not simply where the path says (a link on the way, or another name by a hard link).
  bool secretsOnlyWhenElsewhere = false;
  // The most bytes read; a larger file is refused whole (TooLarge).
  uint64_t maxBytes = kRequestFileMaxBytes;
};

struct RequestFile {
  UniqueFd fd;
  struct stat st{};
};

// Checks what fd (opened with O_NONBLOCK) is: a regular file that is no secret by the path it
// was asked for, by where it stands, or by its inode. Its stat on success.
std::expected<struct stat, FileRefusal> checkRequestFile(int fd, std::string_view path, const FileReadRules& rules);
// The same with a secret list the caller already holds (a walk asks once).
std::expected<struct stat, FileRefusal> checkRequestFile(int fd, std::string_view path, const FileReadRules& rules,
                                                          const SecretPaths& secrets);

// Opens an absolute path under rules (O_RDONLY | O_NONBLOCK | O_CLOEXEC, O_NOFOLLOW where
// links are not followed) and checks it.
std::expected<RequestFile, FileRefusal> openRequestFile(const std::string& path, const FileReadRules& rules);

// The same below an opened trusted folder: rel is opened without following any link on it (a
// link is refused as NotRegular), and only a regular file is opened at all. path names the file
// for the secret list. The open path of the files in places others can write.
std::expected<RequestFile, FileRefusal> openRequestFileBeneath(int dirfd, std::string_view rel, std::string_view path,
                                                               const FileReadRules& rules);

// Reads an opened regular file from its start in pieces, at most maxBytes (TooLarge past it).
std::expected<std::string, FileRefusal> readOpenedFile(int fd, uint64_t maxBytes);
// The same handing each piece to sink; false from the sink stops with Failed. The bytes read.
std::expected<uint64_t, FileRefusal> readOpenedFilePieces(int fd, uint64_t maxBytes,
                                                          const std::function<bool(std::string_view)>& sink);

// openRequestFile, then readOpenedFile.
std::expected<std::string, FileRefusal> readRequestFile(const std::string& path, const FileReadRules& rules = {});

// The server's own files in a pane's folders (history snapshots and logs, to-do lists, saved
// conversations), read for a request: the same reader with secretsOnlyWhenElsewhere; nullopt
// for a missing file and for any refusal.
std::optional<std::string> readOwnFile(const std::string& path, uint64_t maxBytes = kRequestFileMaxBytes);

}  // namespace zanu
