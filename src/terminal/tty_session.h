#pragma once
// One browser terminal over a WebSocket: a tmux client on a pty under a WebTTY, bridged to the
// socket, with API requests on the same socket and a count of terminals per tmux target.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "net/http.h"
#include "platform/tmux.h"

namespace zanu {

// Terminals attached to a tmux target ("w-1001:main.0", or "w-1001-sh" for a shell) now.
int termdActiveCount(std::string_view target);
void termdActiveAdd(const std::string& target);
void termdActiveRemove(const std::string& target);
// Counts one more terminal unless limit are attached already.
bool termdActiveTryAdd(const std::string& target, int limit);
// Targets with a terminal attached now (a target leaves the count with its last terminal).
size_t termdCountedTargets();

// Terminals one tmux target may have at once: each is a tmux client with its pty and
// descriptors. One beyond is refused with kTTYBusyCloseCode before anything is started.
inline constexpr int kTTYViewerLimit = 32;
inline constexpr int kTTYBusyCloseCode = 1013;  // "try again later"

// Keep-alive timing of every terminal socket; tests shorten it.
struct TTYTimings {
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds readDeadline{60000};  // after the upgrade and after each pong
  std::chrono::milliseconds pingWriteDeadline{10000};
};
TTYTimings ttyTimings();
void setTTYTimings(const TTYTimings& t);

// What the page's token may do with the terminal.
struct TTYAccess {
  bool permitWrite = true;
};

// Drops device-attribute answers and mouse reports from an input ("0"-typed) frame; nothing
// when nothing is left. Other frames pass unchanged.
std::optional<std::string> filterDAQuery(std::string_view frame);

// The token check of a terminal socket: which token, and what it may do on this target
// (nothing when refused). Installed by the routes.
using TTYTokenCheck = std::function<std::optional<TTYAccess>(const std::string& token)>;

// What a terminal socket attaches to, issued only once its token passed and a place among the
// target's terminals was had (the shell companion is made there); its error closes the socket.
using TTYAttachTarget = std::function<Result<TmuxTarget>()>;

// Serves one terminal socket until it ends. target names the attachment counter's entry.
void serveTTY(ResponseWriter& w, Request& r, const std::string& target, const std::string& title,
              const std::string& paneID, const TTYTokenCheck& check, const TTYAttachTarget& attach);

}  // namespace zanu
