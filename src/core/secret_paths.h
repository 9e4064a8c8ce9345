#pragma once
// Secrets on disk: where the server keeps its tokens, keys, passwords, account sign-in state and
// audit data, and where the agent programs it launches and the developer tools beside them keep
// their sign-ins and keys in the home. One list for every reader that must keep them from a
// token without the master's rights (the files API, pane assets). A new file that holds a
// secret is added here, next to the writer it names.
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace zanu {

class SecretPaths {
 public:
  // The list as the file system stands now (state folder and home, links of their fixed parts
  // resolved as well).
  static SecretPaths current();

  // Whether p (absolute) is a secret file or folder, or lies below one.
  bool covers(std::string_view p) const { return !coveredBy(p).empty(); }
  // Whether a secret lies strictly below folder: renaming or removing it would take it along.
  bool holds(std::string_view folder) const { return !heldBy(folder).empty(); }
  // The same tests naming the pattern or suffix that matched ("" when none does), so a refusal
  // can say which place it protects.
  std::string coveredBy(std::string_view p) const;
  std::string heldBy(std::string_view folder) const;
  // The secret place holding a file with this device and inode ("" when none): a hard link
  // made elsewhere to a secret file is the same file under another name. Walks the secret
  // places, so callers ask only for a file with more than one link.
  std::string sharesInode(dev_t dev, ino_t ino) const;
  // The patterns: absolute paths whose elements may hold "*" (fnmatch, within one element).
  const std::vector<std::string>& patterns() const { return patterns_; }
  // Names that are secret wherever they stand (a workspace's ".zanu/a2a.json").
  const std::vector<std::string>& suffixes() const { return suffixes_; }

 private:
  std::vector<std::string> patterns_;
  std::vector<std::string> suffixes_;
  // The elements of each pattern and suffix, split once: listings ask for every entry.
  std::vector<std::vector<std::string>> patternElems_;
  std::vector<std::vector<std::string>> suffixElems_;
};

// File names that hold credentials wherever they stand, also inside a folder that is shared as a
// package (a project's ".npmrc" with its registry token).
bool isCredentialFileName(std::string_view base);

// SecretPaths::current().covers(p) / .holds(p).
bool isSecretPath(std::string_view p);
bool holdsSecretPath(std::string_view folder);

}  // namespace zanu
