#pragma once
// Reading the kernel's /proc files, whose size shows as 0 until they are read.
#include <cstddef>
#include <optional>
#include <string>

namespace zanu {

// At most maxBytes from the start of the file, opened close-on-exec like every descriptor of
// the server; nullopt with errno set when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path, size_t maxBytes);

}  // namespace zanu
