#pragma once
// The browser terminal routes: "/termd/<pane>/..." shows the pane's own tmux session and
// "/termd-shell/<pane>/..." its shell companion; each serves the page, its scripts and files
// and the terminal socket ("ws").
#include <string>
#include <string_view>
#include "net/http.h"
#include "terminal/tty_session.h"

namespace zanu {

class Router;

// Binds "/termd/" and "/termd-shell/" (no wrapper: the handlers check the token).
void registerTerminalRoutes(Router& router);

void handleTermdProxy(ResponseWriter& w, Request& r);
void handleTermdShellProxy(ResponseWriter& w, Request& r);

// Serves one sub-path ("/", "/ws", "/auth_token.js", "/config.js" or a static file).
// target: the attachment counter's entry of the terminal; attach issues what its tmux client
// attaches to, once the socket's token passed.
void serveTermdHTTP(ResponseWriter& w, Request& r, const std::string& target, const std::string& subPath,
                    const std::string& title, const std::string& paneID, const TTYAttachTarget& attach);

// The model name the page hides for a Codex pane on the system's gateway, else "".
std::string codexGatewayMaskModel(const std::string& paneID);

// What a token may do on the terminal of a pane's session ("w-1001"): nothing (401) when it
// is no valid token, 403 when its permissions or its pane do not admit the terminal.
struct TermdTokenCheck {
  int status = 0;  // 0, 401 or 403
  bool permitWrite = false;
};
TermdTokenCheck checkTermdToken(const std::string& token, const std::string& session);

}  // namespace zanu
