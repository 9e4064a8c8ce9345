#pragma once
// A folder's whole tree as text, to show that nothing below it changed.
#include <filesystem>
#include <string>

#include "base/files.h"

namespace zanu::test {

// Every entry below dir as it stands: its kind, a link's text, a file's content.
inline std::string treeSnapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    out += p.substr(dir.size() + 1);
    if (it->is_symlink()) out += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out += "/";
    else if (it->is_regular_file()) out += " = " + readFile(p).value_or("?");
    else out += " (other)";
    out += "\n";
  }
  return out;
}

}  // namespace zanu::test
