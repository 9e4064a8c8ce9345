#pragma once
// The permission bits of a file or folder, 0 when it does not exist.
#include <string>
#include <sys/stat.h>

namespace zanu::test {

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zanu::test
