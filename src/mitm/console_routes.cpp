// "/mitm" and "/openclaw": two web consoles on this machine's loopback address, reached through
// the server's port behind its access token. A request that brings the token in its header or
// query gets it back as a cookie for that console's path, so the console's own pages and
// sockets pass with the cookie alone. Neither the token nor the cookie reaches a console.
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/held_connections.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "gateway/openclaw_gateway.h"
#include "mitm/proxy_routes.h"
#include "net/frame.h"
#include "net/reverse_proxy.h"
#include "net/websocket.h"

namespace zanu {

namespace {

constexpr std::string_view kConsoleCookie = "console_token";

// The traffic console's backend: the address of $ZANU_MITM_CONSOLE_URL (default
// http://127.0.0.1:18889) and that URL's path, which request paths are joined to.
struct ConsoleTarget {
  std::string address, path;
};
ConsoleTarget mitmConsoleTarget() {
  std::string url = trimSpace(envOr("ZANU_MITM_CONSOLE_URL", ""));
  if (url.empty()) url = "http://127.0.0.1:18889";
  if (size_t s = url.find("://"); s != std::string::npos) url = url.substr(s + 3);
  size_t slash = url.find('/');
  if (slash == std::string::npos) return {url, ""};
  return {url.substr(0, slash), url.substr(slash)};
}

std::string singleJoiningSlash(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  bool as = a.ends_with('/'), bs = b.starts_with('/');
  if (as && bs) return a + b.substr(1);
  if (!as && !bs) return a + "/" + b;
  return a + b;
}

std::string extractBearerOrQueryToken(const Request& r) {
  std::string auth = r.header.get("Authorization");
  if (auth.starts_with("Bearer ")) return auth.substr(7);
  return r.query("token");
}

// The raw query without its "token" parameters (the others kept as sent).
std::string queryWithoutToken(std::string_view raw) {
  std::vector<std::string> kept;
  for (const std::string& part : splitString(raw, "&")) {
    if (part.empty()) continue;
    std::string key = part.substr(0, part.find('='));
    if (queryUnescape(key).value_or(key) == "token") continue;
    kept.push_back(part);
  }
  return joinStrings(kept, "&");
}

// The Cookie header without the console cookie; removed when nothing else is left.
void dropConsoleCookie(Headers& h) {
  std::vector<std::string> lines;
  for (const std::string& line : h.values("Cookie")) {
    std::vector<std::string> kept;
    for (const std::string& part : splitString(line, ";")) {
      std::string kv = trimChars(part, " \t");
      if (kv.empty() || trimChars(kv.substr(0, kv.find('=')), " \t") == kConsoleCookie) continue;
      kept.push_back(kv);
    }
    if (!kept.empty()) lines.push_back(joinStrings(kept, "; "));
  }
  h.del("Cookie");
  for (const std::string& l : lines) h.add("Cookie", l);
}

struct ConsoleAuth {
  bool ok = false;
  bool fromHeaderOrQuery = false;
};

// The token check of both consoles, the route's permission, then the server's origin rule (a
// page elsewhere must not drive a console with the cookie the browser sends along); on success
// the reply carries the cookie when the token came in the header or the query.
ConsoleAuth consoleAuth(ResponseWriter& w, Request& r, const std::string& pattern, std::string_view prefix) {
  ConsoleAuth a;
  std::string token = extractBearerOrQueryToken(r);
  a.fromHeaderOrQuery = !token.empty();
  if (token.empty()) token = r.cookie(kConsoleCookie);
  if (token.empty() || !verifyToken(token)) {
    httpErr(w, 401, "Not authenticated");
    return a;
  }
  int refused = checkTokenAccess(r, token, routePermission(pattern));
  if (refused == 401) {
    httpErr(w, 401, "Not authenticated");
    return a;
  }
  if (refused == 403) {
    httpErr(w, 403, "permission denied");
    return a;
  }
  if (!websocketOriginAllowed(r)) {
    logf("[console] origin refused path={} origin={}", quoteQ(r.path), quoteQ(r.header.get("Origin")));
    httpErr(w, 403, "origin not allowed");
    return a;
  }
  // A relayed socket stays open: it takes its place from the gate of held connections.
  if (isUpgradeRequest(r) && !holdConnection(w, r, token)) return a;
  if (a.fromHeaderOrQuery) {
    w.header().add("Set-Cookie", std::string(kConsoleCookie) + "=" + token + "; Path=" + std::string(prefix) +
                                     "; HttpOnly; SameSite=Strict");
  }
  a.ok = true;
  return a;
}

// The request as a console gets it: path below the prefix, no token anywhere.
ProxyRequest consoleRequest(const Request& r, std::string_view prefix, const std::string& basePath) {
  std::string path = r.rawPath.starts_with(prefix) ? r.rawPath.substr(prefix.size()) : r.rawPath;
  if (path.empty()) path = "/";
  ProxyRequest out = proxyRequestFrom(r, singleJoiningSlash(basePath, path), queryWithoutToken(r.rawQuery));
  out.header.del("Authorization");
  dropConsoleCookie(out.header);
  return out;
}

void proxyOrLog(ResponseWriter& w, const Request& r, const std::string& backend, const ProxyRequest& out,
                std::string_view tag) {
  if (auto st = reverseProxyHTTP(w, r, backend, out); !st) {
    logf("{} http: proxy error: {}", tag, st.error().message);
    w.writeHeader(502);
  }
}

void handleMitmproxy(ResponseWriter& w, Request& r) {
  ConsoleTarget target = mitmConsoleTarget();
  ProxyRequest out = consoleRequest(r, "/mitm", target.path);
  if (isUpgradeRequest(r)) return relayUpgrade(w, target.address, out, "");
  proxyOrLog(w, r, target.address, out, "[mitm]");
}

Handler handleMitmproxyAuth(std::string pattern) {
  return [pattern](ResponseWriter& w, Request& r) {
    if (!consoleAuth(w, r, pattern, "/mitm").ok) return;
    handleMitmproxy(w, r);
  };
}

bool isWebSocketUpgrade(const Request& r) { return equalFoldASCII(r.header.get("Upgrade"), "websocket"); }

void redirectToOpenClawDashboard(ResponseWriter& w, Request&) {
  std::string token = resolveOpenClawGatewayToken();
  w.header().set("Location", token.empty() ? "/openclaw/" : "/openclaw/#token=" + queryEscape(token));
  w.writeHeader(302);
}

// Relays one WebSocket connection to the backend; a header change with an empty value deletes
// the header, any other value replaces it.
void wsProxyWithHeaders(ResponseWriter& w, const ProxyRequest& req, const std::string& backend,
                        const std::vector<std::pair<std::string, std::string>>& changes) {
  ProxyRequest out = req;
  out.host = backend;
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      out.header.del(name);
    } else {
      out.header.set(name, value);
    }
  }
  relayUpgrade(w, backend, out, "backend unreachable");
}

void handleOpenClaw(ResponseWriter& w, Request& r) {
  if (!ensureOpenClawGatewayReady()) return httpErr(w, 503, "openclaw_gateway_not_ready");
  std::string backend = "127.0.0.1:" + openClawGatewayPort();
  std::string origin = "http://" + backend;
  ProxyRequest out = consoleRequest(r, "/openclaw", "");
  if (isWebSocketUpgrade(r)) return wsProxyWithHeaders(w, out, backend, {{"Origin", origin}});
  out.host = backend;
  if (out.header.has("Origin")) out.header.set("Origin", origin);
  proxyOrLog(w, r, backend, out, "[openclaw]");
}

Handler handleOpenClawAuth(std::string pattern) {
  return [pattern](ResponseWriter& w, Request& r) {
    ConsoleAuth a = consoleAuth(w, r, pattern, "/openclaw");
    if (!a.ok) return;
    if (!isWebSocketUpgrade(r) && (r.path == "/openclaw" || (r.path == "/openclaw/" && a.fromHeaderOrQuery))) {
      return redirectToOpenClawDashboard(w, r);
    }
    handleOpenClaw(w, r);
  };
}

}  // namespace

void registerConsoleRoutes(Router& router) {
  for (const char* p : {"/mitm", "/mitm/"}) bindRoute(router, p, RouteClass::None, handleMitmproxyAuth(p));
  for (const char* p : {"/openclaw", "/openclaw/"}) bindRoute(router, p, RouteClass::None, handleOpenClawAuth(p));
}

}  // namespace zanu
