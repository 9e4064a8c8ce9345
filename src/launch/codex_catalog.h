#pragma once
#include <string>
#include <vector>

namespace zanu {

// Three start-up lines that write Codex's model catalog for the names (the program finds
// Codex's built-in catalog in its binary); they never stop the script.
std::vector<std::string> codexCatalogBuildLines(const std::string& catalogPath,
                                                const std::vector<std::string>& models);

}  // namespace zanu
