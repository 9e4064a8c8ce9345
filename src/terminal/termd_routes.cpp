#include "terminal/termd_routes.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "core/pane_targets.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "gateway/providers_config.h"
#include "gateway/startup_model.h"
#include "net/frame.h"
#include "terminal/page.h"
#include "terminal/shell_session.h"

namespace zanu {

namespace {

// "w-1001:main.0" -> "w-1001" (the first ":main.0" only).
std::string withoutMain(std::string id) {
  if (auto at = id.find(":main.0"); at != std::string::npos) id.erase(at, 7);
  return id;
}

// The pane and the sub-path of a request path below prefix.
std::pair<std::string, std::string> splitTermdPath(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), "/" + std::string(rest.substr(slash + 1))};
}

bool has(const std::vector<std::string>& perms, std::string_view p) {
  return std::find(perms.begin(), perms.end(), p) != perms.end();
}

// The page's refusal, or false when the page may be served.
bool refusePage(ResponseWriter& w, Request& r, const std::string& session) {
  auto check = checkTermdToken(r.query("token"), session);
  if (check.status == 401) {
    httpErr(w, 401, "token required");
    return true;
  }
  if (check.status == 403) {
    httpErr(w, 403, "permission denied");
    return true;
  }
  return false;
}

}  // namespace

TermdTokenCheck checkTermdToken(const std::string& token, const std::string& session) {
  TermdTokenCheck out;
  if (token.empty() || !verifyToken(token)) {
    out.status = 401;
    return out;
  }
  TokenPerms tp = getTokenPerms(token);
  auto perms = tp.perms.value_or(std::vector<std::string>{});
  if (has(perms, kPermAPIFull)) {
    out.permitWrite = true;
    return out;
  }
  if (!has(perms, "termd_read") && !has(perms, "termd_write")) {
    out.status = 403;
    return out;
  }
  if (auto held = tokenHeldPane(tp); held && *held != session) {
    out.status = 403;
    return out;
  }
  out.permitWrite = has(perms, "termd_write");
  return out;
}

std::string codexGatewayMaskModel(const std::string& paneID) {
  if (!db()) return "";
  std::string id = withoutMain(normPaneID(paneID));
  auto row = loadPaneRow(id + ":main.0");
  if (!row || !*row) return "";
  const PaneRow& p = **row;
  if (normalizeAgentType(p.agentType) != "codex" || !p.useCustomGateway) return "";
  return resolveCodexStartupModel(p.defaultModel, id, loadRuntimeAIConfig());
}

void serveTermdHTTP(ResponseWriter& w, Request& r, const std::string& target, const std::string& subPath,
                    const std::string& title, const std::string& paneID, const TTYAttachTarget& attach) {
  if (subPath == "/") {
    if (auto st = WriteIndex(w, title); !st) httpErr(w, 500, st.error().message);
    return;
  }
  if (subPath == "/ws") {
    const std::string session = paneSessionOf(paneID.ends_with("-sh") ? paneID.substr(0, paneID.size() - 3) : paneID);
    serveTTY(w, r, target, title, paneID, [session](const std::string& token) -> std::optional<TTYAccess> {
      auto check = checkTermdToken(token, session);
      if (check.status != 0) return std::nullopt;
      return TTYAccess{check.permitWrite};
    }, attach);
    return;
  }
  if (subPath == "/auth_token.js") {
    w.header().set("Content-Type", "application/javascript");
    w.write("var gotty_auth_token = '';");
    return;
  }
  if (subPath == "/config.js") {
    w.header().set("Content-Type", "application/javascript");
    std::string body = "var gotty_term = 'xterm-256color';";
    if (std::string mask = codexGatewayMaskModel(paneID); !mask.empty()) {
      body += "\nwindow.zanuModelMask=" + toJSON(Json(mask)) + ";\n";
    }
    w.write(body);
    return;
  }
  Request copy = r;
  copy.path = subPath;
  copy.rawPath = subPath;
  static const Handler assets = StaticHandler();
  assets(w, copy);
}

void handleTermdProxy(ResponseWriter& w, Request& r) {
  auto [pane, subPath] = splitTermdPath(r.path, "/termd/");
  std::string target = normPaneID(pane);
  if (subPath == "/" && refusePage(w, r, paneSessionOf(target))) return;
  auto row = loadPaneRow(target);
  if (!row || !*row || !(*row)->active || (*row)->termdPort == 0) {
    return httpErr(w, 404, "pane not found or inactive");
  }
  // The exact pane: a pane whose session is gone never reaches a session named like it.
  serveTermdHTTP(w, r, target, subPath, withoutMain(target), target, [target] { return paneTmuxTarget(target); });
}

void handleTermdShellProxy(ResponseWriter& w, Request& r) {
  auto [pane, subPath] = splitTermdPath(r.path, "/termd-shell/");
  std::string session = withoutMain(normPaneID(pane));
  if (subPath == "/" && refusePage(w, r, paneSessionOf(normPaneID(session)))) return;
  auto row = loadPaneRow(normPaneID(session));
  if (!row || !*row || !(*row)->active) return httpErr(w, 404, "agent not found or inactive");
  const std::string shell = shellCompanionSession(session);
  // The companion is made only behind a token: for the page, whose token was checked above,
  // and for the socket, once its own check passed; the page's scripts and assets change nothing.
  if (subPath == "/") ensureShellSession(session);
  serveTermdHTTP(w, r, shell, subPath, shell, shell, [session, shell] {
    ensureShellSession(session);
    return sessionTmuxTarget(shell);
  });
}

void registerTerminalRoutes(Router& router) {
  bindRoute(router, "/termd/", RouteClass::None, handleTermdProxy);
  bindRoute(router, "/termd-shell/", RouteClass::None, handleTermdShellProxy);
}

}  // namespace zanu
