#pragma once
#include <string_view>
#include <vector>

namespace zanu {

struct EmbeddedFile {
  std::string_view path;  // relative to the source root, e.g. "ui/index.html"
  std::string_view data;
  bool gzip = false;  // data is a gzip stream (the terminal page's files)
};

// Every file under embed/ and ui/, compiled into the binary; the terminal page's files as the
// tree "termd/static/..." (see cmake/embed_termd.cmake).
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace zanu
