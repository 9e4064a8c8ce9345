#pragma once
#include <string_view>

namespace zanu {

// Starts the CJK font installation once per process when the bytes hold CJK characters.
// This build provisions no fonts, so it does nothing.
void MaybeEnsureCJKFontsForBytes(std::string_view bytes);

}  // namespace zanu
