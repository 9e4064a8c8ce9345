#pragma once
// The global proxy password of the outside proxy program's configuration.
#include <string>

namespace zanu {

// The unindented "globalPassword:" value of ~/zanu-ai/db/mihomo.yaml without its quotes;
// "" when the home folder is unknown, the file cannot be read or holds no such line.
// The value is a secret: never log it.
std::string readMihomoGlobalPassword();

}  // namespace zanu
