#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include "base/error.h"

namespace zanu {

// Calls fn for each entry of dir. The walk steps with error codes: a range-for over a
// directory_iterator throws when a read fails mid-way, and no folder walk may leave a route or
// a loop by exception. Returns the error that ended the walk (opening or a later step; the
// entries read before it were already passed to fn), or none.
template <class Fn>
std::error_code forEachDirEntry(const std::filesystem::path& dir, Fn&& fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) fn(*it);
  return ec;
}

// The sorted names of dir's entries that are not folders and end with suffix; a folder that
// cannot be opened or read to its end is an error.
inline Result<std::vector<std::string>> listFileNames(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec = forEachDirEntry(dir, [&](const std::filesystem::directory_entry& e) {
    std::error_code dec;
    std::string n = e.path().filename().string();
    if (!e.is_directory(dec) && n.ends_with(suffix)) names.push_back(std::move(n));
  });
  if (ec) return fail("read " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zanu
