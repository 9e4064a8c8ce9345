#pragma once
#include <string_view>
#include <vector>

namespace zanu {

struct EmbeddedFile {
  std::string_view path;  // relative to the source root, e.g. "ui/index.html"
  std::string_view data;
};

// Every file under embed/ and ui/, compiled into the binary.
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace zanu
