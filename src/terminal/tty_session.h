#pragma once
// One browser terminal over a WebSocket: a tmux client on a pty under a WebTTY, bridged to the
// socket, with API requests on the same socket and a count of terminals per tmux target.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "net/http.h"

namespace zanu {

// Terminals attached to a tmux target ("w-1001:main.0", or "w-1001-sh" for a shell) now.
int termdActiveCount(std::string_view target);
void termdActiveAdd(const std::string& target);
void termdActiveRemove(const std::string& target);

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

// Serves one terminal socket until it ends.
void serveTTY(ResponseWriter& w, Request& r, const std::string& target, const std::string& title,
              const std::string& paneID, const TTYTokenCheck& check);

}  // namespace zanu
