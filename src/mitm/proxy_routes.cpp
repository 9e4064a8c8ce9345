// "/api/proxy/...": mihomo's groups and nodes, its wrapper's status and lifecycle, LAN binding,
// group selection, the proxy URL for other programs and the exit-address probes.
#include "mitm/proxy_routes.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "mitm/exit_probe.h"
#include "mitm/mihomo_endpoints.h"
#include "mitm/mihomo_manage.h"
#include "mitm/public_ip.h"
#include "net/frame.h"
#include "net/http_client.h"

namespace zanu {

namespace {

using namespace std::chrono_literals;

constexpr std::array kNeverListed{"PASS", "DIRECT", "GLOBAL", "REJECT", "COMPATIBLE", "REJECT-DROP"};
constexpr std::array kGroupTypes{"Relay", "URLTest", "Fallback", "Selector", "LoadBalance"};

template <size_t N>
bool oneOf(const std::array<const char*, N>& set, std::string_view s) {
  for (const char* x : set) {
    if (s == x) return true;
  }
  return false;
}

// The reply maps go out with their keys in byte order.
void reply(ResponseWriter& w, const Json& v) { J(w, sortedKeys(v)); }

// The body as a JSON object, or the decoding error's text.
Result<Json> decodeBody(const Request& r) {
  try {
    Json v = Json::parse(r.body);
    if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into an object");
    return v;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A text member of a decoded body; a member of another type is a decoding error.
Result<std::string> bodyText(const Json& body, std::string_view key) {
  const Json* m = getMember(body, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return fail(std::string("json: cannot unmarshal ") + m->type_name() + " into field " + std::string(key) + " of type string");
  return m->get<std::string>();
}

// The request's own end also ends the work.
std::function<bool()> requestEnds(ResponseWriter& w) {
  return [&w] { return w.clientGone(); };
}

std::function<bool()> requestOrDeadline(ResponseWriter& w, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  return [&w, deadline] { return std::chrono::steady_clock::now() >= deadline || w.clientGone(); };
}

void handleProxyList(ResponseWriter& w, Request&) {
  HttpClientRequest req;
  req.url = mihomoController() + "/proxies";
  req.timeout = 5s;
  req.connectTimeout = req.timeout;
  req.cancelled = requestEnds(w);
  auto res = httpDo(req);
  if (!res) return httpErr(w, 502, "mihomo controller unreachable: " + res.error().message);
  if (res->status != 200) return httpErr(w, 502, "mihomo controller status " + std::to_string(res->status));
  Json doc;
  try {
    doc = Json::parse(res->body);
  } catch (const std::exception& e) {
    return httpErr(w, 502, std::string("parse: ") + e.what());
  }
  Json groups = Json::array(), nodes = Json::array();
  const Json* proxies = doc.is_object() ? getMember(doc, "proxies") : nullptr;
  if (proxies && proxies->is_object()) {
    for (auto it = proxies->begin(); it != proxies->end(); ++it) {
      if (oneOf(kNeverListed, it.key())) continue;
      const Json& p = it.value();
      if (!p.is_object()) continue;
      Json entry{{"name", it.key()}, {"type", getString(p, "type")}, {"last_delay_ms", 0}};
      if (const Json* h = getMember(p, "history"); h && h->is_array() && !h->empty() && h->back().is_object()) {
        entry["last_delay_ms"] = getInt(h->back(), "delay");
      }
      if (!oneOf(kGroupTypes, getString(p, "type"))) {
        nodes.push_back(std::move(entry));
        continue;
      }
      entry["now"] = getString(p, "now");
      Json members = Json::array();
      if (const Json* all = getMember(p, "all"); all && all->is_array()) {
        for (const Json& m : *all) {
          if (m.is_string() && m.get<std::string>() != "GLOBAL") members.push_back(m);
        }
      }
      entry["members"] = std::move(members);
      groups.push_back(std::move(entry));
    }
  }
  reply(w, Json{{"success", true}, {"groups", std::move(groups)}, {"nodes", std::move(nodes)}});
}

// The wrapper's "status --json" record, else its "key: value" lines.
Json statusFromOutput(const std::string& out) {
  if (auto v = parseJSON(out); v && v->is_object() && getBool(*v, "ok")) {
    const Json* d = getMember(*v, "data");
    Json data = d && d->is_object() ? *d : Json::object();
    std::string pid;
    if (const Json* p = getMember(data, "pid"); p && p->is_number_integer()) {
      pid = std::to_string(p->get<int64_t>());
    } else if (p && p->is_number()) {
      pid = std::to_string(static_cast<int64_t>(p->get<double>()));
    } else if (p && p->is_string()) {
      pid = p->get<std::string>();
    }
    if (pid == "0") pid.clear();
    return Json{{"running", getBool(data, "running")},     {"pid", pid},
                {"binary", getString(data, "binary")},     {"config", getString(data, "config")},
                {"log", getString(data, "log")},           {"started_at", ""},
                {"controller", getString(data, "controller")}, {"version", getString(data, "controller_version")}};
  }
  Json st{{"running", false}, {"pid", ""},        {"binary", ""},     {"config", ""},
          {"log", ""},        {"started_at", ""}, {"controller", ""}, {"version", ""}};
  for (const std::string& raw : splitString(out, "\n")) {
    std::string line = trimSpace(raw);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string key = trimSpace(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    if (key == "pid" || key == "log" || key == "binary" || key == "config" || key == "controller" || key == "started_at") {
      st[key] = value;
    } else if (key == "status") {
      st["running"] = value == "running";
    } else if (key == "version") {
      auto v = parseJSON(value);
      std::string inner = v && v->is_object() ? getString(*v, "version") : "";
      st["version"] = inner.empty() ? value : inner;
    }
  }
  return st;
}

void handleProxyStatus(ResponseWriter& w, Request&) {
  MihomoRun run = runZanuMihomo({"status", "--json"}, 4s, requestEnds(w));
  if (run.error) return httpErr(w, 500, run.error->message + ": " + run.output);
  Json st = statusFromOutput(run.output);
  st["raw"] = run.output;
  st["success"] = true;
  reply(w, st);
}

void handleProxyLifecycle(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r);
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  auto action = bodyText(*body, "action");
  if (!action) return httpErr(w, 400, "bad body: " + action.error().message);
  std::string a = trimSpace(*action);
  if (a != "start" && a != "stop" && a != "restart" && a != "reload") {
    return httpErr(w, 400, "action must be one of start|stop|restart|reload");
  }
  MihomoRun run = runZanuMihomo({a}, 15s, requestEnds(w));
  Json out{{"success", !run.error}, {"action", a}, {"output", run.output}};
  if (run.error) out["error"] = run.error->message;
  reply(w, out);
}

void handleProxyBindMode(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    AllowLAN lan = readMihomoAllowLAN();
    if (lan.error) return httpErr(w, 500, "read mihomo.yaml: " + lan.error->message);
    return reply(w, Json{{"success", true}, {"allow_lan", lan.on}, {"listen_addr", lan.on ? "0.0.0.0" : "127.0.0.1"}});
  }
  if (r.method != "POST" && r.method != "PATCH") return httpErr(w, 405, "method not allowed");
  auto body = decodeBody(r);
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  const Json* on = getMember(*body, "allow_lan");
  if (!on || on->is_null()) return httpErr(w, 400, "allow_lan required");
  if (!on->is_boolean()) return httpErr(w, 400, std::string("bad body: json: cannot unmarshal ") + on->type_name() + " into field allow_lan of type bool");
  if (auto st = writeMihomoAllowLAN(on->get<bool>()); !st) return httpErr(w, 500, "write mihomo.yaml: " + st.error().message);
  MihomoRun run = runZanuMihomo({"reload"}, 8s, requestEnds(w));
  Json out{{"success", true}, {"allow_lan", on->get<bool>()}, {"reload_output", run.output}};
  if (run.error) out["reload_error"] = run.error->message;
  reply(w, out);
}

void handleProxySelect(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r);
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  auto group = bodyText(*body, "group");
  auto member = bodyText(*body, "member");
  if (!group) return httpErr(w, 400, "bad body: " + group.error().message);
  if (!member) return httpErr(w, 400, "bad body: " + member.error().message);
  std::string g = trimSpace(*group), m = trimSpace(*member);
  if (m.empty()) return httpErr(w, 400, "member required");
  if (g.empty()) g = kDefaultProxyGroup;
  if (auto st = setMihomoGroupSelection(g, m); !st) return httpErr(w, 502, "select failed: " + st.error().message);
  reply(w, Json{{"success", true}, {"group", g}, {"member", m}, {"now", readMihomoGroupSelection(g)}});
}

// A host that can stand in a URL and a double-quoted shell line as it is: an IP literal (IPv6
// in brackets) or a name of letters, digits, dots and hyphens.
bool validExportHost(const std::string& h) {
  unsigned char buf[16];
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), buf) == 1;
  }
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

bool validExportUser(const std::string& u) {
  if (u.empty() || u.size() > 64) return false;
  for (char c : u) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

void handleProxyExport(ResponseWriter& w, Request& r) {
  std::string ip = trimSpace(r.query("ip"));
  if (ip.empty()) ip = "local";
  std::string host, mode;
  std::optional<std::vector<std::string>> lan = listLANIPv4();
  if (ip == "local" || ip == "loopback" || ip == "127.0.0.1") {
    host = "127.0.0.1", mode = "local";
  } else if (ip == "lan") {
    host = lan ? lan->front() : "127.0.0.1", mode = "lan";
  } else if (ip == "public") {
    auto pub = fetchPublicIPv4(requestEnds(w), 8s);
    host = pub ? *pub : "127.0.0.1", mode = "public";
  } else {
    if (!validExportHost(ip)) return httpErr(w, 400, "invalid ip");
    host = ip, mode = "custom";
  }
  std::string user = trimSpace(r.query("user"));
  if (user.empty()) user = "w-test";
  if (!validExportUser(user)) return httpErr(w, 400, "invalid user");
  std::string password = readMihomoGlobalPasswordFromYAML();
  if (password.empty()) password = "<YOUR_PASSWORD_HERE>";
  std::string port = trimSpace(envOr("ZANU_MIHOMO_PORT", ""));
  if (port.empty()) port = "9001";
  std::string proxyURL = "http://" + queryEscape(user) + ":" + queryEscape(password) + "@" + host + ":" + port;
  Json lines = Json::array();
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    lines.push_back(std::string("export ") + name + "=\"" + proxyURL + "\"");
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    lines.push_back(std::string("export ") + name + "=\"localhost,127.0.0.1,::1\"");
  }
  std::vector<std::string> script;
  for (const Json& l : lines) script.push_back(l.get<std::string>());
  Json out{{"success", true},    {"ip_mode", mode},       {"host", host},
           {"port", port},       {"user", user},          {"password", password},
           {"proxy_url", proxyURL}, {"lines", lines},     {"script", joinStrings(script, "\n")},
           {"lan_ips", lan ? Json(*lan) : Json(nullptr)}, {"allow_lan", readMihomoAllowLAN().on}};
  w.header().set("Cache-Control", "no-store");
  reply(w, out);
}

void handleProxyExitInfo(ResponseWriter& w, Request&) {
  auto cancelled = requestOrDeadline(w, 10s);
  Json viaProxy, direct;
  std::thread proxyRun([&] { viaProxy = curlExitIP(cancelled, "proxy", "http://" + mihomoMixedAddr()); });
  std::thread directRun([&] { direct = curlExitIP(cancelled, "direct", ""); });
  proxyRun.join();
  directRun.join();
  std::string pip = getString(viaProxy, "ip");
  bool match = !pip.empty() && pip == getString(direct, "ip");
  Json groups = Json::array();
  if (match) {
    viaProxy["via"] = "both";
    groups.push_back(viaProxy);
  } else {
    groups.push_back(viaProxy);
    groups.push_back(direct);
  }
  reply(w, Json{{"success", true},
                {"match", match},
                {"groups", groups},
                {"current", readMihomoGroupSelection(std::string(kDefaultProxyGroup))}});
}

void handleProxyTest(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r);
  if (!body) return httpErr(w, 400, "bad body: " + body.error().message);
  auto name = bodyText(*body, "name");
  if (!name) return httpErr(w, 400, "bad body: " + name.error().message);
  std::vector<std::string> urls;
  if (const Json* u = getMember(*body, "urls"); u && !u->is_null()) {
    if (!u->is_array()) return httpErr(w, 400, std::string("bad body: json: cannot unmarshal ") + u->type_name() + " into field urls of type []string");
    for (const Json& e : *u) {
      if (!e.is_string()) return httpErr(w, 400, std::string("bad body: json: cannot unmarshal ") + e.type_name() + " into field urls of type string");
      urls.push_back(e.get<std::string>());
    }
  }
  std::string node = trimSpace(*name);
  if (node.empty()) return httpErr(w, 400, "name required");
  if (urls.empty()) {
    urls = {"https://" + outsideAddress(OutsideAddress::AnthropicAPIHost),
            "https://" + outsideAddress(OutsideAddress::ChatGPTHost), outsideAddress(OutsideAddress::IPEchoService)};
  }
  Json results = Json::array();
  for (const std::string& u : urls) results.push_back(mihomoDelayProbe(requestEnds(w), node, u));
  Json ip = mihomoExitIPProbe(node);
  reply(w, Json{{"success", true}, {"name", node}, {"results", results}, {"ip", ip}});
}

}  // namespace

void registerProxyRoutes(Router& router) {
  bindRoute(router, "/api/proxy/list", RouteClass::AuthOnly, handleProxyList);
  bindRoute(router, "/api/proxy/status", RouteClass::AuthOnly, handleProxyStatus);
  bindRoute(router, "/api/proxy/lifecycle", RouteClass::AuthOnly, handleProxyLifecycle);
  bindRoute(router, "/api/proxy/bind-mode", RouteClass::AuthOnly, handleProxyBindMode);
  bindRoute(router, "/api/proxy/select", RouteClass::AuthOnly, handleProxySelect);
  bindRoute(router, "/api/proxy/export", RouteClass::AuthOnly, handleProxyExport);
  bindRoute(router, "/api/proxy/exit-info", RouteClass::AuthOnly, handleProxyExitInfo);
  bindRoute(router, "/api/proxy/test", RouteClass::AuthOnly, handleProxyTest);
}

}  // namespace zanu
