#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/tokens.h"
#include "mitm/dorrow.h"
#include "mitm/outside_tool.h"
#include "mitm/tunnel_routes.h"
#include "mitm/varnel.h"
#include "net/frame.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/route_server.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using namespace std::chrono_literals;

// A home with a fake tool in ~/.local/bin: it appends its arguments (one line per run) to
// <root>/<tool>.args, prints <root>/<tool>.out and exits with the status in <root>/<tool>.rc.
class ToolHome {
 public:
  ToolHome() { home_.initDatabase(); }

  void install(const std::string& tool) {
    std::string dir = home_.home() + "/.local/bin";
    ASSERT_TRUE(mkdirAll(dir));
    std::string base = home_.root() + "/" + tool;
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> '" + base + ".args'\n"
                         "[ -f '" + base + ".out' ] && cat '" + base + ".out'\n"
                         "[ -f '" + base + ".rc' ] && exit \"$(cat '" + base + ".rc')\"\n"
                         "exit 0\n";
    ASSERT_TRUE(writeFileAtomic(dir + "/" + tool, script, 0755));
  }
  // What the tool prints next, and its exit status.
  void answer(const std::string& tool, const std::string& out, int rc = 0) {
    ASSERT_TRUE(writeFileAtomic(home_.root() + "/" + tool + ".out", out));
    ASSERT_TRUE(writeFileAtomic(home_.root() + "/" + tool + ".rc", std::to_string(rc)));
  }
  // The argument lines of every run so far; cleared.
  std::string takeArgs(const std::string& tool) {
    std::string path = home_.root() + "/" + tool + ".args";
    std::string got = readFile(path).value_or("");
    ::unlink(path.c_str());
    return got;
  }
  void writeDB(const std::string& name, const std::string& text) {
    ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/db"));
    ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/db/" + name, text));
  }
  void removeDB(const std::string& name) { ::unlink((home_.stateRoot() + "/db/" + name).c_str()); }
  const test::TempHome& home() const { return home_; }

 private:
  test::TempHome home_;
};

// The tools must not be found anywhere but in the test's home.
void expectNotOnPath() {
  ASSERT_EQ(lookPath("varnel"), "") << "a varnel on PATH would answer these tests";
  ASSERT_EQ(lookPath("dorrow"), "") << "a dorrow on PATH would answer these tests";
}

TEST(VarnelRoutes, ListReadsTableJSONAndFallbackFile) {
  expectNotOnPath();
  ToolHome h;
  h.install("varnel");
  test::RouteServer server(registerTunnelRoutes);
  struct Case {
    std::string out;
    std::string varnelJSON;  // "" for no file
    std::string want;        // the reply body without its newline
  };
  const std::string p1 = R"({"name":"p1","proxy_url":"socks5://h:1","start_cmd":"","status":"running"})";
  const std::vector<Case> cases = {
      {"[]", "", R"({"profiles":[],"success":true})"},
      {"NAME STATUS PROXY\n", "", R"({"profiles":[],"success":true})"},
      {"NAME STATUS PROXY\np1 running socks5://h:1 extra\nshort line\n", "", R"({"profiles":[)" + p1 + R"(],"success":true})"},
      // A JSON list keeps every key; its status is looked up in the JSON text, so "unknown".
      {R"([{"status":"running","name":"p1","x":1},{"proxy_url":"u"}])", "",
       R"({"profiles":[{"name":"p1","status":"unknown","x":1},{"proxy_url":"u","status":"unknown"}],"success":true})"},
      // A two-column header: the profiles on file, with their status from the tool's lines.
      {"NAME STATUS\np1 running\n", "", R"({"profiles":[],"success":true})"},
      {"NAME STATUS\np1 running\n", R"([{"name":"p1","proxy_url":"x"},{"name":7}])",
       R"({"profiles":[{"name":"p1","proxy_url":"x","status":"running"},{"name":7,"status":"unknown"}],"success":true})"},
      {"NAME STATUS\np1 running\n", R"({"name":"p1"})", R"({"profiles":[],"success":true})"},
      // One line is an empty list without the file.
      {"p1 running socks5://h:1\n", R"([{"name":"p1"}])", R"({"profiles":[],"success":true})"},
      {"boom\n", "", R"({"detail":"exit status 1: boom"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    h.answer("varnel", c.out, c.want.starts_with(R"({"detail")") ? 1 : 0);
    if (c.varnelJSON.empty()) {
      h.removeDB("varnel.json");
    } else {
      h.writeDB("varnel.json", c.varnelJSON);
    }
    auto r = server.call("GET", "/api/varnel/list");
    EXPECT_EQ(r.status, c.want.starts_with(R"({"detail")") ? 500 : 200) << i;
    EXPECT_EQ(r.body, c.want + "\n") << i;
  }
  std::string lists;
  for (size_t i = 0; i < cases.size(); ++i) lists += "list\n";
  EXPECT_EQ(h.takeArgs("varnel"), lists);
}

TEST(VarnelRoutes, ListParsing) {
  auto bad = parseVarnelList("NAME STATUS\np1 running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(unexpected varnel list header: "NAME STATUS")");
  EXPECT_EQ(lookupVarnelStatusFromList("NAME STATUS URL\np1 stopped u\np1 running u\n", "p1"), "stopped");
  EXPECT_EQ(lookupVarnelStatusFromList("p2\n", "p2"), "unknown");
  // A text that opens like a list but is not one of objects is read as a table.
  auto mixed = parseVarnelList("[1, 2] a\np1 running u");
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0]["name"], "p1");
}

TEST(VarnelRoutes, NotInstalled) {
  expectNotOnPath();
  ToolHome h;
  test::RouteServer server(registerTunnelRoutes);
  const std::string text = "varnel not installed (run `zanu-skills install varnel`)";
  auto list = server.call("GET", "/api/varnel/list");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, R"({"detail":")" + text + R"(: "})" "\n");
  EXPECT_EQ(server.call("GET", "/api/varnel/show?name=p1").body, R"({"detail":")" + text + R"(: "})" "\n");
  auto life = server.call("POST", "/api/varnel/lifecycle", R"({"name":"p1","action":"start"})");
  EXPECT_EQ(life.status, 200);
  EXPECT_EQ(life.body, R"({"action":"start","error":")" + text + R"(","name":"p1","output":"","success":false})" "\n");
  auto test = server.call("POST", "/api/varnel/test", R"({"name":"p1"})");
  EXPECT_EQ(test.status, 200);
  EXPECT_NE(test.body.find(R"("error":")" + text + "\""), std::string::npos) << test.body;
  EXPECT_NE(test.body.find(R"("success":false)"), std::string::npos) << test.body;
}

TEST(VarnelRoutes, ShowLifecycleAndTest) {
  expectNotOnPath();
  ToolHome h;
  h.install("varnel");
  test::RouteServer server(registerTunnelRoutes);
  struct Case {
    std::string method, target, body;
    std::string out;  // what the tool prints
    int rc;
    int status;
    std::string want;  // reply body ("" to skip), without its newline
    std::string args;  // what the tool got ("" when it must not run)
  };
  const std::vector<Case> cases = {
      {"GET", "/api/varnel/show", "", "", 0, 400, R"({"detail":"name required"})", ""},
      {"GET", "/api/varnel/show?name=%20%20", "", "", 0, 400, R"({"detail":"name required"})", ""},
      {"GET", "/api/varnel/show?name=-x", "", "", 0, 400, R"({"detail":"invalid name"})", ""},
      {"GET", "/api/varnel/show?name=p1", "", R"({"proxy_url":"u","name":"p1"})", 0, 200,
       R"({"profile":{"name":"p1","proxy_url":"u"},"success":true})", "show p1\n"},
      {"GET", "/api/varnel/show?name=p1", "", "not json", 0, 500, R"({"detail":"varnel show: bad JSON output"})", "show p1\n"},
      {"GET", "/api/varnel/show?name=p1", "", "[1]", 0, 500, R"({"detail":"varnel show: bad JSON output"})", "show p1\n"},
      {"GET", "/api/varnel/show?name=p1", "", "no such profile\n", 4, 500, R"({"detail":"exit status 4: no such profile"})", "show p1\n"},
      {"POST", "/api/varnel/lifecycle", "{}", "", 0, 400, R"({"detail":"name required"})", ""},
      {"POST", "/api/varnel/lifecycle", "", "", 0, 400, R"({"detail":"bad body: EOF"})", ""},
      {"POST", "/api/varnel/lifecycle", R"({"name":1})", "", 0, 400, R"({"detail":"bad body: \"name\" must be a string"})", ""},
      {"POST", "/api/varnel/lifecycle", R"({"name":"p1","action":"jump"})", "", 0, 400,
       R"({"detail":"action must be one of start|stop|restart"})", ""},
      {"POST", "/api/varnel/lifecycle", R"({"name":"-x","action":"start"})", "", 0, 400, R"({"detail":"invalid name"})", ""},
      {"POST", "/api/varnel/lifecycle", R"({"name":" p1 ","action":" stop "})", " stopped \n", 0, 200,
       R"({"action":"stop","name":"p1","output":"stopped","success":true})", "stop p1\n"},
      {"PUT", "/api/varnel/lifecycle", R"({"name":"p1","action":"restart"})", "failed\n", 3, 200,
       R"({"action":"restart","error":"exit status 3","name":"p1","output":"failed","success":false})", "restart p1\n"},
      {"POST", "/api/varnel/test", "{", "", 0, 400, R"({"detail":"bad body: invalid JSON"})", ""},
      {"POST", "/api/varnel/test", "{}", "", 0, 400, R"({"detail":"name required"})", ""},
      {"POST", "/api/varnel/test", R"({"name":"a b"})", "", 0, 400, R"({"detail":"invalid name"})", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    h.answer("varnel", c.out, c.rc);
    auto r = server.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << i << " " << r.body;
    EXPECT_EQ(r.body, c.want + "\n") << i;
    EXPECT_EQ(h.takeArgs("varnel"), c.args) << i;
  }

  h.answer("varnel", "ok 12ms\n");
  auto t = server.call("POST", "/api/varnel/test", R"({"name":"p1.x_y-z"})");
  EXPECT_EQ(t.status, 200);
  auto v = parseJSON(t.body);
  ASSERT_TRUE(v && v->is_object()) << t.body;
  EXPECT_TRUE((*v)["elapsed_ms"].is_number_integer()) << t.body;
  EXPECT_GE((*v)["elapsed_ms"].get<int64_t>(), 0);
  EXPECT_EQ((*v)["output"], "ok 12ms");
  EXPECT_EQ((*v)["name"], "p1.x_y-z");
  EXPECT_EQ((*v)["success"], true);
  EXPECT_FALSE(v->contains("error"));
  EXPECT_EQ(h.takeArgs("varnel"), "test p1.x_y-z\n");
}

TEST(VarnelRoutes, ProfileNameRule) {
  expectNotOnPath();
  ToolHome h;
  h.install("varnel");
  test::RouteServer server(registerTunnelRoutes);
  h.answer("varnel", "{}");
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"9.x_y-z", true},
      {"_x", false},                {".x", false},                {"p/1", false},
      {"p;1", false},               {"p\\u00e91", false},         {"--help", false},
  };
  for (const Case& c : cases) {
    auto r = server.call("POST", "/api/varnel/test", R"({"name":")" + c.name + R"("})");
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, R"({"detail":"invalid name"})" "\n") << c.name;
    }
  }
}

TEST(DorrowRoutes, StatusReadsEntriesAndListeners) {
  expectNotOnPath();
  ToolHome h;
  test::RouteServer server(registerTunnelRoutes);
  auto absent = server.call("GET", "/api/dorrow/status");
  EXPECT_EQ(absent.status, 500);
  EXPECT_EQ(absent.body, R"({"detail":"dorrow not installed — run `zanu-skills install dorrow` first"})" "\n");

  h.install("dorrow");
  struct Case {
    std::string out;
    int rc;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"state: running\nversion: 0.61 \t\r\nno separator here\nlisteners:\n  tcp 0.0.0.0:7000\n  key: value\n\n", 0, 200,
       R"({"info":{"listeners":"tcp 0.0.0.0:7000\nkey: value","state":"running","version":"0.61"},"running":true,"success":true})"},
      {"state: Running\nstate: Running\n", 0, 200, R"({"info":{"state":"Running"},"running":false,"success":true})"},
      {"state: stopped\r\n", 3, 200, R"({"info":{"state":"stopped"},"running":false,"success":true})"},
      {"  \n", 3, 500, R"({"detail":"exit status 3"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    h.answer("dorrow", cases[i].out, cases[i].rc);
    auto r = server.call("POST", "/api/dorrow/status");
    EXPECT_EQ(r.status, cases[i].status) << i;
    EXPECT_EQ(r.body, cases[i].want + "\n") << i;
  }
  EXPECT_EQ(h.takeArgs("dorrow"), "status\nstatus\nstatus\nstatus\n");
}

TEST(DorrowRoutes, ClientsLogsConnectionsLifecycle) {
  expectNotOnPath();
  ToolHome h;
  test::RouteServer server(registerTunnelRoutes);
  const std::string missing = "dorrow not installed — run `zanu-skills install dorrow` first";
  EXPECT_EQ(server.call("GET", "/api/dorrow/clients").body,
            R"({"clients":[],"error":": )" + missing + R"(","success":false})" "\n");
  EXPECT_EQ(server.call("GET", "/api/dorrow/connections").body, R"({"detail":": )" + missing + R"("})" "\n");
  EXPECT_EQ(server.call("GET", "/api/dorrow/logs").body, R"({"detail":")" + missing + R"("})" "\n");
  EXPECT_EQ(server.call("POST", "/api/dorrow/lifecycle", R"({"action":"start"})").body,
            R"({"action":"start","error":")" + missing + R"(","output":"","success":false})" "\n");

  h.install("dorrow");
  struct Case {
    std::string method, target, body;
    std::string out;
    int rc;
    int status;
    std::string want;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/dorrow/clients", "",
       "k1\tu1\tc1\th1\t10.0.0.1\ttrue\n"
       "k2\tu2\tc2\th2\t10.0.0.2\tfalse\textra\n"
       "k3\tu3\tc3\th3\t10.0.0.3\n"
       "k4 u4 c4 h4 10.0.0.4 true\n",
       0, 200,
       R"({"clients":[{"clientID":"c1","clientIP":"10.0.0.1","hostname":"h1","key":"k1","online":true,"user":"u1"},)"
       R"({"clientID":"c2","clientIP":"10.0.0.2","hostname":"h2","key":"k2","online":false,"user":"u2"}],"success":true})",
       "clients\n"},
      {"GET", "/api/dorrow/clients", "", "", 0, 200, R"({"clients":[],"success":true})", "clients\n"},
      {"GET", "/api/dorrow/clients", "", " server down \n", 2, 200,
       R"({"clients":[],"error":"server down: exit status 2","success":false})", "clients\n"},
      {"GET", "/api/dorrow/logs", "", " l1\nl2 \n", 0, 200, R"({"logs":"l1\nl2","success":true})", "logs --lines 50\n"},
      {"GET", "/api/dorrow/logs?lines=", "", "", 0, 200, R"({"logs":"","success":true})", "logs --lines 50\n"},
      {"GET", "/api/dorrow/logs?lines=200&lines=7", "", "x", 1, 200, R"({"logs":"x","success":true})", "logs --lines 200\n"},
      {"GET", "/api/dorrow/logs?lines=-5", "", "", 0, 400, R"({"detail":"invalid lines"})", ""},
      {"GET", "/api/dorrow/logs?lines=1234567", "", "", 0, 400, R"({"detail":"invalid lines"})", ""},
      {"GET", "/api/dorrow/logs?lines=--all", "", "", 0, 400, R"({"detail":"invalid lines"})", ""},
      {"GET", "/api/dorrow/logs", "", "\n", 1, 500, R"({"detail":"exit status 1"})", "logs --lines 50\n"},
      {"GET", "/api/dorrow/connections", "", " 3 open \n", 0, 200, R"({"output":"3 open","success":true})", "connections\n"},
      {"GET", "/api/dorrow/connections", "", "no server\n", 1, 500, R"({"detail":"no server: exit status 1"})", "connections\n"},
      {"POST", "/api/dorrow/lifecycle", R"({"action":"jump"})", "", 0, 400,
       R"({"detail":"action must be start|stop|restart|reload"})", ""},
      {"POST", "/api/dorrow/lifecycle", "[]", "", 0, 400, R"({"detail":"bad body: body must be a JSON object"})", ""},
      {"POST", "/api/dorrow/lifecycle", R"({"action":" reload "})", "reloaded\n", 0, 200,
       R"({"action":"reload","output":"reloaded","success":true})", "reload\n"},
      {"GET", "/api/dorrow/lifecycle", R"({"action":"stop"})", "not running\n", 1, 200,
       R"({"action":"stop","error":"exit status 1","output":"not running","success":false})", "stop\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    h.answer("dorrow", c.out, c.rc);
    auto r = server.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << i << " " << r.body;
    EXPECT_EQ(r.body, c.want + "\n") << i;
    EXPECT_EQ(h.takeArgs("dorrow"), c.args) << i;
  }
}

TEST(DorrowConfig, FrpsTomlAndScalars) {
  test::TempHome home;
  std::string path = home.root() + "/frps.toml";
  struct Case {
    std::string text;  // "" for no file
    int port;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"", 9500, ""},
      {"bindPort = \"7000\"\nauth.token = \"t0k\"\n", 7000, "t0k"},
      {"bindPort = 7000 # c\n", 9500, ""},
      {"  bindPort=7001\nbindPort = x\n", 7001, ""},  // a later line that is no integer leaves the port
      {"bindPort = 7001\nbindPort = 7002\n", 7002, ""},
      {"# bindPort = 7001\nbindPortX = 7003\n[auth]\ntoken = \"inner\"\n", 9500, ""},
      {"auth.token = \"a b\"\nauth.token\n", 9500, "a b"},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (!c.text.empty()) { ASSERT_TRUE(writeFileAtomic(path, c.text)); }
    auto [port, token] = parseFrpsConfig(path);
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(token, c.token) << c.text;
  }
  EXPECT_EQ(tomlScalar("bindPort", "bindPort"), std::make_pair(std::string(), false));
  EXPECT_EQ(tomlScalar("bindPort 7000", "bindPort"), std::make_pair(std::string(), false));
  EXPECT_EQ(tomlScalar("bindPort =  a=b ", "bindPort"), std::make_pair(std::string("a=b"), true));
}

// The fields of the install-info reply that the cases look at.
struct InstallInfo {
  int status = 0;
  std::string cacheControl;
  Json body;
};

InstallInfo installInfo(const test::RouteServer& server) {
  auto r = server.call("GET", "/api/dorrow/install-info");
  InstallInfo info{r.status, r.headers.get("Cache-Control"), parseJSON(r.body).value_or(Json())};
  return info;
}

TEST(DorrowRoutes, InstallInfoWithoutAnything) {
  expectNotOnPath();
  ToolHome h;
  test::TestServer ipService([](ResponseWriter& w, Request&) { httpErr(w, 503, "no"); });
  setEnv("ZANU_PUBLIC_IP_URL", ipService.url("/ip"));
  setEnv("ZANU_FRP_INSTALL_URL", "https://get.example.test/frp");
  test::RouteServer server(registerTunnelRoutes);
  auto info = installInfo(server);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.cacheControl, "no-store");
  const std::string bash =
      "curl -fsSL https://get.example.test/frp | bash -s -- --server <your-server-public-ip> --server-port 9500 "
      "--token <your-token> --remote-port 9502 --name cli-9502\n";
  const std::string ps =
      "$u='https://get.example.test/frp'; $p=Join-Path $env:TEMP 'install-frpc-client.ps1'; irm $u -OutFile $p; "
      "powershell -ExecutionPolicy Bypass -File $p -Server '<your-server-public-ip>' -ServerPort 9500 "
      "-Token '<your-token>' -RemotePort 9502 -Name 'cli-9502'\n";
  Json want = {{"config_path", h.home().stateRoot() + "/db/frps.toml"},
               {"install_command", bash},
               {"install_command_bash", bash},
               {"install_command_powershell", ps},
               {"proxy_name", "cli-9502"},
               {"public_ip", ""},
               {"remote_port", 9502},
               {"server_port", 9500},
               {"success", true},
               {"token", ""}};
  EXPECT_EQ(info.body, want);
  unsetEnv("ZANU_PUBLIC_IP_URL");
  unsetEnv("ZANU_FRP_INSTALL_URL");
}

TEST(DorrowRoutes, InstallInfoFromConfigClientsAndPublicAddress) {
  expectNotOnPath();
  ToolHome h;
  h.install("dorrow");
  test::TestServer ipService([](ResponseWriter& w, Request&) { w.write("203.0.113.7\n"); });
  setEnv("ZANU_PUBLIC_IP_URL", ipService.url("/ip"));
  setEnv("ZANU_FRP_INSTALL_URL", "https://get.example.test/frp");
  test::RouteServer server(registerTunnelRoutes);

  h.writeDB("frps.toml", "bindPort = \"7000\"\nauth.token = \"t0k\"\n");
  h.answer("dorrow", R"({"data":{"clients":[{"remote_port":9502},{"remote_port":9503},{"remote_port":0},{"name":"x"}]}})");
  auto info = installInfo(server);
  EXPECT_EQ(h.takeArgs("dorrow"), "clients --json\n");
  EXPECT_EQ(info.body["public_ip"], "203.0.113.7");
  EXPECT_EQ(info.body["server_port"], 7000);
  EXPECT_EQ(info.body["token"], "t0k");
  EXPECT_EQ(info.body["remote_port"], 9504);
  EXPECT_EQ(info.body["proxy_name"], "cli-9504");
  EXPECT_EQ(info.body["install_command"],
            "curl -fsSL https://get.example.test/frp | bash -s -- --server 203.0.113.7 --server-port 7000 "
            "--token t0k --remote-port 9504 --name cli-9504\n");
  EXPECT_EQ(info.body["install_command_powershell"],
            "$u='https://get.example.test/frp'; $p=Join-Path $env:TEMP 'install-frpc-client.ps1'; irm $u -OutFile $p; "
            "powershell -ExecutionPolicy Bypass -File $p -Server '203.0.113.7' -ServerPort 7000 "
            "-Token 't0k' -RemotePort 9504 -Name 'cli-9504'\n");

  // Remote ports: which are free decides, and a failing or unreadable listing gives 9502.
  struct PortCase {
    std::string out;
    int rc;
    int want;
  };
  const std::vector<PortCase> ports = {
      {R"({"data":{"clients":[{"remote_port":9503}]}})", 0, 9502},
      {R"({"data":{"clients":[{"remote_port":9502}]}})", 1, 9502},
      {"not json", 0, 9502},
      {R"({"data":{"clients":[{"remote_port":9502},{"remote_port":"9503"}]}})", 0, 9502},
      {R"({"data":{"clients":[{"remote_port":9502},{"remote_port":9504}]}})", 0, 9503},
  };
  for (const PortCase& c : ports) {
    h.answer("dorrow", c.out, c.rc);
    EXPECT_EQ(nextFreeFrpRemotePort(RunLimit::after(8s)), c.want) << c.out;
  }

  h.writeDB("frps.toml", "bindPort = 7000 # c\n");
  h.answer("dorrow", "{}");
  EXPECT_EQ(installInfo(server).body["server_port"], 9500);
  unsetEnv("ZANU_PUBLIC_IP_URL");
  unsetEnv("ZANU_FRP_INSTALL_URL");
}

// A token from frps.toml reaches the pasted commands as one word and never runs.
TEST(DorrowRoutes, InstallCommandsQuoteTheToken) {
  struct Case {
    std::string token;
    std::string bashToken;
    std::string psToken;
  };
  const std::vector<Case> cases = {
      {"Ab0._~+/=-", "Ab0._~+/=-", "'Ab0._~+/=-'"},
      {"a b", "'a b'", "'a b'"},
      {"x';$(touch pwned)", "'x'\\'';$(touch pwned)'", "'x'';$(touch pwned)'"},
      {"t;id", "'t;id'", "'t;id'"},
  };
  setEnv("ZANU_FRP_INSTALL_URL", "https://get.example.test/frp");
  test::TempHome home;
  for (const Case& c : cases) {
    std::string bash = buildFrpClientInstallCommand("203.0.113.7", 7000, c.token, 9502, "cli-9502");
    EXPECT_NE(bash.find(" --token " + c.bashToken + " --remote-port"), std::string::npos) << bash;
    std::string ps = buildFrpClientInstallCommandPowerShell("203.0.113.7", 7000, c.token, 9502, "cli-9502");
    EXPECT_NE(ps.find(" -Token " + c.psToken + " -RemotePort"), std::string::npos) << ps;
    // bash itself reads the arguments after "bash -s --": the token is one of them, unchanged.
    std::string args = bash.substr(bash.find("bash -s -- ") + 11);
    ProcessOptions opts;
    opts.cwd = home.root();
    auto r = runProcess({"bash", "-c", "set -- " + args + "printf '%s\\n' \"$@\""}, opts);
    ASSERT_TRUE(r.ok()) << r.error << r.err;
    EXPECT_EQ(r.out, "--server\n203.0.113.7\n--server-port\n7000\n--token\n" + c.token +
                         "\n--remote-port\n9502\n--name\ncli-9502\n");
    EXPECT_FALSE(fileExists(home.root() + "/pwned"));
  }
  EXPECT_EQ(buildFrpClientInstallCommand("", 9500, "", 0, ""),
            "curl -fsSL https://get.example.test/frp | bash -s -- --server <your-server-public-ip> --server-port 9500 "
            "--token <your-token>\n");
  EXPECT_EQ(buildFrpClientInstallCommandPowerShell("", 9500, "", 0, ""),
            "$u='https://get.example.test/frp'; $p=Join-Path $env:TEMP 'install-frpc-client.ps1'; irm $u -OutFile $p; "
            "powershell -ExecutionPolicy Bypass -File $p -Server '<your-server-public-ip>' -ServerPort 9500 "
            "-Token '<your-token>'\n");
  unsetEnv("ZANU_FRP_INSTALL_URL");
}

// Whether a process still runs (a zombie that nobody has reaped yet counts as ended).
bool running(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close == std::string::npos || stat->size() < close + 3 || (*stat)[close + 2] != 'Z';
}

// A fake tool that notes its own pid and a child's, then waits for that child.
void installSleeper(const ToolHome& h, const std::string& tool, const std::string& pidFile) {
  std::string dir = h.home().home() + "/.local/bin";
  ASSERT_TRUE(mkdirAll(dir));
  std::string script = "#!/bin/sh\nsleep 60 &\nprintf '%s %s\\n' $$ $! > '" + pidFile + ".tmp'\nmv '" + pidFile +
                       ".tmp' '" + pidFile + "'\nwait\n";
  ASSERT_TRUE(writeFileAtomic(dir + "/" + tool, script, 0755));
}

std::vector<pid_t> readPids(const std::string& pidFile) {
  std::vector<pid_t> pids;
  for (const std::string& f : splitFields(readFile(pidFile).value_or(""))) pids.push_back(std::stoi(f));
  return pids;
}

// A tool past its limit is killed with everything it started, and the run reports it.
TEST(OutsideTool, LimitKillsTheWholeGroup) {
  expectNotOnPath();
  ToolHome h;
  std::string pidFile = h.home().root() + "/pids";
  installSleeper(h, "dorrow", pidFile);
  // On a busy machine the tool may not even have noted its pids before a short limit ends
  // it: the limit doubles until it has, so the test never rests on the scheduler's pace.
  std::vector<pid_t> pids;
  for (auto limit = 300ms; pids.size() != 2 && limit <= 20s; limit *= 2) {
    std::remove(pidFile.c_str());
    ToolRun run = runDorrow(RunLimit::after(limit), {"status"});
    ASSERT_TRUE(run.error.has_value());
    EXPECT_TRUE(run.error->starts_with("timed out")) << *run.error;
    pids = readPids(pidFile);
  }
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(test::eventually([&] { return !running(p); })) << p;

  ToolRun spent = runDorrow(RunLimit::after(-1ms), {"status"});
  EXPECT_EQ(spent.error, "context deadline exceeded");
}

// A client that leaves ends the tool its request started, long before the route's limit.
TEST(OutsideTool, ClientLeavingEndsTheRun) {
  expectNotOnPath();
  ToolHome h;
  std::string pidFile = h.home().root() + "/pids";
  installSleeper(h, "varnel", pidFile);
  test::RouteServer server(registerTunnelRoutes);
  std::vector<pid_t> pids;
  {
    test::TestConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    std::string body = R"({"name":"p1"})";
    ASSERT_TRUE(conn.sendRaw("POST /api/varnel/test HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + getFirstToken() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(test::eventually([&] { return fileExists(pidFile); }));
    pids = readPids(pidFile);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(running(pids[1]));
  }
  // Well inside the route's own limit of 20 s: only the client's leaving can end them by then.
  for (pid_t p : pids) EXPECT_TRUE(test::eventually([&] { return !running(p); }, 10s)) << p;
}

}  // namespace
}  // namespace zanu
