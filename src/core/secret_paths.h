#pragma once
// Secrets on disk: where the server keeps its tokens, keys, passwords, account sign-in state and
// audit data, and where the agent programs it launches and the developer tools beside them keep
// their sign-ins and keys, their transcripts and prompt histories, and the histories of shells
// and consoles in the home. One list for every reader that must keep them from a
// token without the master's rights (the files API, pane assets). A new file that holds a
// secret is added here, next to the writer it names.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

namespace zanu {

class HardLinkIndex;

// Why a file with more than one link is refused when the hard-link check cannot vouch for it
// (its set of hard-linked secrets not built yet, older than the file's last change, or cut
// short by its bound): it is never served on a guess.
inline constexpr std::string_view kUnvouchedHardLink = "hard-link check pending";

class SecretPaths {
 public:
  // The list as the file system stands now (state folder and home, links of their fixed parts
  // resolved as well). Built once and kept: built again only when the home, the state folder or
  // the variables that move its parts change, or after a few seconds (a link made on the way to
  // a secret place). A copy shares the kept hard-link set.
  static SecretPaths current();
  // The kept list itself, for checks on every request: a lookup, no building.
  static std::shared_ptr<const SecretPaths> kept();

  // Whether p (absolute) is a secret file or folder, or lies below one.
  bool covers(std::string_view p) const { return !coveredBy(p).empty(); }
  // Whether a secret lies strictly below folder: renaming or removing it would take it along.
  bool holds(std::string_view folder) const { return !heldBy(folder).empty(); }
  // The same tests naming the pattern or suffix that matched ("" when none does), so a refusal
  // can say which place it protects.
  std::string coveredBy(std::string_view p) const;
  std::string heldBy(std::string_view folder) const;
  // For a file with more than one link (st its stat): "" when it is no other name of a secret
  // file; else the secret place (or the credential file by name) holding it, or
  // kUnvouchedHardLink when the set of hard-linked files under the secret places and of
  // credential files by name in the workspaces (built in the background, kept fresh) cannot
  // vouch for it within a short wait. A lookup once the set is known.
  std::string sharesInode(const struct stat& st) const;
  // Whether place, as sharesInode names it, is a secret place that holds p: a file of a secret
  // place met by the walk there and nowhere else. False for the marks that name no place.
  static bool placeHolds(std::string_view place, std::string_view p);
  // Starts building that set in the background (at server start, so a first read need not wait).
  void warmHardLinks() const;
  // The patterns: absolute paths whose elements may hold "*" (fnmatch, within one element).
  const std::vector<std::string>& patterns() const;
  // Paths that are secret wherever they stand (a workspace's ".zanu/a2a.json", a ".kube/config"),
  // their last element also as a backup or editor copy.
  const std::vector<std::string>& suffixes() const;

 private:
  struct Lists;
  static SecretPaths build(const std::shared_ptr<HardLinkIndex>& previous);

  // The patterns and suffixes with their elements split and indexed once (listings ask for every
  // entry); shared by every copy, so a copy costs nothing.
  std::shared_ptr<const Lists> lists_;
  // The set of hard-linked secrets, shared by every list with the same places.
  std::shared_ptr<HardLinkIndex> links_;
};

// Tests: while held, no hard-link set is built (a read of a hard-linked file waits, then is
// refused); how long a read waits for a set that can vouch for its file.
void holdHardLinkSetsForTesting(bool hold);
void setHardLinkWaitForTesting(std::chrono::milliseconds wait);

// File names that hold credentials wherever they stand, also inside a folder that is shared as a
// package (a project's ".npmrc" with its registry token, ".env" by its spellings but for the
// example, sample and template copies, private keys and key stores by name, service account
// keys), the interactive histories of shells and consoles, and the backup, editor, numbered and
// packed copies of each (".npmrc.bak", ".npmrc~1", ".npmrc_old", ".git-credentials.old.gz"). The
// secret list covers them by name.
bool isCredentialFileName(std::string_view base);

// How many of a file's first bytes are looked at for a private key.
inline constexpr size_t kPrivateKeyHeadBytes = 4096;

// Whether head (a file's first bytes) holds a private key: a PEM or OpenSSH header whose label
// ends in "PRIVATE KEY" ("RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY", the
// PGP "PRIVATE KEY BLOCK") at the start of a line. A certificate alone is none.
bool holdsPrivateKey(std::string_view head);

// SecretPaths::current().covers(p) / .holds(p).
bool isSecretPath(std::string_view p);
bool holdsSecretPath(std::string_view folder);

}  // namespace zanu
