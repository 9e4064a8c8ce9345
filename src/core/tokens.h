#pragma once
// The master access token, token rows and the token check.
#include <optional>
#include <string>
#include <vector>
#include "base/error.h"
#include "core/permissions.h"
#include "net/http.h"

namespace zanu {

std::string loadAPIToken();
// Makes "api_token" of the file at path hold a token and returns it.
Result<std::string> ensureGlobalAPIToken(const std::string& path,
                                         const std::optional<std::string>& wanted = std::nullopt);
std::string getFirstToken();
// Start-up form of getFirstToken. A global.json that does not parse is logged and left as it
// is: "ZANU_API_TOKEN" serves when set, else a new token kept in memory for this run.
std::string ensureStartupToken();

// The token a pane's agent program uses: a fresh row (perms "prompt,agent_manage", note
// "pane-agent", no expiry) that replaces the pane's earlier one.
Result<std::string> issuePaneAgentToken(const std::string& pane);
// Deletes the pane's agent token; no row is no error.
Status revokePaneAgentToken(const std::string& pane);

bool verifyToken(const std::string& token);
struct TokenPerms {
  std::optional<std::vector<std::string>> perms;  // none: not a usable token
  std::optional<int64_t> groupID;
  std::optional<std::string> paneID;  // a row bound to one pane
  bool paneAgent = false;              // the pane's own agent token (issuePaneAgentToken)
};
TokenPerms getTokenPerms(const std::string& token);

// The token a request presents to authM: the bearer header, else the "token" query value.
std::string requestToken(const Request& r);
// The caller's permissions, as authM left them in the request context (empty when none).
std::vector<std::string> callerPerms(const Request& r);
// Whether the caller's token holds the right to type into panes ("prompt", or the master's
// rights). A request that passed no token check holds no right.
bool callerMayType(const Request& r);
// Whether the caller holds the master's rights: the master token, or a row with "api_full".
bool callerHasFullAccess(const Request& r);
// 0 when the token is valid and admits the route, else 401 or 403 (reply not written).
int checkTokenAccess(Request& r, const std::string& token, const RoutePermission& need);

Handler authM(Handler next, RoutePermission need = {});
// The token check of authM as a route guard: writes the 401/403 refusal, or nothing and marks
// the request as checked, so authM does not look the token up a second time.
Handler authGuard(RoutePermission need = {});
Handler wa(Handler next, RoutePermission need = {});
Handler apiOnlyUnsupported(Handler next, RoutePermission need = {});

class Router;
// Binds the "/api/auth/" routes.
void registerAuthRoutes(Router& router);

void handleAuthVerify(ResponseWriter& w, Request& r);
void handleAuthVerifyToken(ResponseWriter& w, Request& r);
void handleAuthTokens(ResponseWriter& w, Request& r);
void handleAuthTokenDelete(ResponseWriter& w, Request& r);

}  // namespace zanu
