#pragma once
// The shell companion of a pane: a session grouped with the pane's own, opened on a window
// named "shell" that starts in the pane's folder under the workers folder.
#include <string>

namespace zanu {

// Makes "<session>-sh" exist and returns its name; a failing step ends the work early and is
// not reported. A companion that already exists is left as it is.
std::string ensureShellSession(const std::string& session);

}  // namespace zanu
