#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/base64.h"
#include "base/env.h"
#include "base/json.h"
#include "mitm/exit_probe.h"
#include "mitm/proxy_routes.h"
#include "mihomo_fakes.h"
#include "support/eventually.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

Json exitReply(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }

// The curl children of this process still alive or unreaped.
int curlChildren() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(curl)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  ::closedir(d);
  return n;
}

// One scripted IP service.
class FakeService {
 public:
  using Script = std::function<void(ResponseWriter&, Request&)>;
  explicit FakeService(Script s)
      : script_(std::move(s)), server_([this](ResponseWriter& w, Request& r) {
          ++hits;
          Script s;
          {
            std::lock_guard lock(mu_);
            s = script_;
          }
          s(w, r);
        }) {}
  void set(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  std::atomic<int> hits{0};

 private:
  std::mutex mu_;
  Script script_;
  test::TestServer server_;
};

FakeService::Script answer(int status, std::string text) {
  return [status, text](ResponseWriter& w, Request&) {
    w.writeHeader(status);
    w.write(text);
  };
}

// Valid for all three readers.
std::string anyAnswer(const std::string& ip) {
  return toJSON(Json{{"ip", ip},
                     {"country", "Testland"},
                     {"cc", "TL"},
                     {"country_code", "TL"},
                     {"data", Json{{"ip", ip}, {"location", Json::array({"Testland"})}}}});
}

struct ExitProbes : ::testing::Test {
  ExitProbes() {
    home.initDatabase();
    for (const char* v : {"NO_PROXY", "no_proxy", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy",
                          "ZANU_MIHOMO_GLOBAL_PASSWORD"}) {
      unsetEnv(v);
    }
    setEnv("ZANU_IP_ECHO_URL", echo.url(""));
    setEnv("ZANU_GEOIP_URL", geo.url("/geoip"));
    setEnv("ZANU_IP_ECHO_CN_URL", cn.url("/json"));
    setEnv("ZANU_MIHOMO_HOST", "127.0.0.1");
    setEnv("ZANU_MIHOMO_PORT", std::to_string(mixed.port()));
  }
  ~ExitProbes() override {
    for (const char* v : {"ZANU_IP_ECHO_URL", "ZANU_GEOIP_URL", "ZANU_IP_ECHO_CN_URL", "ZANU_MIHOMO_HOST",
                          "ZANU_MIHOMO_PORT", "ZANU_MIHOMO_GLOBAL_PASSWORD"}) {
      unsetEnv(v);
    }
  }

  test::TempHome home;
  FakeService echo{answer(200, R"({"ip":"203.0.113.5","country":"Testland","cc":"TL"})")};
  FakeService geo{answer(500, "")};
  FakeService cn{answer(500, "")};
  // The mixed port: an HTTP proxy that answers every service itself.
  FakeService mixed{answer(200, anyAnswer("198.51.100.9"))};
  test::FakeController controller;
};

TEST(ExitProbeReaders, Table) {
  struct Case {
    int service;  // 1, 2, 3
    std::string out;
    std::optional<Json> want;  // ip, country, cc, city, asn
  };
  const std::vector<Case> cases = {
      {1, R"({"IP":"203.0.113.1","Country":"Testland","CC":"TL"})",
       Json{{"ip", "203.0.113.1"}, {"country", "Testland"}, {"cc", "TL"}}},
      {1, R"({"ip":"","country":"x"})", std::nullopt},
      {1, "<html>", std::nullopt},
      {2, R"({"ip":"203.0.113.2","country":"Utopia","country_code":"UT","city":"Rivertown","asn":64500,"asn_organization":"Example Net"})",
       Json{{"ip", "203.0.113.2"}, {"country", "Utopia"}, {"cc", "UT"}, {"city", "Rivertown"}, {"asn", "AS64500 Example Net"}}},
      {2, R"({"ip":"203.0.113.2","country":"Utopia","country_code":"UT","city":"","asn":64500,"asn_organization":""})",
       Json{{"ip", "203.0.113.2"}, {"country", "Utopia"}, {"cc", "UT"}}},
      {3, R"({"ret":"ok","data":{"ip":"203.0.113.3","location":["中国","广东","深圳","","电信"]}})",
       Json{{"ip", "203.0.113.3"}, {"country", "中国"}, {"cc", "CN"}, {"city", "深圳"}}},
      {3, R"({"data":{"ip":"203.0.113.3","location":["china","x"]}})",
       Json{{"ip", "203.0.113.3"}, {"country", "china"}, {"cc", "CN"}}},
      {3, R"({"data":{"ip":"203.0.113.3","location":["日本","东京",""]}})",
       Json{{"ip", "203.0.113.3"}, {"country", "日本"}, {"cc", ""}}},
      {3, R"({"data":{"ip":"203.0.113.3","location":[]}})", Json{{"ip", "203.0.113.3"}, {"country", ""}, {"cc", ""}}},
      {3, R"({"ret":"ok","data":{"ip":""}})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ExitRecord> got = c.service == 1   ? parseIPEchoAnswer(c.out, "src")
                                    : c.service == 2 ? parseGeoIPAnswer(c.out, "src")
                                                     : parseIPEchoCNAnswer(c.out, "src");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.out;
    if (!got) continue;
    Json seen{{"ip", got->ip}, {"country", got->country}, {"cc", got->cc}};
    if (got->city) seen["city"] = *got->city;
    if (got->asn) seen["asn"] = *got->asn;
    EXPECT_EQ(seen, *c.want) << c.out;
    EXPECT_EQ(got->source, "src");
  }
}

// The first good answer wins although a slower service never answers and another one answers
// without an address; the losing curl runs are gone when the race returns.
TEST_F(ExitProbes, FirstGoodAnswerWinsAndNoCurlIsLeft) {
  std::atomic<bool> hungLeft{false};
  echo.set([&](ResponseWriter& w, Request&) {
    while (!w.clientGone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hungLeft = true;
  });
  geo.set(answer(200, R"({"ip":"","country":"x"})"));
  // The good answer waits until every other service it races was asked: on a busy machine the
  // race could otherwise end before a losing curl has even connected, and the hung service's
  // handler would never run.
  auto good = answer(200, R"({"ret":"ok","data":{"ip":"203.0.113.7","location":["中国","北京","北京"]}})");
  cn.set([&](ResponseWriter& w, Request& req) {
    test::eventually([&] { return geo.hits.load() > 0 && echo.hits.load() > 0; });
    good(w, req);
  });
  RaceResult r = probeExitIPRace({}, {"-sS", "-m", "8", "--noproxy", "*"});
  EXPECT_EQ(curlChildren(), 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.record->ip, "203.0.113.7");
  EXPECT_EQ(r.record->source, cn.host());
  EXPECT_EQ(r.record->cc, "CN");
  EXPECT_TRUE(test::eventually([&] { return hungLeft.load(); }));
  EXPECT_EQ(geo.hits, 1);
}

TEST_F(ExitProbes, ExitInfoPathsCompared) {
  controller.setNow("hk");
  test::RouteServer server(registerProxyRoutes);
  // Different addresses: two groups, the proxy's first.
  auto r = server.call("GET", "/api/proxy/exit-info");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = exitReply(r);
  EXPECT_EQ(v["match"], false);
  EXPECT_EQ(v["current"], "hk");
  ASSERT_EQ(v["groups"].size(), 2u) << r.body;
  Json p = v["groups"][0], d = v["groups"][1];
  EXPECT_EQ(p["via"], "proxy");
  EXPECT_EQ(p["ip"], "198.51.100.9");
  EXPECT_EQ(p["area"], "Testland");
  EXPECT_GE(mixed.hits, 1);
  EXPECT_EQ(d["via"], "direct");
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["ip"], "203.0.113.5");
  EXPECT_EQ(d["source"], echo.host());
  EXPECT_TRUE(d.contains("elapsed_ms"));
  EXPECT_FALSE(d.contains("asn"));

  // The same address both ways: one group.
  mixed.set(answer(200, anyAnswer("203.0.113.5")));
  v = exitReply(server.call("GET", "/api/proxy/exit-info"));
  EXPECT_EQ(v["match"], true);
  ASSERT_EQ(v["groups"].size(), 1u);
  EXPECT_EQ(v["groups"][0]["via"], "both");

  // A failed proxy path is no match, whatever the direct path saw.
  mixed.set(answer(502, ""));
  v = exitReply(server.call("GET", "/api/proxy/exit-info"));
  EXPECT_EQ(v["match"], false);
  ASSERT_EQ(v["groups"].size(), 2u);
  EXPECT_EQ(v["groups"][0]["ok"], false);
  EXPECT_EQ(v["groups"][1]["ok"], true);

  // Every service failing.
  echo.set(answer(200, "not json"));
  v = exitReply(server.call("GET", "/api/proxy/exit-info"));
  ASSERT_EQ(v["groups"].size(), 2u);
  for (const Json& g : v["groups"]) {
    EXPECT_EQ(g["ok"], false);
    EXPECT_EQ(g["error"], "all exit-IP probes failed");
    EXPECT_TRUE(g["elapsed_ms"].is_number());
    EXPECT_FALSE(g.contains("ip"));
  }
}

TEST_F(ExitProbes, NodeTest) {
  // The proxy answers only with the password, which has "@" and ":" and a quote in it.
  const std::string password = "p@ss:w\"d";
  setEnv("ZANU_MIHOMO_GLOBAL_PASSWORD", password);
  mixed.set([&](ResponseWriter& w, Request& r) {
    if (r.header.get("Proxy-Authorization") != "Basic " + base64Encode("w-proxytest:" + password)) {
      w.writeHeader(407);
      return;
    }
    // Only the first service answers, so the winner is known.
    if (r.path != "/") return w.writeHeader(500);
    w.write(anyAnswer("198.51.100.20"));
  });
  controller.setNow("hk");
  controller.setDelay("https://b.example", 504, R"({"message":" timeout "})");
  controller.setDelay("https://c.example", 503, "");
  test::RouteServer server(registerProxyRoutes);
  auto r = server.call("POST", "/api/proxy/test",
                       R"({"name":" jp ","urls":["https://a.example","https://b.example","https://c.example"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(exitReply(r), sortedKeys(Json::parse(R"({"success":true,"name":"jp","results":[
      {"url":"https://a.example","ok":true,"delay_ms":42},
      {"url":"https://b.example","ok":false,"error":"timeout"},
      {"url":"https://c.example","ok":false,"error":"HTTP 503"}],
      "ip":{"ok":true,"ip":"198.51.100.20","country":"Testland","cc":"TL","source":")" + echo.host() + R"("}})")));
  // The delay tests in URL order, then the switch to the node and back.
  std::vector<std::string> seen;
  for (const auto& c : controller.calls()) seen.push_back(c.method + " " + c.path + " " + c.body);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "GET /proxies/jp/delay?timeout=5000&url=https%3A%2F%2Fa.example ");
  EXPECT_TRUE(seen[1].find("b.example") != std::string::npos);
  EXPECT_TRUE(seen[2].find("c.example") != std::string::npos);
  EXPECT_EQ(seen[3], "GET /proxies/default_proxy_group ");
  EXPECT_EQ(seen[4], "PUT /proxies/default_proxy_group {\"name\":\"jp\"}");
  EXPECT_EQ(seen[5], "PUT /proxies/default_proxy_group {\"name\":\"hk\"}");
  EXPECT_EQ(controller.now(), "hk");

  // The group itself: nothing switched, nothing restored.
  size_t before = controller.calls().size();
  r = server.call("POST", "/api/proxy/test", R"({"name":"default_proxy_group","urls":["https://a.example"]})");
  EXPECT_EQ(exitReply(r)["ip"]["ok"], true) << r.body;
  EXPECT_EQ(controller.calls().size(), before + 1);

  // Without a password the delays still come, the exit probe does not.
  unsetEnv("ZANU_MIHOMO_GLOBAL_PASSWORD");
  r = server.call("POST", "/api/proxy/test", R"({"name":"jp","urls":["https://a.example"]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(exitReply(r)["results"].size(), 1u);
  EXPECT_EQ(exitReply(r)["ip"], Json::parse(R"({"error":"no globalPassword in mihomo.yaml","ok":false})"));

  EXPECT_EQ(exitReply(server.call("POST", "/api/proxy/test", R"({"name":"  "})"))["detail"], "name required");
  EXPECT_EQ(server.call("POST", "/api/proxy/test", "[").status, 400);
}

}  // namespace
}  // namespace zanu
