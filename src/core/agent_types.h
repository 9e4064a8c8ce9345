#pragma once
// The canonical agent types and the names users write for them.
#include <string>
#include <string_view>

namespace zanu {

// One of the eleven canonical agent types, or "" for an unknown name.
std::string normalizeAgentType(std::string_view name);

}  // namespace zanu
