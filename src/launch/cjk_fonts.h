#pragma once
#include <string_view>

namespace zanu {

// Starts the CJK font install once per process (outside containers) when the bytes hold CJK
// characters; returns at once. The once is taken by the first qualifying call, even if it fails.
void MaybeEnsureCJKFontsForBytes(std::string_view bytes);
// Whether the UTF-8 text holds a code point of the CJK ranges (ideographs, kana, hangul).
bool containsCJK(std::string_view bytes);
// Installs a CJK font with apt-get unless fc-list already lists one.
void ensureCJKFonts();

}  // namespace zanu
