#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "core/state_paths.h"
#include "skill_fixtures.h"
#include "skills/local_registry.h"
#include "skills/market.h"
#include "skills/market_routes.h"
#include "skills/registry_server.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "support/fake_peer.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using testing::putFile;

// The skill routes as the server's router dispatches them (token checks left out).
Handler skillRoutes() {
  return [](ResponseWriter& w, Request& r) {
    if (r.path.rfind("/registry", 0) == 0) return serveLocalRegistry(w, r);
    if (r.path.rfind("/api/local-registry", 0) == 0) return handleLocalRegistry(w, r);
    if (r.path == "/api/skill-market") return handleSkillMarketList(w, r);
    if (r.path.rfind("/api/skill-market/", 0) == 0) return handleSkillMarketAction(w, r);
    return handleSkillRegistries(w, r);
  };
}

class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invalidateMarketCache();
    dataA = home.root() + "/regA";
    dataT = home.root() + "/regT";
    regA = std::make_unique<test::TestServer>(regHandler(newRegServer(RegStore(dataA), "", "", "")));
    regT = std::make_unique<test::TestServer>(regHandler(newRegServer(RegStore(dataT), "tt", "", "")));
    publish(dataA, "pdf-tools", "0.9.0", "from a");
    publish(dataA, "only-a", "1.0.0", "alpha");
    publish(dataT, "pdf-tools", "1.0.0", "PDF things");
    ASSERT_TRUE(AddSource("a", regA->url(), ""));
    ASSERT_TRUE(AddSource("t", regT->url(), "tt"));
    // The public registry the first source brings along is out of reach here: only the fakes.
    ASSERT_TRUE(RemoveSource("public"));
    putFile(skillsRoot() + "/my-tool/SKILL.md", "---\nname: \"my-tool\"\ndescription: 'Does X'\n---\n# body\n");
    server = std::make_unique<test::TestServer>(skillRoutes());
    oldPath = getEnv("PATH").value_or("");
  }
  void TearDown() override {
    setEnv("PATH", oldPath);
    unsetEnv("ZANU_SKILLS_REGISTRY");
    invalidateMarketCache();
  }
  void publish(const std::string& data, const std::string& name, const std::string& version, const std::string& desc) {
    std::string dir = home.root() + "/src/" + name + "-" + version + "-" + pathBase(data);
    putFile(dir + "/manifest.json", "{\"name\":\"" + name + "\",\"version\":\"" + version +
                                        "\",\"title\":\"T " + name + "\",\"description\":\"" + desc +
                                        "\",\"category\":\"docs\",\"entry\":\"bin/run.js\"}");
    putFile(dir + "/bin/run.js", "#!/bin/sh\n", 0755);
    putFile(dir + "/SKILL.md", "# " + name + " " + version);
    auto r = PublishToDir(data, dir);
    ASSERT_TRUE(r) << r.error().message;
  }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = std::move(headers);
    return test::httpRequest(server->url(target), req);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  Json skillNamed(const Json& list, const std::string& name) {
    for (const auto& s : list["skills"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }

  test::TempHome home;
  std::string dataA, dataT, oldPath;
  std::unique_ptr<test::TestServer> regA, regT, server;
};

TEST_F(MarketTest, ListMergesSourcesAndUserSkills) {
  auto r = call("GET", "/api/skill-market");
  ASSERT_EQ(r.status, 200);
  Json list = json(r);
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"skills", "total", "installed", "registry_status", "registry_error",
                                            "registry_url", "lang"}));
  EXPECT_EQ(list["registry_status"], "ok");
  EXPECT_EQ(list["total"], 3);
  Json pdf = skillNamed(list, "pdf-tools");
  EXPECT_EQ(pdf["registry_source"], "t");
  EXPECT_EQ(pdf["version"], "1.0.0");
  EXPECT_EQ(toJSON(skillNamed(list, "my-tool")),
            R"({"name":"my-tool","title":"My Tool","description":"Does X","version":"user","category":"user","icon":"","source":"user","status":{"installed":true,"config_present":true},"installed_version":"user"})");
  EXPECT_EQ(json(call("GET", "/api/skill-market?installed=yes"))["total"], 3);
  EXPECT_EQ(json(call("GET", "/api/skill-market?installed=true"))["total"], 1);
  EXPECT_EQ(json(call("GET", "/api/skill-market?q=THINGS"))["total"], 1);
  EXPECT_EQ(json(call("GET", "/api/skill-market", "", {{"Accept-Language", "fr-CA;q=0.9, en"}}))["lang"], "fr-CA");
  EXPECT_EQ(call("POST", "/api/skill-market").status, 405);

  setEnv("ZANU_SKILLS_REGISTRY", regA->url());
  invalidateMarketCache();
  EXPECT_EQ(skillNamed(json(call("GET", "/api/skill-market")), "pdf-tools")["registry_source"], "env");
}

TEST_F(MarketTest, RegistryDownShowsUserSkillsOnly) {
  setEnv("ZANU_SKILLS_REGISTRY", "http://127.0.0.1:1");
  Json list = json(call("GET", "/api/skill-market"));
  EXPECT_EQ(list["registry_status"], "unavailable");
  EXPECT_NE(list["registry_error"].get<std::string>().find("fetch http://127.0.0.1:1/v1/skills: "), std::string::npos);
  ASSERT_EQ(list["skills"].size(), 1u);
  EXPECT_EQ(list["skills"][0]["name"], "my-tool");
}

TEST_F(MarketTest, CacheServesFiveMinutesThenStaleOnlyWhenSourcesFail) {
  TimePoint now = nowTime();
  setMarketClock([&] { return now; });
  EXPECT_EQ(fetchRegistrySkills("").skills.size(), 2u);
  publish(dataA, "late", "1.0.0", "added later");
  EXPECT_EQ(fetchRegistrySkills("").skills.size(), 2u);  // fresh cache entry
  now += std::chrono::seconds(301);
  EXPECT_EQ(fetchRegistrySkills("").skills.size(), 3u);
  setEnv("ZANU_SKILLS_REGISTRY", "http://127.0.0.1:1");
  now += std::chrono::seconds(600);
  // The catalogue fetched before still shows, and so does why no source answers now.
  auto stale = fetchRegistrySkills("");
  EXPECT_EQ(stale.skills.size(), 3u);
  EXPECT_TRUE(stale.registryError.starts_with("fetch http://127.0.0.1:1/v1/skills: ")) << stale.registryError;
  setMarketClock(nullptr);
}

// A source that cannot be reached, or that answers {"ok": false}, is reported with its reason,
// whatever the other sources answer, for as long as the catalogue of that fetch is served.
TEST_F(MarketTest, EachFailingSourceIsReported) {
  test::TestServer refusing([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"ok":false,"error":"quota exceeded"})");
  });
  test::TestServer refusingBare([](ResponseWriter& w, Request&) {
    w.writeHeader(200);
    w.write(R"({"ok":false,"data":{"skills":[]}})");
  });
  ASSERT_TRUE(RemoveSource("t"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sources;  // added after "a", in order
    std::vector<std::string> reasons;                          // the lines of registry_error
    size_t registrySkills;
  };
  const std::vector<Case> cases = {
      {"refusing only",
       {{"q", refusing.url()}},
       {R"(registry "q": quota exceeded)"},
       2},
      {"unreachable, then one that answers",
       {{"down", "http://127.0.0.1:1"}, {"t2", regT->url()}},
       {"fetch http://127.0.0.1:1/v1/skills: "},
       2},
      {"both kinds and a refusal without words",
       {{"down", "http://127.0.0.1:1"}, {"q", refusing.url()}, {"bare", refusingBare.url()}},
       {"fetch http://127.0.0.1:1/v1/skills: ", R"(registry "q": quota exceeded)",
        R"(registry "bare": the registry answered that it failed)"},
       2},
  };
  for (const auto& c : cases) {
    for (const auto& [name, url] : c.sources) ASSERT_TRUE(AddSource(name, url, name == "t2" ? "tt" : ""));
    invalidateMarketCache();
    for (int round = 0; round < 2; ++round) {  // fetched, then from the cache
      Json list = json(call("GET", "/api/skill-market"));
      EXPECT_EQ(list["registry_status"], "unavailable") << c.name << " " << round;
      auto lines = splitString(list["registry_error"].get<std::string>(), "\n");
      ASSERT_EQ(lines.size(), c.reasons.size()) << c.name << ": " << list["registry_error"];
      for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.reasons[i])) << c.name << ": " << lines[i];
      EXPECT_EQ(list["skills"].size(), c.registrySkills + 1) << c.name << ": " << list["skills"];
    }
    for (const auto& [name, url] : c.sources) ASSERT_TRUE(RemoveSource(name));
  }
  // With every source answering again, nothing is reported.
  invalidateMarketCache();
  Json ok = json(call("GET", "/api/skill-market"));
  EXPECT_EQ(ok["registry_status"], "ok");
  EXPECT_EQ(ok["registry_error"], "");
}

TEST_F(MarketTest, PathsAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"GET", "/api/skill-market/", 400, "skill name required"},
      {"GET", "/api/skill-market/nope", 404, "skill not found"},
      {"POST", "/api/skill-market/nope/advice", 404, "skill not found"},
      {"POST", "/api/skill-market/pdf-tools", 405, "method not allowed"},
      {"GET", "/api/skill-market/pdf-tools/install", 405, "method not allowed"},
      {"POST", "/api/skill-market/pdf-tools/", 400, "unknown action: "},
      {"POST", "/api/skill-market/pdf-tools/install/x", 400, "unknown action: install/x"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.target;
  }
  Json advice = json(call("POST", "/api/skill-market/pdf-tools/advice"));
  EXPECT_EQ(advice["command"], "zanu-code skill install pdf-tools");
}

TEST_F(MarketTest, ActionsAndDetail) {
  std::string bin = home.root() + "/bin";
  putFile(bin + "/claude", "#!/bin/sh\n", 0755);
  setEnv("PATH", bin + ":/usr/bin:/bin");
  Json detail = json(call("GET", "/api/skill-market/pdf-tools"));
  EXPECT_EQ(detail["skill_md"], "# pdf-tools 1.0.0");
  EXPECT_EQ(detail["manifest"]["version"], "1.0.0");
  EXPECT_EQ(json(call("GET", "/api/skill-market/my-tool"))["manifest"], nullptr);

  Json notInstalled = json(call("POST", "/api/skill-market/pdf-tools/eject"));
  EXPECT_EQ(toJSON(notInstalled), "{\"ok\":false,\"error\":\"skill not installed \u2014 install first, then eject\"}");
  EXPECT_EQ(json(call("POST", "/api/skill-market/my-tool/install"))["info"],
            "user skill is already discovered locally; no install needed.");

  Json inst = json(call("POST", "/api/skill-market/pdf-tools/install"));
  ASSERT_EQ(inst["ok"], true) << inst;
  std::vector<std::string> keys;
  for (auto it = inst.begin(); it != inst.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "name", "version", "path", "sha256", "agents", "log", "skill"}));
  EXPECT_EQ(inst["skill"]["status"]["installed"], true);
  EXPECT_FALSE(inst["skill"].contains("has_update"));
  EXPECT_NE(inst["log"].get<std::string>().find("\u2713 installed pdf-tools@1.0.0"), std::string::npos);

  publish(dataT, "pdf-tools", "1.1.0", "newer");
  invalidateMarketCache();
  EXPECT_EQ(skillNamed(json(call("GET", "/api/skill-market")), "pdf-tools")["has_update"], true);
  ASSERT_TRUE(writeFileAtomic(RegStore(dataT).zipPath("pdf-tools", "1.1.0"), "tampered"));
  Json bad = json(call("POST", "/api/skill-market/pdf-tools/update"));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("download: sha256 mismatch: expected ", 0), 0u) << bad;
  EXPECT_NE(bad["log"].get<std::string>().find("\u2192 updating pdf-tools: 1.0.0 \u2192 1.1.0"), std::string::npos);

  Json ej = json(call("POST", "/api/skill-market/pdf-tools/eject"));
  EXPECT_EQ(ej["ok"], true) << ej;
  EXPECT_EQ(ej["skill"]["source"], "local");
  Json rm = json(call("POST", "/api/skill-market/pdf-tools/uninstall"));
  EXPECT_EQ(rm["ok"], true) << rm;
  EXPECT_EQ(rm["skill"]["status"]["installed"], false);
}

TEST_F(MarketTest, RegistrySourcesRoutes) {
  auto reserved = call("POST", "/api/skill-registries", R"({"name":"public","url":"http://x"})");
  EXPECT_EQ(reserved.status, 500);
  EXPECT_EQ(json(reserved)["detail"], "source name \"public\" is reserved");
  EXPECT_EQ(call("POST", "/api/skill-registries", R"({"name":"t1","url":" "})").status, 400);
  EXPECT_EQ(call("POST", "/api/skill-registries", "nope").status, 400);
  ASSERT_EQ(call("POST", "/api/skill-registries", R"({"name":"t1","url":"http://h/x","token":"s3cret"})").status, 200);
  auto list = call("GET", "/api/skill-registries");
  EXPECT_EQ(list.body.find("s3cret"), std::string::npos);
  bool seen = false;
  Json sources = json(list);
  for (const auto& s : sources["sources"]) {
    if (s["name"] == "t1") {
      seen = true;
      EXPECT_EQ(s["has_token"], true);
      EXPECT_EQ(s["public"], false);
    }
  }
  EXPECT_TRUE(seen) << list.body;
  EXPECT_EQ(toJSON(json(call("DELETE", "/api/skill-registries/t1/"))), R"({"ok":true})");
  auto none = call("DELETE", "/api/skill-registries/zz");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json(none)["detail"], "no registry source matching zz");
  EXPECT_EQ(json(call("DELETE", "/api/skill-registries/"))["detail"], "source name required");
  EXPECT_EQ(call("PUT", "/api/skill-registries").status, 405);
}

// A registry whose detail answer is nested half a million deep: the market's install and
// detail routes answer with an error and the server goes on serving.
TEST_F(MarketTest, DeepRegistryAnswerIsAnErrorNotACrash) {
  test::FakePeer reg;
  setEnv("ZANU_SKILLS_REGISTRY", reg.url());
  reg.reply("/v1/skills", 200,
            toJSON(Json{{"ok", true},
                        {"data", {{"skills", {{{"name", "j1"}, {"version", "1.0.0"}, {"title", "J"}}}}, {"total", 1}}}}));
  reg.reply("/v1/skills/j1", 200, "{\"ok\":true,\"data\":" + std::string(500000, '[') + std::string(500000, ']') + "}");
  auto install = call("POST", "/api/skill-market/j1/install");
  ASSERT_EQ(install.status, 200) << install.body;
  Json r = json(install);
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("parse response: nesting deeper than 64"), std::string::npos) << r;
  auto detail = call("GET", "/api/skill-market/j1");
  ASSERT_EQ(detail.status, 200);
  EXPECT_TRUE(json(detail)["manifest"].is_null());
  EXPECT_EQ(call("GET", "/api/skill-market").status, 200);
  EXPECT_FALSE(fileExists(installedJSONPath()));
}

TEST(MarketPure, HelpersTable) {
  test::TempHome home;
  struct V {
    const char *a, *b;
    bool less;
  };
  const V versions[] = {{"1.9.0", "1.10.0", true}, {"1.2", "1.2.0", false}, {"2.0.0-beta", "2.0.0", false},
                        {"v2.0.0", "2.0.0", false}, {"1.0.0", "", false},     {"1.0.0", "1.0.1", true}};
  for (const V& v : versions) EXPECT_EQ(versionLess(v.a, v.b), v.less) << v.a << " " << v.b;
  EXPECT_EQ(titleizeSkillName("my-cool_skill"), "My Cool Skill");
  EXPECT_EQ(titleizeSkillName("a--b"), "A B");
  EXPECT_EQ(titleizeSkillName("-_-"), "");
  EXPECT_EQ(marketExpandHome("~"), home.home());
  EXPECT_EQ(marketExpandHome("~/a/b"), home.home() + "/a/b");
  EXPECT_EQ(marketExpandHome("~a"), home.home() + "/~a");
  EXPECT_EQ(marketExpandHome("/etc/x"), "/etc/x");
  EXPECT_EQ(marketExpandHome(""), "");
  putFile(home.root() + "/nofm.md", "# no front matter");
  EXPECT_EQ(parseSkillFrontmatter(home.root() + "/nofm.md"), (std::pair<std::string, std::string>{"", ""}));
}

TEST(MarketPure, HiddenSkillsAndConfigPresence) {
  test::TempHome home;
  InstalledSkill s;
  s.name = "x";
  s.version = "1.9.0";
  s.source.type = "registry";
  ASSERT_TRUE(updateInstalled([&](InstalledConfig& c) -> Status {
    upsertInstalled(c, s);
    return {};
  }));
  MarketSkill m;
  m.name = "x";
  m.version = "1.10.0";
  m.config_file = "~/x.json";
  computeMarketStatus(m);
  EXPECT_TRUE(m.installed);
  EXPECT_TRUE(m.has_update);
  EXPECT_FALSE(m.config_present);
  putFile(home.home() + "/x.json", "{}");
  putFile(statePaths().stateDBDir + "/skills-state.json", R"({"version":1,"uninstalled":["x"]})");
  MarketSkill again;
  again.name = "x";
  again.version = "1.10.0";
  again.config_file = "~/x.json";
  computeMarketStatus(again);
  EXPECT_FALSE(again.installed);
  EXPECT_FALSE(again.has_update);
  EXPECT_EQ(again.installed_version, "1.9.0");
  EXPECT_TRUE(again.config_present);
}

class LocalRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("PORT", "9000");
    server = std::make_unique<test::TestServer>(skillRoutes());
  }
  void TearDown() override { unsetEnv("PORT"); }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& bearer = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
    return test::httpRequest(server->url(target), req);
  }
  test::TempHome home;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(LocalRegistryTest, FirstStartPublishRotateUnpublish) {
  ensureLocalRegistry();
  std::string tok = regReadToken();
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(statePaths().globalJSONPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(isDirectory(home.home() + "/zanu-registry-data/skills"));
  EXPECT_FALSE(fileExists(localRegistryConfigPath()));

  Json status = parseJSON(call("GET", "/api/local-registry").body).value_or(Json());
  EXPECT_EQ(status["address"], "http://localhost:9000/registry");
  EXPECT_EQ(status["share_url"], "http://localhost:9000/registry?token=" + tok);
  EXPECT_EQ(status["port"], "9000");
  EXPECT_EQ(status["my_skills"], Json::array());
  EXPECT_EQ(call("GET", "/registry/v1/health").status, 200);
  EXPECT_EQ(call("GET", "/registry/v1/skills").status, 401);
  EXPECT_EQ(call("GET", "/registry/v1/skills", "", tok).status, 200);
  EXPECT_EQ(call("GET", "/registry/v1/skills", "", "server-token").status, 403);

  std::string priv = PrivateSkillsDir() + "/pdf";
  putFile(priv + "/manifest.json", R"({"name":"pdf","version":"1.0.0","title":"P","entry":"bin/x"})");
  putFile(priv + "/bin/x", "#!/bin/sh\n", 0755);
  Json pub = parseJSON(call("POST", "/api/local-registry/publish", R"({"name":"pdf"})").body).value_or(Json());
  ASSERT_EQ(pub["my_skills"].size(), 1u) << pub;
  EXPECT_EQ(pub["my_skills"][0]["published"], true);
  Json m = parseJSON(call("GET", "/registry/v1/skills/pdf", "", tok).body).value_or(Json());
  EXPECT_EQ(m["data"]["manifest"]["publish"]["download_url"], "http://localhost:9000/registry/v1/skills/pdf/1.0.0/download");
  EXPECT_EQ(call("GET", "/registry/v1/skills/pdf/1.0.0/download", "", tok).status, 200);

  auto outside = call("POST", "/api/local-registry/publish", R"({"path":"/etc"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(parseJSON(outside.body).value_or(Json())["detail"], "path outside home folder");
  EXPECT_EQ(call("POST", "/api/local-registry/publish", R"({"name":"../x"})").status, 400);

  ASSERT_EQ(call("POST", "/api/local-registry/rotate").status, 200);
  auto old = call("GET", "/registry/v1/skills", "", tok);
  EXPECT_EQ(old.status, 403);
  EXPECT_NE(old.body.find("invalid token"), std::string::npos);
  EXPECT_NE(regReadToken(), tok);

  auto zz = call("POST", "/api/local-registry/unpublish", R"({"name":"zz"})");
  EXPECT_EQ(zz.status, 400);
  EXPECT_EQ(parseJSON(zz.body).value_or(Json())["detail"], "zz not published");
  EXPECT_EQ(call("POST", "/api/local-registry").status, 405);
  EXPECT_EQ(call("GET", "/api/local-registry/status").status, 405);
}

// The home check is made on the folder's real path: a link inside home that leads out of it
// publishes nothing, at the folder itself or at a folder above it; a link that stays inside does.
TEST_F(LocalRegistryTest, PublishFollowsLinksBeforeTheHomeCheck) {
  ensureLocalRegistry();
  const std::string manifest = R"({"name":"leak","version":"1.0.0","title":"L","entry":"bin/x"})";
  const std::string outside = home.root() + "/outside";
  putFile(outside + "/skill/manifest.json", manifest);
  putFile(outside + "/skill/bin/x", "secret\n", 0755);
  fs::create_directory_symlink(outside + "/skill", home.home() + "/skill-link");
  fs::create_directory_symlink(outside, home.home() + "/out");
  for (std::string path : {home.home() + "/skill-link", home.home() + "/out/skill", home.home() + "/skill-link/"}) {
    auto res = call("POST", "/api/local-registry/publish", Json{{"path", path}}.dump());
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(parseJSON(res.body).value_or(Json())["detail"], "path outside home folder") << path;
  }
  EXPECT_TRUE(LocalRegistrySkills(home.home() + "/zanu-registry-data").empty());

  putFile(home.home() + "/mine/skill/manifest.json", R"({"name":"mine","version":"1.0.0","title":"M","entry":"bin/x"})");
  putFile(home.home() + "/mine/skill/bin/x", "#!/bin/sh\n", 0755);
  fs::create_directory_symlink(home.home() + "/mine/skill", home.home() + "/inside-link");
  auto ok = call("POST", "/api/local-registry/publish", Json{{"path", home.home() + "/inside-link"}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto listed = LocalRegistrySkills(home.home() + "/zanu-registry-data");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "mine");
}

// The documents a publish serves are read through the package's own walk: a document behind a
// link that leads out, in an excluded folder, or an excluded file (or a link to one) is served
// by neither the documents nor the package.
TEST_F(LocalRegistryTest, PublishServesOnlyWhatThePackageHolds) {
  ensureLocalRegistry();
  const std::string tok = regReadToken();
  const std::string dir = home.home() + "/work/docs";
  putFile(home.root() + "/outside.md", "outside text");
  putFile(dir + "/manifest.json",
          R"({"name":"docs","version":"1.0.0","title":"D","entry":"bin/x",)"
          R"("files":{"skill_md":"SKILL.md","readme":"test/README.md","help_md":".env","tools_md":"TOOLS.md"}})");
  putFile(dir + "/bin/x", "#!/bin/sh\n", 0755);
  putFile(dir + "/SKILL.md", "skill doc");
  putFile(dir + "/.env", "API_KEY=hunter2");
  fs::create_directories(dir + "/test");
  fs::create_symlink(home.root() + "/outside.md", dir + "/test/README.md");
  fs::create_symlink(dir + "/.env", dir + "/TOOLS.md");
  auto pub = call("POST", "/api/local-registry/publish", Json{{"path", dir}}.dump());
  ASSERT_EQ(pub.status, 200) << pub.body;

  Json detail = parseJSON(call("GET", "/registry/v1/skills/docs", "", tok).body).value_or(Json());
  EXPECT_EQ(detail["data"]["files"], (Json{{"skill_md", "skill doc"}})) << detail;
  for (const std::string key : {"readme", "help_md", "tools_md"}) {
    auto doc = call("GET", "/registry/v1/skills/docs/1.0.0/files/" + key, "", tok);
    EXPECT_EQ(doc.status, 404) << key << " " << doc.body;
    EXPECT_EQ(doc.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(doc.body.find("outside text"), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/registry/v1/skills/docs/1.0.0/files/skill_md", "", tok).body, "skill doc");
  int zerr = 0;
  zip_t* za = zip_open(RegStore(home.home() + "/zanu-registry-data").zipPath("docs", "1.0.0").c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
  zip_discard(za);
  EXPECT_EQ(names, (std::vector<std::string>{"docs/SKILL.md", "docs/bin/x", "docs/manifest.json"}));
}

TEST_F(LocalRegistryTest, FileTokenMovesIntoGlobalJSON) {
  putFile(localRegistryConfigPath(), R"({"dir":"","token":" oldtok ","admin_token":"adm"})");
  ensureLocalRegistry();
  EXPECT_EQ(regReadToken(), "oldtok");
  Json cfg = parseJSON(readFile(localRegistryConfigPath()).value_or("")).value_or(Json());
  EXPECT_EQ(cfg["token"], "");
  EXPECT_EQ(cfg["dir"], home.home() + "/zanu-registry-data");
  EXPECT_EQ(cfg["admin_token"], "adm");
}

}  // namespace
}  // namespace zanu::skillcmd
