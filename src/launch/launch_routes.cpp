#include "launch/launch_routes.h"

#include <mutex>

#include "base/json.h"
#include "core/bind_route.h"
#include "launch/cli_install.h"
#include "net/frame.h"

namespace zanu {

void handleAgentInstallStatus(ResponseWriter& w, Request& r) {
  std::string agentType = installRequestAgentType(r.query("agent_type"), r.query("agent_id"));
  CliInstallStatus st = cliInstallStatus(agentType);
  Json out = Json::object();
  out["success"] = true;
  out["installable"] = st.installable;
  out["installed"] = st.installable && st.record.installed;
  if (st.installable) {
    out["cli"] = st.spec.command;
    out["label"] = st.spec.label;
    out["version"] = st.record.version;
  }
  J(w, out);
}

void handleAgentInstall(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    httpErr(w, 405, "POST required");
    return;
  }
  Json body = parseJSONObject(r.body);
  std::string agentType = installRequestAgentType(getString(body, "agent_type"), getString(body, "agent_id"));
  auto [spec, installable] = cliInstallSpecFor(agentType);
  if (!installable) {
    httpErr(w, 400, "agent_type is not an installable coding CLI");
    return;
  }
  Headers& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
  w.write(": stream-open\n\n");
  w.flush();

  std::mutex writeMu;
  auto sink = [&](const Json& ev) {
    std::lock_guard lk(writeMu);
    w.write("data: " + toJSON(ev) + "\n\n");
    w.flush();
  };
  runCliInstall(sink, getString(body, "registry"), [&w] { return w.clientGone(); }, spec);
  Json end = Json::object();
  end["type"] = "end";
  sink(end);
}

void registerLaunchRoutes(Router& router) {
  bindRoute(router, "/api/agents/install-status", RouteClass::AuthOnly, handleAgentInstallStatus);
  bindRoute(router, "/api/agents/install", RouteClass::AuthOnly, handleAgentInstall);
}

}  // namespace zanu
