#pragma once
// The outside proxy program's shared password.
#include <string>

namespace zanu {

// "globalPassword" of <state>/db/mihomo.yaml: the first unindented line that starts with
// "globalPassword:" gives the rest, trimmed and stripped of quotes; "" when there is no such
// line, no file or no home folder.
std::string readMihomoGlobalPassword();

}  // namespace zanu
