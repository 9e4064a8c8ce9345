#pragma once
#include <string>
#include <string_view>

namespace zanu {

// The path trimmed; the legacy "/zanu" form (alone or as a prefix folder) mapped below the
// state directory; every other path unchanged.
std::string normalizeLegacyWorkspacePath(std::string_view path);

}  // namespace zanu
