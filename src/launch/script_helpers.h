#pragma once
// Small pieces of the generated start-up scripts.
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// A double-quoted shell word for a path below $HOME ("\"$HOME/.local/bin\"").
std::string tmuxHomeJoin(const std::vector<std::string>& parts);

// The start-up-script line that checks an agent program is installed.
std::string checkAgentCommandLine(std::string_view command, std::string_view label);

// The port start-up scripts use to reach this server: $PORT trimmed, else "8008".
std::string runtimeAPIBasePort();

}  // namespace zanu
