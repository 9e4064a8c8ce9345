#pragma once
// Where a pane lives, and the calls made to the machines that host remote panes: node agents
// (shell commands) and peer instances of this server (screen captures).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"

namespace zanu {

// The pane's `node_url`, else the url of its machine; "" for a local pane, a pane without a
// row, or a failed read.
std::string nodeURL(std::string_view pane);
// The token of the pane's machine; "" without one or on a failed read.
std::string nodeToken(std::string_view pane);
// The pane machine's token when url (trailing "/" ignored) is that machine's own url, else "":
// a token never goes to an address other than its machine's.
std::string nodeTokenFor(std::string_view pane, std::string_view url);

// The base url with every trailing "/" removed.
std::string trimNodeURL(std::string_view url);

struct NodeExecResult {
  std::string output;
  std::optional<Error> err;
};

inline constexpr std::chrono::milliseconds kNodeExecTimeout{30000};
inline constexpr std::chrono::milliseconds kRemoteCaptureTimeout{10000};

// Runs one shell command through the node agent at nodeURL ("/api/run_shell"). The bearer
// token is sent only when not empty. Success gives the trimmed stdout; a failed command gives
// stdout unchanged and the error "exit <code>: <stderr>".
NodeExecResult nodeExec(std::string_view nodeURL, std::string_view cmd, std::string_view token = "",
                        std::chrono::milliseconds timeout = kNodeExecTimeout);

// The screen of a pane on a peer instance ("/api/tmux/capture"): its "output" ("" when the
// reply has none); an error for a transport failure or a reply that is not a JSON object.
Result<std::string> remoteCapture(std::string_view peerURL, std::string_view token,
                                  std::string_view paneID, int lines,
                                  std::chrono::milliseconds timeout = kRemoteCaptureTimeout);

}  // namespace zanu
