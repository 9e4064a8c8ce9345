#pragma once
#include <set>
#include <string>

namespace zanu {

// The request keys the pane update route accepts.
const std::set<std::string, std::less<>>& paneUpdatableKeys();

}  // namespace zanu
