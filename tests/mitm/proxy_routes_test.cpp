#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "mitm/proxy_routes.h"
#include "mihomo_fakes.h"
#include "support/file_mode.h"
#include "support/route_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

Json replyJSON(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }

struct ProxyRoutes : ::testing::Test {
  ProxyRoutes() {
    home.initDatabase();
    unsetEnv("ZANU_MIHOMO_GLOBAL_PASSWORD");
    unsetEnv("ZANU_MIHOMO_PORT");
    unsetEnv("MIHOMO_BIN");
    bin = home.root() + "/bin";
    test::fakeWrapper(bin);
  }
  ~ProxyRoutes() override {
    unsetEnv("ZANU_MIHOMO_BIN");
    unsetEnv("MIHOMO_BIN");
  }
  std::string yamlPath() const { return home.stateRoot() + "/db/mihomo.yaml"; }
  void writeYAML(const std::string& text) {
    ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db", 0700).has_value());
    ASSERT_TRUE(writeFileAtomic(yamlPath(), text, 0600).has_value());
  }

  test::TempHome home;
  std::string bin;
  test::FakeController controller;
  test::RouteServer server{registerProxyRoutes};
};

TEST_F(ProxyRoutes, ListSplitsGroupsAndNodes) {
  controller.setProxies(200, R"({"proxies":{
    "DIRECT":{"type":"Direct"},"REJECT":{"type":"Reject"},"GLOBAL":{"type":"Selector","all":["a"]},
    "PASS":{"type":"Pass"},"COMPATIBLE":{"type":"Compatible"},"REJECT-DROP":{"type":"RejectDrop"},
    "default_proxy_group":{"type":"Selector","now":"hk","all":["GLOBAL","hk","jp"],"history":[]},
    "auto":{"type":"URLTest","all":["GLOBAL"],"history":[{"time":"t","delay":10},{"time":"t","delay":77}]},
    "hk":{"type":"Shadowsocks","history":[{"time":"t","delay":120}]},
    "jp":{"type":"Vmess","history":[]}}})");
  auto r = server.call("GET", "/api/proxy/list");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = replyJSON(r);
  EXPECT_EQ(v["success"], true);
  std::map<std::string, Json> groups, nodes;
  for (const Json& g : v["groups"]) groups[g["name"]] = g;
  for (const Json& n : v["nodes"]) nodes[n["name"]] = n;
  ASSERT_EQ(groups.size(), 2u) << r.body;
  ASSERT_EQ(nodes.size(), 2u) << r.body;
  EXPECT_EQ(groups["default_proxy_group"],
            Json::parse(R"({"last_delay_ms":0,"members":["hk","jp"],"name":"default_proxy_group","now":"hk","type":"Selector"})"));
  EXPECT_EQ(groups["auto"]["members"], Json::array());
  EXPECT_EQ(groups["auto"]["last_delay_ms"], 77);
  EXPECT_EQ(nodes["hk"], Json::parse(R"({"last_delay_ms":120,"name":"hk","type":"Shadowsocks"})"));
  EXPECT_EQ(nodes["jp"]["last_delay_ms"], 0);

  controller.setProxies(200, R"({"proxies":{"DIRECT":{"type":"Direct"},"GLOBAL":{"type":"Selector"}}})");
  EXPECT_EQ(replyJSON(server.call("GET", "/api/proxy/list")),
            Json::parse(R"({"groups":[],"nodes":[],"success":true})"));

  controller.setProxies(503, "");
  r = server.call("GET", "/api/proxy/list");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(replyJSON(r)["detail"], "mihomo controller status 503");
  controller.setProxies(200, "{not json");
  r = server.call("GET", "/api/proxy/list");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(replyJSON(r)["detail"].get<std::string>().starts_with("parse: ")) << r.body;

  setEnv("ZANU_MIHOMO_CONTROLLER", "http://127.0.0.1:1");
  r = server.call("GET", "/api/proxy/list");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(replyJSON(r)["detail"].get<std::string>().starts_with("mihomo controller unreachable: ")) << r.body;
}

TEST_F(ProxyRoutes, StatusStructuredAndText) {
  struct Case {
    std::string out;
    Json want;  // without "raw" and "success"
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"data":{"pid":0,"running":false,"binary":"/b/mihomo","config":"/c.yaml","log":"/l","controller":"http://c","controller_version":"v1.19"}})",
       Json::parse(R"({"binary":"/b/mihomo","config":"/c.yaml","controller":"http://c","log":"/l","pid":"","running":false,"started_at":"","version":"v1.19"})")},
      {R"({"ok":true,"data":{"pid":"4242","running":true}})",
       Json::parse(R"({"binary":"","config":"","controller":"","log":"","pid":"4242","running":true,"started_at":"","version":""})")},
      // Not a status record (or not ok): read line by line.
      {"status: running\npid: 77\nstarted_at: 2026-12-15 08:00:01\nversion: {\"version\":\"v2\"}\nnoise\nlog: /x\nlog: /y",
       Json::parse(R"({"binary":"","config":"","controller":"","log":"/y","pid":"77","running":true,"started_at":"2026-12-15 08:00:01","version":"v2"})")},
      {"{\"ok\":false}\nstatus: stopped\nversion: plain",
       Json::parse(R"({"binary":"","config":"","controller":"","log":"","pid":"","running":false,"started_at":"","version":"plain"})")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFileAtomic(bin + "/status.out", c.out + "\n").has_value());
    auto r = server.call("GET", "/api/proxy/status");
    ASSERT_EQ(r.status, 200) << r.body;
    Json want = c.want;
    want["raw"] = c.out;
    want["success"] = true;
    EXPECT_EQ(replyJSON(r), sortedKeys(want)) << c.out;
  }
  ASSERT_TRUE(writeFileAtomic(bin + "/status.fail", "").has_value());
  auto r = server.call("GET", "/api/proxy/status");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(replyJSON(r)["detail"], "exit status 2: {\"ok\":false}\nstatus: stopped\nversion: plain");
}

TEST_F(ProxyRoutes, Lifecycle) {
  auto r = server.call("POST", "/api/proxy/lifecycle", R"({"action":"jump"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(replyJSON(r)["detail"], "action must be one of start|stop|restart|reload");
  r = server.call("POST", "/api/proxy/lifecycle", "{");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(replyJSON(r)["detail"].get<std::string>().starts_with("bad body: ")) << r.body;

  r = server.call("POST", "/api/proxy/lifecycle", R"({"action":" start "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(replyJSON(r), Json::parse(R"({"action":"start","output":"did start","success":true})"));
  r = server.call("GET", "/api/proxy/lifecycle", R"({"action":"restart"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(replyJSON(r), Json::parse(R"({"action":"restart","error":"exit status 3","output":"restarting\nno such unit","success":false})"));
  EXPECT_EQ(readFile(bin + "/calls").value_or(""), "start\nrestart\n");

  test::ScopedEnv noBin("ZANU_MIHOMO_BIN", "");
  test::ScopedEnv noPath("PATH", bin + "/none");
  r = server.call("POST", "/api/proxy/lifecycle", R"({"action":"stop"})");
  EXPECT_EQ(replyJSON(r)["success"], false);
  EXPECT_TRUE(replyJSON(r)["error"].get<std::string>().starts_with("zanu-mihomo not found on PATH: ")) << r.body;
}

TEST_F(ProxyRoutes, BindMode) {
  auto r = server.call("GET", "/api/proxy/bind-mode");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"allow_lan\":true,\"listen_addr\":\"0.0.0.0\",\"success\":true}\n");

  test::fakeMihomo(bin);
  writeYAML("# c\n\nmixed-port: 9001\nmode: rule\n");
  r = server.call("POST", "/api/proxy/bind-mode", R"({"allow_lan":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(replyJSON(r), Json::parse(R"({"allow_lan":false,"reload_output":"did reload","success":true})"));
  EXPECT_EQ(readFile(yamlPath()).value_or(""), "# c\n\nmixed-port: 9001\nallow-lan: false\nmode: rule\n");
  EXPECT_EQ(test::fileMode(yamlPath()), 0600);
  EXPECT_EQ(replyJSON(server.call("GET", "/api/proxy/bind-mode"))["listen_addr"], "127.0.0.1");

  ASSERT_TRUE(writeFileAtomic(bin + "/refuse", "").has_value());
  r = server.call("PATCH", "/api/proxy/bind-mode", R"({"allow_lan":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(replyJSON(r)["detail"],
            "write mihomo.yaml: mihomo -t rejected the new config (yaml not written):\n"
            "time=\"2026\" level=error msg=\"proxy 0: missing type\"\nconfiguration file test failed");
  EXPECT_EQ(readFile(yamlPath()).value_or(""), "# c\n\nmixed-port: 9001\nallow-lan: false\nmode: rule\n");

  EXPECT_EQ(server.call("POST", "/api/proxy/bind-mode", R"({"allow_lan":null})").status, 400);
  EXPECT_EQ(replyJSON(server.call("POST", "/api/proxy/bind-mode", "{}"))["detail"], "allow_lan required");
  r = server.call("DELETE", "/api/proxy/bind-mode");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(replyJSON(r)["detail"], "method not allowed");
}

// Without a file the wrapper generates one first; without mihomo the edit is written as is.
TEST_F(ProxyRoutes, BindModeGeneratesAMissingFile) {
  setEnv("MIHOMO_BIN", bin + "/nowhere");
  test::TestResponse r;
  {
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    r = server.call("POST", "/api/proxy/bind-mode", R"({"allow_lan":true})");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(bin + "/calls").value_or(""), "gen-config\nreload\n");
  EXPECT_EQ(readFile(yamlPath()).value_or(""), "mixed-port: 9001\nallow-lan: true\n");
  EXPECT_EQ(test::fileMode(yamlPath()), 0600);
}

TEST_F(ProxyRoutes, SelectDefaultsToTheDefaultGroup) {
  auto r = server.call("POST", "/api/proxy/select", R"({"member":" jp "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(replyJSON(r), Json::parse(R"({"group":"default_proxy_group","member":"jp","now":"jp","success":true})"));
  auto calls = controller.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/proxies/default_proxy_group");
  EXPECT_EQ(calls[0].body, R"({"name":"jp"})");
  EXPECT_EQ(calls[1].method, "GET");

  EXPECT_EQ(replyJSON(server.call("POST", "/api/proxy/select", R"({"group":"g"})"))["detail"], "member required");
  r = server.call("POST", "/api/proxy/select", R"({"group":"other","member":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(replyJSON(r)["detail"], "select failed: HTTP 404");
}

TEST_F(ProxyRoutes, Export) {
  auto r = server.call("GET", "/api/proxy/export?ip=loopback");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  Json v = replyJSON(r);
  const std::string url = "http://w-test:%3CYOUR_PASSWORD_HERE%3E@127.0.0.1:9001";
  EXPECT_EQ(v["ip_mode"], "local");
  EXPECT_EQ(v["host"], "127.0.0.1");
  EXPECT_EQ(v["port"], "9001");
  EXPECT_EQ(v["user"], "w-test");
  EXPECT_EQ(v["password"], "<YOUR_PASSWORD_HERE>");
  EXPECT_EQ(v["proxy_url"], url);
  EXPECT_EQ(v["allow_lan"], true);
  ASSERT_EQ(v["lines"].size(), 8u);
  EXPECT_EQ(v["lines"][0], "export HTTP_PROXY=\"" + url + "\"");
  EXPECT_EQ(v["lines"][5], "export all_proxy=\"" + url + "\"");
  EXPECT_EQ(v["lines"][7], "export no_proxy=\"localhost,127.0.0.1,::1\"");
  std::string script = v["script"];
  EXPECT_FALSE(script.ends_with("\n"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 7);
  EXPECT_TRUE(script.starts_with("export HTTP_PROXY=")) << script;

  // The password percent-encoded in the URL, plain beside it; the custom host and the port.
  setEnv("ZANU_MIHOMO_GLOBAL_PASSWORD", "p@ss word");
  setEnv("ZANU_MIHOMO_PORT", " 7890 ");
  v = replyJSON(server.call("GET", "/api/proxy/export?ip=LAN&user=bob.x"));
  EXPECT_EQ(v["ip_mode"], "custom");
  EXPECT_EQ(v["host"], "LAN");
  EXPECT_EQ(v["password"], "p@ss word");
  EXPECT_EQ(v["proxy_url"], "http://bob.x:p%40ss+word@LAN:7890");
  EXPECT_EQ(replyJSON(server.call("GET", "/api/proxy/export?ip=%5B::1%5D"))["host"], "[::1]");

  struct Refused {
    std::string query, detail;
  };
  for (const Refused& c : std::vector<Refused>{{"ip=%24(id)", "invalid ip"},
                                               {"ip=a%20b", "invalid ip"},
                                               {"ip=::1", "invalid ip"},
                                               {"user=%24(id)", "invalid user"},
                                               {"user=" + std::string(65, 'u'), "invalid user"}}) {
    r = server.call("GET", "/api/proxy/export?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(replyJSON(r)["detail"], c.detail) << c.query;
  }

  v = replyJSON(server.call("GET", "/api/proxy/export?ip=lan"));
  EXPECT_EQ(v["ip_mode"], "lan");
  EXPECT_EQ(v["host"], v["lan_ips"].is_null() ? Json("127.0.0.1") : v["lan_ips"][0]) << v.dump();

  test::TestServer ipService([](ResponseWriter& w, Request&) { w.write("203.0.113.77\n"); });
  setEnv("ZANU_PUBLIC_IP_URL", ipService.url("/ip"));
  v = replyJSON(server.call("GET", "/api/proxy/export?ip=public"));
  EXPECT_EQ(v["host"], "203.0.113.77");
  EXPECT_EQ(v["ip_mode"], "public");

  // A failing public lookup falls back to the loopback host.
  setEnv("ZANU_PUBLIC_IP_URL", "http://127.0.0.1:1/ip");
  v = replyJSON(server.call("GET", "/api/proxy/export?ip=public"));
  EXPECT_EQ(v["ip_mode"], "public");
  EXPECT_EQ(v["host"], "127.0.0.1");
  unsetEnv("ZANU_PUBLIC_IP_URL");
  unsetEnv("ZANU_MIHOMO_GLOBAL_PASSWORD");
  unsetEnv("ZANU_MIHOMO_PORT");
}

}  // namespace
}  // namespace zanu
