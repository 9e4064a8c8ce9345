// The routes that hand out the proxy's root certificate and record the owner's consent to trust
// it. The certificate and status routes need no token: they give only public facts.
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "core/bind_route.h"
#include "core/state_paths.h"
#include "mitm/ca_consent.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "net/frame.h"
#include "platform/trust_store.h"

namespace zanu {

namespace {

std::string stateCACertPath() {
  if (homeDir().empty()) return "";
  return pathJoin({statePaths().stateRoot, "db", "mitm-ca.crt"});
}

void handleMITMCA(ResponseWriter& w, Request&) {
  auto server = runningMITMServer();
  if (!server) return writeText(w, 503, "mitm not running\n");
  std::string pem = server->RootCertPEM();
  if (pem.empty()) return writeText(w, 500, "mitm CA unavailable\n");
  w.header().set("Content-Type", "application/x-pem-file");
  w.header().set("Content-Disposition", "attachment; filename=\"zanu-mitm-ca.crt\"");
  w.writeHeader(200);
  w.write(pem);
}

void handleMITMCAStatus(ResponseWriter& w, Request&) {
  bool runs = runningMITMServer() != nullptr;
  bool consent = runs && CATrustConsented();
  Json v = Json::object();
  v["command"] = "zanu-code mitm install-ca";
  v["consent"] = consent;
  v["enabled"] = runs;
  v["generated"] = runs;
  v["installed"] = consent;
  v["platform"] = "linux";
  v["trusted"] = consent;
  J(w, v);
}

// Whether the proxy runs, and the reason it does not although enabled: the page tells a proxy
// switched off from one that failed to start.
void handleMITMStatus(ResponseWriter& w, Request&) {
  MITMStartState st = mitmStartState();
  Json v = Json::object();
  v["enabled"] = st.enabled;
  v["error"] = st.running ? "" : st.error;
  v["listen"] = st.running ? mitmConnectListenAddr() : "";
  v["running"] = st.running;
  J(w, v);
}

void writeConsentJSON(ResponseWriter& w, const Json& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(toJSON(v) + "\n");
}

void handleMITMConsent(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(405);
    w.write(toJSON(Json{{"detail", "POST only"}}) + "\n");
    return;
  }
  auto body = parseJSON(r.body);
  const Json* enable = body && body->is_object() ? getMember(*body, "enable") : nullptr;
  if (!body || !body->is_object() || (enable && !enable->is_null() && !enable->is_boolean())) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(400);
    w.write(toJSON(Json{{"detail", "invalid body"}}) + "\n");
    return;
  }
  bool on = enable && enable->is_boolean() && enable->get<bool>();
  if (on) {
    if (auto st = SetCATrustConsent(formatRFC3339(nowTime(), true), "desktop"); !st) {
      return writeConsentJSON(w, Json{{"error", st.error().message}, {"ok", false}});
    }
    return writeConsentJSON(w, Json{{"consent", true}, {"ok", true}, {"trusted", true}});
  }
  if (auto cert = readFile(stateCACertPath())) {  // own-place: the server's own CA certificate in its state
    if (auto st = RemoveRootCA(*cert); !st) logf("[mitm] CA trust uninstall: {}", st.error().message);
  }
  if (auto st = ClearCATrustConsent(); !st) return writeConsentJSON(w, Json{{"error", st.error().message}, {"ok", false}});
  writeConsentJSON(w, Json{{"consent", false}, {"ok", true}, {"trusted", mitmCATrustedInOS()}});
}

}  // namespace

bool mitmCATrustedInOS() {
  std::string path = stateCACertPath();
  if (path.empty()) return false;
  auto cert = readFile(path);  // own-place: the server's own CA certificate in its state
  return cert && RootCATrusted(*cert);
}

void registerMitmRoutes(Router& router) {
  bindRoute(router, "/api/mitm/status", RouteClass::WA, handleMITMStatus);
  if (!runningMITMServer()) return;
  bindRoute(router, "/api/mitm/ca", RouteClass::W, handleMITMCA);
  bindRoute(router, "/ca.pem", RouteClass::W, handleMITMCA);
  bindRoute(router, "/api/mitm/ca-status", RouteClass::W, handleMITMCAStatus);
  bindRoute(router, "/api/mitm/consent", RouteClass::WA, handleMITMConsent);
}

}  // namespace zanu
