#pragma once
// A folder of fake programs put first on PATH for one test (PATH restored at the end). Each
// fake appends "<name> <args>" to calls.log in the folder, then runs its body.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zanu::test {

class FakeBin {
 public:
  // PATH becomes the folder, then `rest` (by default the system folders for sh, tar and the like).
  explicit FakeBin(const std::string& dir, const std::string& rest = "/usr/bin:/bin");
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // A /bin/sh script: the call is recorded, then body runs with "$@".
  void add(const std::string& name, const std::string& body = "exit 0");
  // The same script written elsewhere (a program found by its path, not on PATH).
  void addAt(const std::string& fullPath, const std::string& name, const std::string& body = "exit 0");
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The recorded calls, one line each.
  std::vector<std::string> calls() const;

 private:
  std::string dir_;
  std::string savedPath_;
};

// Writes the file, creating its folders first.
bool writeIn(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace zanu::test
