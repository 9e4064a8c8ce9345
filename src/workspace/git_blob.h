#pragma once
// The committed or staged text of a workspace file, read from the repository's own files
// without running git. A workspace's repository is the agent's to shape: its configuration can
// name programs git runs (an fsmonitor, hooks, filters, a pager), and a ".git" file or a link
// can lead to any repository. Here nothing in the repository runs, and every file is opened
// through the foreign-file module below the folder that holds ".git": no link on the way, no
// waiting, regular files only, each read bounded. A lookup is outside input's to shape too: it
// keeps its deadline on every loop and every file, reads files made of lines line by line, holds
// a bounded number of bytes and descriptors (one pack open at a time; a delta chain holds its
// current base, one delta and its result), stops once the one who asked has gone, and only a
// few run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zanu {

enum class GitBase { Head, Index };

struct GitBlobLimits {
  uint64_t maxBlob = 5u << 20;  // a larger blob gives nothing
  // The most one lookup holds at once: a delta's base, the delta and its result, its buffers.
  // 0: four times maxBlob, at least 16 MiB (trees and commits on the way need room too).
  uint64_t maxHeld = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Asked now and then while reading: true once the one who asked has gone (its client left).
  std::function<bool()> gone;
};

// The blob git keeps for the file at rel (relative to workspace, "/"-separated) in HEAD's tree or
// in the index (stage 0). The repository is the nearest folder at or above the workspace holding
// ".git" (a folder, or a file naming a git folder inside the folder that holds it), owned by
// this user, on the workspace's file system. nullopt when there is none, the file is not
// there, or anything on the way is refused: a link, a git folder outside, a pipe, a bound, the
// deadline. Alternate object stores are not followed.
std::optional<std::string> readGitBlob(const std::string& workspace, const std::string& rel, GitBase base,
                                       const GitBlobLimits& limits);

// Lookups that read a repository at once; the rest wait their turn within their deadline.
constexpr int kGitReadsAtOnce = 4;

// What the reader held and did since the last reset, by its own accounting (for tests).
struct GitReadStats {
  uint64_t peakHeld = 0;  // the most bytes one lookup held at once
  uint64_t peakRead = 0;  // the most file bytes one lookup read
  int peakFds = 0;        // the most descriptors one lookup held open at once
  int peakRunning = 0;    // the most lookups that ran at once
  int running = 0;        // lookups running now
  int gone = 0;           // lookups stopped because the one who asked had gone
  std::chrono::milliseconds overrun{0};  // the longest any lookup ran past its deadline
};
GitReadStats gitReadStatsForTesting();
void resetGitReadStatsForTesting();
// Each check of the deadline also waits this long, so that a small repository reads slowly.
void setGitReadPaceForTesting(std::chrono::milliseconds perCheck);

}  // namespace zanu
