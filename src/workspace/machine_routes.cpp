#include "workspace/machine_routes.h"

#include "base/env.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "net/frame.h"
#include "net/router.h"
#include "workspace/machines.h"
#include "workspace/nodes.h"
#include "workspace/request_body.h"

namespace zanu {

namespace {

constexpr std::string_view kURLSchemeRefused = "url must be http or https";

std::string bodyText(const Json& body, std::string_view key) {
  const Json* v = getMember(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Json withoutToken(Json view) {
  if (view.is_object()) view.erase("token");
  return view;
}

// The trimmed url is the url of a machine or the node url of a pane. The token is that
// machine's, when one has it: a machine's token goes only to its own address.
struct KnownNode {
  bool known = false;
  std::string token;
};

Result<KnownNode> lookUpNode(const std::string& url) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  KnownNode out;
  auto machines = d->query(
      "SELECT token FROM machines WHERE rtrim(url, '/') = ? AND rtrim(url, '/') <> '' ORDER BY id", {url});
  if (!machines) return std::unexpected(machines.error());
  for (const SqlRow& r : *machines) {
    out.known = true;
    if (out.token.empty()) out.token = r.text(0);
  }
  if (out.known) return out;
  auto pane = anyPaneOnNode(url);
  if (!pane) return std::unexpected(pane.error());
  out.known = *pane;
  return out;
}

}  // namespace

void handleMachines(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  auto views = listMachines();
  if (!views) return httpErr(w, 500, views.error().message);
  J(w, Json{{"config_path", machinesConfigPath()}, {"instances", *views}, {"machines", *views}});
}

void handleMachineRegister(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = decodeRequestObject(r.body, "machineConfigNode");
  if (!body) return httpErr(w, 400, body.error().message);
  auto node = machineNodeFromJSON(*body);
  if (!node) return httpErr(w, 400, node.error().message);
  machineConfigNode n = normalizeInstanceNode(std::move(*node));
  if (n.MachineKey.empty() || n.URL.empty()) return httpErr(w, 400, "instance_key and url required");
  // Prompts and the machine's token are sent to this address.
  if (!isHTTPURL(n.URL)) return httpErr(w, 400, kURLSchemeRefused);
  auto id = upsertMachine(n);
  if (!id) return httpErr(w, 500, id.error().message);
  J(w, Json{{"config_path", machinesConfigPath()},
            {"id", *id},
            {"instance_key", n.MachineKey},
            {"machine_key", n.MachineKey},
            {"success", true}});
}

void handleMachineSync(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  Json body = parseJSONObject(r.body);
  std::string registryURL = bodyText(body, "registry_url");
  std::string secret = bodyText(body, "registry_secret");
  if (registryURL.empty()) {
    registryURL = envOr("ZANU_REGISTRY", "");
    // The configured secret goes only to the configured registry.
    if (secret.empty() && !registryURL.empty()) secret = envOr("ZANU_REGISTRY_SECRET", "");
  }
  if (!registryURL.empty()) {
    if (!isHTTPURL(registryURL)) return httpErr(w, 400, kURLSchemeRefused);
    auto nodes = fetchRegistryNodes(registryURL, secret);
    if (!nodes) return httpErr(w, 500, nodes.error().message);
    for (const machineConfigNode& n : *nodes) {
      if (!n.URL.empty() && !isHTTPURL(n.URL)) continue;
      (void)upsertMachine(n, /*registryOnly=*/true);
    }
  }
  auto views = syncMachinesFromConfig();
  if (!views) return httpErr(w, 500, views.error().message);
  J(w, Json{{"config_path", machinesConfigPath()},
            {"instances", *views},
            {"machines", *views},
            {"success", true}});
}

void handleMachinePanes(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string rest = r.path.starts_with("/api/machines/") ? r.path.substr(14) : "";
  if (rest.ends_with("/panes")) rest.resize(rest.size() - 6);
  std::string id = trimChars(rest, "/");
  if (id.empty()) return httpErr(w, 400, "instance id required");
  if (db() == nullptr) return httpErr(w, 500, "database not open");
  auto rows = listPaneRowsOfMachine(id);
  if (!rows) return httpErr(w, 500, rows.error().message);
  Json panes = Json::array();
  for (const PaneRow& p : *rows) {
    panes.push_back(Json{{"active", int64_t{p.active ? 1 : 0}},
                         {"agent_type", p.agentType},
                         {"pane_id", shortPaneID(p.paneID)},
                         {"role", p.role},
                         {"source_kind", p.sourceKind},
                         {"source_ref", p.sourceRef},
                         {"title", p.title}});
  }
  auto machine = findMachineByID(id);
  if (!machine) return httpErr(w, 404, "instance not found");
  Json view = withoutToken(std::move(*machine));
  J(w, Json{{"instance", view}, {"machine", view}, {"panes", std::move(panes)}});
}

void handleNodes(ResponseWriter& w, Request&) {
  auto views = listMachines();
  if (!views) return httpErr(w, 500, views.error().message);
  J(w, *views);
}

void handleNodeExec(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  std::string url = bodyText(body, "node_url");
  std::string cmd = bodyText(body, "cmd");
  if (url.empty() || cmd.empty()) return httpErr(w, 400, "node_url and cmd required");
  if (!isHTTPURL(url)) return httpErr(w, 400, kURLSchemeRefused);
  // Commands go only to nodes this system already knows.
  auto node = lookUpNode(trimNodeURL(url));
  if (!node || !node->known) return httpErr(w, 404, "instance not found");
  NodeExecResult run = nodeExec(url, cmd, node->token);
  if (!run.err) return J(w, Json{{"output", run.output}, {"success", true}});
  J(w, Json{{"error", run.err->message}, {"output", run.output}, {"success", false}});
}

void registerMachineRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/machines", RC::WA, handleMachines);
  bindRoute(router, "/api/machines/register", RC::WA, handleMachineRegister);
  bindRoute(router, "/api/machines/sync", RC::WA, handleMachineSync);
  bindRoute(router, "/api/machines/", RC::WA, handleMachinePanes);
  bindRoute(router, "/api/nodes", RC::WA, handleNodes);
  bindRoute(router, "/api/nodes/exec", RC::WA, handleNodeExec);
}

}  // namespace zanu
