#include "launch/cjk_fonts.h"

namespace zanu {

void MaybeEnsureCJKFontsForBytes(std::string_view) {}

}  // namespace zanu
