#pragma once
// The terminal page's embedded files, kept gzip-compressed and looked up by their path in
// the tree "static/..." ("static/css/index.css").
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// The file's uncompressed bytes, decompressed again on every call.
Result<std::string> Asset(std::string_view name);
// The names of a directory's children ("" is the root), sorted.
Result<std::vector<std::string>> AssetDir(std::string_view name);

}  // namespace zanu
