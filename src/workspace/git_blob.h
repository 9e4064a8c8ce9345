#pragma once
// The committed or staged text of a workspace file, read from the repository's own files
// without running git. A workspace's repository is the agent's to shape: its configuration can
// name programs git runs (an fsmonitor, hooks, filters, a pager), and a ".git" file or a link
// can lead to any repository. Here nothing in the repository runs, and every file is opened
// through the foreign-file module below the folder that holds ".git": no link on the way, no
// waiting, regular files only, each read bounded.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zanu {

enum class GitBase { Head, Index };

struct GitBlobLimits {
  uint64_t maxBlob = 5u << 20;  // a larger blob gives nothing
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The blob git keeps for the file at rel (relative to workspace, "/"-separated) in HEAD's tree or
// in the index (stage 0). The repository is the nearest folder at or above the workspace holding
// ".git" (a folder, or a file naming a git folder inside the folder that holds it), owned by
// this user, on the workspace's file system. nullopt when there is none, the file is not
// there, or anything on the way is refused: a link, a git folder outside, a pipe, a bound, the
// deadline. Alternate object stores are not followed.
std::optional<std::string> readGitBlob(const std::string& workspace, const std::string& rel, GitBase base,
                                       const GitBlobLimits& limits);

}  // namespace zanu
