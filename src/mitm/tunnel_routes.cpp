#include "mitm/tunnel_routes.h"

#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/state_paths.h"
#include "mitm/dorrow.h"
#include "mitm/public_ip.h"
#include "mitm/varnel.h"
#include "net/frame.h"

namespace zanu {

namespace {

using namespace std::chrono_literals;

// The route's limit, which also ends when the client's request ends.
RunLimit requestLimit(ResponseWriter& w, std::chrono::milliseconds limit) {
  return RunLimit::after(limit, [&w] { return w.clientGone(); });
}

// The named text members of a JSON body (absent or null: empty); the error is why the body
// does not decode.
Result<std::map<std::string, std::string>> bodyTexts(const std::string& body, std::initializer_list<const char*> keys) {
  if (isBlank(body)) return fail("EOF");
  auto parsed = parseJSON(body);
  if (!parsed) return fail("invalid JSON");
  std::map<std::string, std::string> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return fail("body must be a JSON object");
  for (const char* k : keys) {
    const Json* v = getMember(*parsed, k);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return fail(std::string("\"") + k + "\" must be a string");
    out[k] = v->get<std::string>();
  }
  return out;
}

// A profile name goes to the tool as an argument: one that began with "-" would be an option.
bool validProfileName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

// Checks the trimmed name; false when a refusal was written.
bool checkProfileName(ResponseWriter& w, const std::string& name) {
  if (name.empty()) {
    httpErr(w, 400, "name required");
    return false;
  }
  if (!validProfileName(name)) {
    httpErr(w, 400, "invalid name");
    return false;
  }
  return true;
}

std::string dbFile(const char* name) { return pathJoin({statePaths().stateRoot, "db", name}); }

// ---- SSH-proxy profiles ----

void handleVarnelList(ResponseWriter& w, Request&) {
  ToolRun run = runVarnel(requestLimit(w, 5s), {"list"});
  if (run.error) return httpErr(w, 500, *run.error + ": " + trimSpace(run.output));
  auto parsed = parseVarnelList(run.output);
  std::vector<Json> profiles;
  if (parsed) {
    profiles = std::move(*parsed);
  } else if (auto text = readFile(dbFile("varnel.json"))) {  // own-place: the state database folder, the server's alone
    // The tool's table could not be read: the profiles it keeps on file stand in.
    if (auto list = parseJSON(*text); list && list->is_array()) {
      bool allObjects = true;
      for (const Json& p : *list) allObjects = allObjects && p.is_object();
      if (allObjects) profiles.assign(list->begin(), list->end());
    }
  }
  Json out = Json::array();
  for (Json p : profiles) {
    const Json* name = getMember(p, "name");
    bool named = name && name->is_string() && !name->get<std::string>().empty();
    p["status"] = named ? lookupVarnelStatusFromList(run.output, name->get<std::string>()) : "unknown";
    out.push_back(sortedKeys(p));
  }
  J(w, Json{{"profiles", std::move(out)}, {"success", true}});
}

void handleVarnelShow(ResponseWriter& w, Request& r) {
  std::string name = trimSpace(r.query("name"));
  if (!checkProfileName(w, name)) return;
  ToolRun run = runVarnel(requestLimit(w, 4s), {"show", name});
  if (run.error) return httpErr(w, 500, *run.error + ": " + trimSpace(run.output));
  auto profile = parseJSON(run.output);
  if (!profile || !profile->is_object()) return httpErr(w, 500, "varnel show: bad JSON output");
  J(w, Json{{"profile", sortedKeys(*profile)}, {"success", true}});
}

void handleVarnelLifecycle(ResponseWriter& w, Request& r) {
  auto body = bodyTexts(r.body, {"name", "action"});
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  std::string name = trimSpace((*body)["name"]);
  if (!checkProfileName(w, name)) return;
  std::string action = trimSpace((*body)["action"]);
  if (action != "start" && action != "stop" && action != "restart") {
    return httpErr(w, 400, "action must be one of start|stop|restart");
  }
  ToolRun run = runVarnel(requestLimit(w, 15s), {action, name});
  Json out = Json::object();
  out["action"] = action;
  if (run.error) out["error"] = *run.error;
  out["name"] = name;
  out["output"] = trimSpace(run.output);
  out["success"] = !run.error;
  J(w, out);
}

void handleVarnelTest(ResponseWriter& w, Request& r) {
  auto body = bodyTexts(r.body, {"name"});
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  std::string name = trimSpace((*body)["name"]);
  if (!checkProfileName(w, name)) return;
  auto limit = requestLimit(w, 20s);
  auto start = std::chrono::steady_clock::now();
  ToolRun run = runVarnel(limit, {"test", name});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Json out = Json::object();
  out["elapsed_ms"] = elapsed.count();
  if (run.error) out["error"] = *run.error;
  out["name"] = name;
  out["output"] = trimSpace(run.output);
  out["success"] = !run.error;
  J(w, out);
}

// ---- the tunnel server ----

void handleDorrowStatus(ResponseWriter& w, Request&) {
  ToolRun run = runDorrow(requestLimit(w, 5s), {"status"});
  // A failing tool that still printed its state is read like a success.
  if (run.error && trimSpace(run.output).empty()) return httpErr(w, 500, *run.error);
  Json info = parseDorrowStatus(run.output);
  bool running = getString(info, "state") == "running";
  J(w, Json{{"info", std::move(info)}, {"running", running}, {"success", true}});
}

void handleDorrowLifecycle(ResponseWriter& w, Request& r) {
  auto body = bodyTexts(r.body, {"action"});
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  std::string action = trimSpace((*body)["action"]);
  if (action != "start" && action != "stop" && action != "restart" && action != "reload") {
    return httpErr(w, 400, "action must be start|stop|restart|reload");
  }
  ToolRun run = runDorrow(requestLimit(w, 20s), {action});
  Json out = Json::object();
  out["action"] = action;
  if (run.error) out["error"] = *run.error;
  out["output"] = trimSpace(run.output);
  out["success"] = !run.error;
  J(w, out);
}

void handleDorrowConnections(ResponseWriter& w, Request&) {
  ToolRun run = runDorrow(requestLimit(w, 8s), {"connections"});
  if (run.error) return httpErr(w, 500, trimSpace(run.output) + ": " + *run.error);
  J(w, Json{{"output", trimSpace(run.output)}, {"success", true}});
}

void handleDorrowClients(ResponseWriter& w, Request&) {
  ToolRun run = runDorrow(requestLimit(w, 8s), {"clients"});
  if (run.error) {
    return J(w, Json{{"clients", Json::array()},
                     {"error", trimSpace(run.output) + ": " + *run.error},
                     {"success", false}});
  }
  Json clients = Json::array();
  for (const std::string& line : splitString(trimSpace(run.output), "\n")) {
    std::vector<std::string> f = splitString(line, "\t");
    if (f.size() < 6) continue;
    clients.push_back(Json{{"clientID", f[2]}, {"clientIP", f[4]}, {"hostname", f[3]},
                           {"key", f[0]}, {"online", f[5] == "true"}, {"user", f[1]}});
  }
  J(w, Json{{"clients", std::move(clients)}, {"success", true}});
}

// A line count goes to the tool as an argument: only a plain number of at most six digits.
bool validLines(const std::string& v) {
  if (v.empty() || v.size() > 6) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void handleDorrowLogs(ResponseWriter& w, Request& r) {
  std::string lines = r.query("lines");
  if (lines.empty()) {
    lines = "50";
  } else if (!validLines(lines)) {
    return httpErr(w, 400, "invalid lines");
  }
  ToolRun run = runDorrow(requestLimit(w, 5s), {"logs", "--lines", lines});
  if (run.error && trimSpace(run.output).empty()) return httpErr(w, 500, *run.error);
  J(w, Json{{"logs", trimSpace(run.output)}, {"success", true}});
}

// What another machine needs to join the tunnel server, the server's token included: the reply
// is never stored by a cache, and neither the token nor the commands are logged.
void handleDorrowInstallInfo(ResponseWriter& w, Request&) {
  auto limit = requestLimit(w, 8s);
  std::string publicIP;
  if (auto left = limit.remaining(); left.count() > 0) {
    if (auto ip = fetchPublicIPv4(limit.cancelled, left)) publicIP = *ip;
  }
  std::string configPath = dbFile("frps.toml");
  auto [serverPort, token] = parseFrpsConfig(configPath);
  int remotePort = nextFreeFrpRemotePort(limit);
  std::string proxyName = "cli-" + std::to_string(remotePort);
  std::string bash = buildFrpClientInstallCommand(publicIP, serverPort, token, remotePort, proxyName);
  Json out = Json::object();
  out["config_path"] = configPath;
  out["install_command"] = bash;
  out["install_command_bash"] = bash;
  out["install_command_powershell"] =
      buildFrpClientInstallCommandPowerShell(publicIP, serverPort, token, remotePort, proxyName);
  out["proxy_name"] = proxyName;
  out["public_ip"] = publicIP;
  out["remote_port"] = remotePort;
  out["server_port"] = serverPort;
  out["success"] = true;
  out["token"] = token;
  w.header().set("Cache-Control", "no-store");
  J(w, out);
}

}  // namespace

void registerTunnelRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/varnel/list", RC::AuthOnly, handleVarnelList);
  bindRoute(router, "/api/varnel/show", RC::AuthOnly, handleVarnelShow);
  bindRoute(router, "/api/varnel/lifecycle", RC::AuthOnly, handleVarnelLifecycle);
  bindRoute(router, "/api/varnel/test", RC::AuthOnly, handleVarnelTest);
  bindRoute(router, "/api/dorrow/status", RC::AuthOnly, handleDorrowStatus);
  bindRoute(router, "/api/dorrow/lifecycle", RC::AuthOnly, handleDorrowLifecycle);
  bindRoute(router, "/api/dorrow/connections", RC::AuthOnly, handleDorrowConnections);
  bindRoute(router, "/api/dorrow/clients", RC::AuthOnly, handleDorrowClients);
  bindRoute(router, "/api/dorrow/logs", RC::AuthOnly, handleDorrowLogs);
  bindRoute(router, "/api/dorrow/install-info", RC::AuthOnly, handleDorrowInstallInfo);
}

}  // namespace zanu
