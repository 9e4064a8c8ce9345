#pragma once
// Texts the start-up scripts carry (shell, node and python programs), kept as files under
// embed/launch/ and compiled into the binary.
#include <string_view>

namespace zanu {

// The embedded file "embed/launch/<name>"; aborts when it is missing (a build fault).
std::string_view launchAsset(std::string_view name);

// The pane shell script every pane shell sources (~/.zanu_tmux.conf).
std::string_view paneShellInitScript();

}  // namespace zanu
