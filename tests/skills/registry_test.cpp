#include <gtest/gtest.h>

#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "skills/registry_server.h"
#include "skills/skill_pack.h"
#include "support/http_test_client.h"
#include "skill_fixtures.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using test::httpRequest;
using test::TempHome;
using test::TestRequest;
using test::TestServer;

using testing::putFile;

Manifest manifestOf(const std::string& name, const std::string& version) {
  Manifest m;
  m.name = name;
  m.version = version;
  m.title = name;
  m.entry = "bin/run.js";
  return m;
}

std::vector<std::string> zipEntries(const std::string& bytes) {
  std::vector<std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

TEST(Semver, GrammarTable) {
  struct Case {
    const char* v;
    bool ok;
  };
  const Case cases[] = {{"1.2.3", true},       {"1.2.3-beta.1", true}, {"1.2.3+build.7", true},
                        {"1.2.3-rc-2+x", true}, {"01.2.3", true},       {"v1.2.3", false},
                        {"1.2", false},         {"1.2.3.4", false},     {"1..3", false},
                        {"1.2.x", false},       {" 1.2.3", false},      {"99999999999999999999.0.0", false}};
  for (const Case& c : cases) EXPECT_EQ(isValidSemver(c.v), c.ok) << c.v;
  EXPECT_EQ(parseSemver("1.2.3-rc-2+x")->pre, "rc-2");
}

TEST(Semver, OrderTable) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {{"1.10.0", "1.9.0", 1},          {"1.0.0", "1.0.0-rc.1", 1},
                        {"1.0.0-beta", "1.0.0-alpha", 1}, {"1.0.0-rc.10", "1.0.0-rc.2", -1},
                        {"1.0.0+a", "1.0.0+b", 0},        {"01.0.0", "1.0.0", 0},
                        {"snapshot", "9.0.0", 1}};
  for (const Case& c : cases) {
    int got = compareSemver(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(RegistryStore, VersionsNewestFirstLatestSkipsYanked) {
  TempHome home;
  RegStore store(home.root() + "/data");
  EXPECT_TRUE(store.catalog().empty());
  EXPECT_TRUE(store.categories().empty());
  for (const char* v : {"1.0.0", "1.10.0", "1.2.0", "2.0.0-rc.1"}) {
    ASSERT_TRUE(store.writeSkill(manifestOf("pdf", v), std::nullopt, {}));
  }
  ASSERT_TRUE(mkdirAll(store.verDir("pdf", "broken")));  // no manifest: invisible
  std::vector<std::string> order;
  for (const auto& e : store.versions("pdf")) order.push_back(e.version);
  EXPECT_EQ(order, (std::vector<std::string>{"2.0.0-rc.1", "1.10.0", "1.2.0", "1.0.0"}));
  EXPECT_EQ(store.latest("pdf"), "2.0.0-rc.1");
  ASSERT_TRUE(store.yank("pdf", "2.0.0-rc.1").value_or(false));
  EXPECT_EQ(store.latest("pdf"), "1.10.0");
  EXPECT_TRUE(store.yank("pdf", "2.0.0-rc.1").value_or(false));
  EXPECT_FALSE(store.yank("pdf", "broken").value_or(true));
  EXPECT_FALSE(fileExists(store.manifestPath("pdf", "broken")));

  ASSERT_TRUE(store.writeSkill(manifestOf("pdf", "snapshot"), std::nullopt, {}));
  EXPECT_EQ(store.latest("pdf"), "snapshot");
  EXPECT_EQ(store.categories().at("other"), (std::vector<std::string>{"pdf"}));
}

TEST(RegistryStore, KeysMustBeSinglePathElements) {
  TempHome home;
  RegStore store(home.root() + "/data");
  for (const char* name : {"..", ".", "a/b", "a\\b", ""}) {
    EXPECT_FALSE(store.writeSkill(manifestOf(name, "1.0.0"), std::string("zip"), {})) << name;
    EXPECT_FALSE(store.readManifest(name, "1.0.0")) << name;
  }
  EXPECT_FALSE(store.writeSkill(manifestOf("x", "1.0.0-a/b"), std::nullopt, {}));
  EXPECT_FALSE(fileExists(home.root() + "/data/skills/x"));
  EXPECT_FALSE(fileExists(home.root() + "/data/1.0.0"));
}

TEST(RegistryStore, RewriteWithoutPackageKeepsOldZipAndDocs) {
  TempHome home;
  RegStore store(home.root() + "/data");
  ASSERT_TRUE(store.writeSkill(manifestOf("pdf", "1.0.0"), std::string("ZIP"), {{"skill_md", "S"}}));
  Manifest m2 = manifestOf("pdf", "1.0.0");
  m2.title = "second";
  ASSERT_TRUE(store.writeSkill(m2, std::nullopt, {}));
  EXPECT_EQ(readFile(store.zipPath("pdf", "1.0.0")).value_or(""), "ZIP");
  auto rv = store.readManifest("pdf", "1.0.0");
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->manifest.title, "second");
  EXPECT_EQ(rv->docs.at("skill_md"), "S");
}

class RegistryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.root() + "/data";
    auto s = newRegServer(RegStore(data), "r", "a", "");
    s->nowFn = [] { return std::string("2026-03-04T05:06:07Z"); };
    server = std::make_unique<TestServer>(regHandler(s));
  }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& token = "r",
                          const std::string& body = "") {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    return httpRequest(server->url(target), req);
  }
  Json data_of(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json())["data"]; }
  std::string publishBody(const std::string& name, const std::string& version, const std::string& zip = "") {
    Json m = manifestToJSON(manifestOf(name, version));
    Json body = {{"manifest", m}, {"files", {{"skill_md", "# " + name}}}};
    if (!zip.empty()) body["zip_b64"] = base64Encode(zip);
    return toJSON(body);
  }
  TempHome home;
  std::string data;
  std::unique_ptr<TestServer> server;
};

TEST_F(RegistryServerTest, AdminPublishTable) {
  struct Case {
    std::string token, body;
    int status;
    std::string code, message;
  };
  Json badVersion = {{"manifest", manifestToJSON(manifestOf("pdf", "1.2"))}};
  Json dots = {{"manifest", manifestToJSON(manifestOf("..", "1.0.0"))}};
  Manifest noBin = manifestOf("pdf", "1.0.0");
  noBin.entry = "run.js";
  Json entry = {{"manifest", manifestToJSON(noBin)}};
  Json badZip = {{"manifest", manifestToJSON(manifestOf("pdf", "1.0.0"))}, {"zip_b64", "!!"}};
  const Case cases[] = {
      {"r", publishBody("pdf", "1.0.0"), 403, "FORBIDDEN", "invalid admin token"},
      {"", publishBody("pdf", "1.0.0"), 401, "UNAUTHORIZED", "Authorization: Bearer <token> required"},
      {"a", "{", 400, "BAD_JSON", ""},
      {"a", "{}", 422, "BAD_MANIFEST", "manifest required"},
      {"a", toJSON(badVersion), 422, "BAD_MANIFEST", "invalid version: 1.2"},
      {"a", toJSON(dots), 422, "BAD_MANIFEST", "name must be a single path element: \"..\""},
      {"a", toJSON(entry), 422, "BAD_MANIFEST", "entry must start with \"bin/\""},
      {"a", toJSON(badZip), 422, "BAD_ZIP", "zip_b64 not valid base64: illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/v1/admin/publish", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    Json env = parseJSON(r.body).value_or(Json());
    EXPECT_EQ(env["ok"], false);
    EXPECT_EQ(env["error"]["code"], c.code) << c.body;
    if (!c.message.empty()) { EXPECT_EQ(env["error"]["message"], c.message) << c.body; }
  }
  EXPECT_FALSE(fileExists(data + "/skills/pdf"));
  EXPECT_FALSE(fileExists(data + "/skills/.."));

  auto ok = call("POST", "/v1/admin/publish", "a", publishBody("pdf", "1.0.0", "ZIPBYTES"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true,\"data\":{\"name\":\"pdf\",\"version\":\"1.0.0\"},\"error\":null}\n");
  auto stored = RegStore(data).readManifest("pdf", "1.0.0");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->manifest.publish->sha256, sha256Hex("ZIPBYTES"));
  EXPECT_EQ(stored->manifest.publish->size, 8);
  EXPECT_EQ(stored->manifest.publish->published_at, "2026-03-04T05:06:07Z");
  EXPECT_EQ(stored->manifest.publish->source.type, "local");
}

TEST_F(RegistryServerTest, NoAdminTokenDisablesAdminRoutes) {
  auto s = newRegServer(RegStore(data), "", "", "");
  TestServer open(regHandler(s));
  TestRequest req;
  req.method = "POST";
  req.target = "/v1/admin/publish";
  req.body = publishBody("pdf", "1.0.0");
  req.headers = {{"Authorization", "Bearer a"}};
  auto r = httpRequest(open.url(req.target), req);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("admin endpoints disabled (no --admin-token)"), std::string::npos);
  // Reads are open without a read token.
  EXPECT_EQ(test::httpGet(open.url("/v1/skills")).status, 200);
}

TEST_F(RegistryServerTest, ReadAuthAndRouting) {
  EXPECT_EQ(call("GET", "/v1/health", "").status, 200);
  EXPECT_EQ(call("GET", "/v1/nowhere", "").status, 401);  // the token check comes before the 404
  EXPECT_EQ(call("GET", "/v1/nowhere").status, 404);
  auto wrong = call("GET", "/v1/skills", "x");
  EXPECT_EQ(wrong.status, 403);
  TestRequest lower;
  lower.target = "/v1/skills";
  lower.headers = {{"Authorization", "bearer  r "}};
  EXPECT_EQ(httpRequest(server->url(lower.target), lower).status, 200);
  lower.headers = {{"Authorization", "Bearer "}};
  EXPECT_EQ(httpRequest(server->url(lower.target), lower).status, 401);
  auto opt = call("OPTIONS", "/nowhere/at/all", "");
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.headers.get("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(opt.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  auto del = call("DELETE", "/v1/skills");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(del.headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(RegistryServerTest, VersionsYankAndFiles) {
  for (const char* v : {"1.0.0", "1.10.0", "1.2.0", "2.0.0-rc.1"}) {
    ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("x", v)).status, 200);
  }
  Json vs = data_of(call("GET", "/v1/skills/x/versions"));
  EXPECT_EQ(vs["latest"], "2.0.0-rc.1");
  EXPECT_EQ(vs["versions"][0]["version"], "2.0.0-rc.1");
  EXPECT_EQ(vs["versions"][1]["version"], "1.10.0");
  auto yank = call("DELETE", "/v1/admin/skills/x/2.0.0-rc.1", "a");
  ASSERT_EQ(yank.status, 200) << yank.body;
  EXPECT_EQ(data_of(yank)["latest"], "1.10.0");
  auto gone = call("GET", "/v1/skills/x/2.0.0-rc.1");
  EXPECT_EQ(gone.status, 410);
  EXPECT_NE(gone.body.find("version yanked: x@2.0.0-rc.1"), std::string::npos);
  auto doc = call("GET", "/v1/skills/x/2.0.0-rc.1/files/skill_md");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "# x");
  EXPECT_EQ(doc.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(data_of(call("GET", "/v1/skills/x"))["manifest"]["version"], "1.10.0");
  EXPECT_EQ(call("GET", "/v1/skills/x/1.0.0/files/help_md").status, 404);
  auto bogus = call("GET", "/v1/skills/x/1.0.0/files/bogus");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_NE(bogus.body.find("file must be one of skill_md,help_md,tools_md,readme"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/v1/admin/skills/x/9.9.9", "a").status, 404);
}

TEST_F(RegistryServerTest, ListFiltersAndPaging) {
  EXPECT_EQ(data_of(call("GET", "/v1/categories"))["categories"], nullptr);
  for (const char* n : {"alpha", "beta", "gamma"}) {
    Manifest m = manifestOf(n, "1.0.0");
    m.category = "Docs";
    m.tags = {"pdf"};
    if (std::string(n) == "beta") m.compatible_agents = {"claude"};
    Json body = {{"manifest", manifestToJSON(m)}};
    ASSERT_EQ(call("POST", "/v1/admin/publish", "a", toJSON(body)).status, 200);
  }
  struct Case {
    std::string query;
    Json skills;  // names, or null
    int64_t total, limit, offset;
  };
  const Case cases[] = {
      {"q=zzz", nullptr, 0, 100, 0},
      {"q=%20PDF%20", Json{"alpha", "beta", "gamma"}, 3, 100, 0},
      {"limit=abc", Json{"alpha", "beta", "gamma"}, 3, 100, 0},
      {"limit=1&offset=1", Json{"beta"}, 3, 1, 1},
      {"offset=-5&limit=2", Json{"alpha", "beta"}, 3, 2, -5},
      {"offset=10", Json::array(), 3, 100, 10},
      {"limit=0&offset=2", Json{"gamma"}, 3, 0, 2},
      {"limit=9223372036854775807&offset=1", Json{"beta", "gamma"}, 3, INT64_MAX, 1},
      {"category=docs", nullptr, 0, 100, 0},
      {"category=Docs&agent=codex", Json{"alpha", "gamma"}, 2, 100, 0},
  };
  for (const Case& c : cases) {
    auto r = call("GET", "/v1/skills?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    Json d = data_of(r);
    if (c.skills.is_null()) {
      EXPECT_TRUE(d["skills"].is_null()) << c.query;
    } else {
      Json names = Json::array();
      for (const auto& s : d["skills"]) names.push_back(s["name"]);
      EXPECT_EQ(names, c.skills) << c.query;
    }
    EXPECT_EQ(d["total"], c.total) << c.query;
    EXPECT_EQ(d["limit"], c.limit) << c.query;
    EXPECT_EQ(d["offset"], c.offset) << c.query;
  }
  Json first = data_of(call("GET", "/v1/skills"))["skills"][0];
  EXPECT_EQ(first["compatible_agents"], Json{"*"});
  EXPECT_EQ(data_of(call("GET", "/v1/categories"))["categories"][0]["count"], 3);
}

TEST_F(RegistryServerTest, DownloadServesStoredZipWithRangesAndDownloadURL) {
  ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("pdf", "1.0.0", "0123456789ABCDEF")).status, 200);
  ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("bare", "1.0.0")).status, 200);
  auto full = call("GET", "/v1/skills/pdf/latest/download");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "0123456789ABCDEF");
  EXPECT_EQ(full.headers.get("Content-Type"), "application/zip");
  TestRequest ranged;
  ranged.target = "/v1/skills/pdf/1.0.0/download";
  ranged.headers = {{"Authorization", "Bearer r"}, {"Range", "bytes=2-5"}};
  auto part = httpRequest(server->url(ranged.target), ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  ranged.headers = {{"Authorization", "Bearer r"}, {"If-Modified-Since", full.headers.get("Last-Modified")}};
  EXPECT_EQ(httpRequest(server->url(ranged.target), ranged).status, 304);
  auto head = call("HEAD", "/v1/skills/pdf/1.0.0/download");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "16");
  auto unknown = call("GET", "/v1/skills/y/latest/download");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("version not found: y@latest"), std::string::npos);
  auto bare = call("GET", "/v1/skills/bare/1.0.0/download");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.body, "404 page not found\n");

  TestRequest fwd;
  fwd.target = "/v1/skills/pdf";
  fwd.headers = {{"Authorization", "Bearer r"}, {"X-Forwarded-Proto", "https"}, {"Host", "reg.example:9"}};
  Json m = data_of(httpRequest(server->url(fwd.target), fwd))["manifest"];
  EXPECT_EQ(m["publish"]["download_url"], "https://reg.example:9/v1/skills/pdf/1.0.0/download");
  EXPECT_EQ(RegStore(data).readManifest("pdf", "1.0.0")->manifest.publish->download_url, "");

  auto pub = newRegServer(RegStore(data), "", "", "https://pub.example/");
  pub->pathPrefix = "/registry";
  TestServer other(regHandler(pub));
  Json m2 = parseJSON(test::httpGet(other.url("/v1/skills/pdf/1.0.0")).body).value_or(Json())["data"]["manifest"];
  EXPECT_EQ(m2["publish"]["download_url"], "https://pub.example/registry/v1/skills/pdf/1.0.0/download");
}

// What an agent may leave in the data folder (it lies in the home, outside the server's state)
// where the store looks for a version's files.
enum class Plant { LinkToSecret, HardLinkToSecret, Pipe, Huge };

void plant(Plant kind, const std::string& path, const std::string& secret, uint64_t hugeSize) {
  ::unlink(path.c_str());
  switch (kind) {
    case Plant::LinkToSecret: ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0); break;
    case Plant::HardLinkToSecret: ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0); break;
    case Plant::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Plant::Huge:
      putFile(path, "x");
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(hugeSize)), 0);  // sparse
      break;
  }
}

TEST_F(RegistryServerTest, StoreFilesThatAreNotPlainFilesAreRefusedNeverServedOrWaitedOn) {
  const std::string secret = home.home() + "/.ssh/id_rsa";
  putFile(secret, "SECRET-KEY");
  const std::string ver = data + "/skills/pdf/1.0.0";
  struct Case {
    const char* file;
    Plant kind;
    std::string target;
    int status;
  };
  const std::string download = "/v1/skills/pdf/1.0.0/download";
  const std::string detail = "/v1/skills/pdf";
  const std::string manifest = "/v1/skills/pdf/1.0.0";
  const std::string doc = "/v1/skills/pdf/1.0.0/files/skill_md";
  const std::vector<Case> cases = {
      {"skill.zip", Plant::LinkToSecret, download, 415},
      {"skill.zip", Plant::HardLinkToSecret, download, 403},
      {"skill.zip", Plant::Pipe, download, 415},
      {"skill.zip", Plant::Huge, download, 413},
      {"files.json", Plant::LinkToSecret, detail, 415},
      {"files.json", Plant::HardLinkToSecret, doc, 403},
      {"files.json", Plant::Pipe, detail, 415},
      {"files.json", Plant::Huge, doc, 413},
      {"manifest.json", Plant::LinkToSecret, manifest, 415},
      {"manifest.json", Plant::Pipe, download, 415},
      {"manifest.json", Plant::Huge, manifest, 413},
      // The detail shows the newest version that reads: one whose manifest is refused is none.
      {"manifest.json", Plant::Pipe, detail, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(static_cast<int>(c.kind)) + " " + c.target);
    // Each publish writes plain files again, over whatever stood at their names.
    ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("pdf", "1.0.0", "PLAINZIP")).status, 200);
    const uint64_t huge = std::string(c.file) == "skill.zip"   ? kRegPackageMaxBytes + 1
                          : std::string(c.file) == "files.json" ? kRegFilesMaxBytes + 1
                                                                : kRegManifestMaxBytes + 1;
    plant(c.kind, ver + "/" + c.file, secret, huge);
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_LT(r.body.size(), 4096u);
  }
  // Plain files serve as before.
  ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("pdf", "1.0.0", "PLAINZIP")).status, 200);
  EXPECT_EQ(call("GET", download).body, "PLAINZIP");
  EXPECT_EQ(call("GET", doc).body, "# pdf");
  EXPECT_EQ(data_of(call("GET", detail))["files"]["skill_md"], "# pdf");
}

TEST_F(RegistryServerTest, AFolderLinkInTheStoreIsNoSkill) {
  const std::string outside = home.root() + "/outside";
  putFile(outside + "/1.0.0/manifest.json", toJSON(manifestToJSON(manifestOf("evil", "1.0.0"))));
  putFile(outside + "/1.0.0/skill.zip", "SECRET-ZIP");
  putFile(outside + "/1.0.0/files.json", R"({"skill_md":"SECRET-DOC"})");
  ASSERT_EQ(call("POST", "/v1/admin/publish", "a", publishBody("pdf", "1.0.0")).status, 200);
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/skills/evil").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/1.0.0").c_str(), (data + "/skills/pdf/2.0.0").c_str()), 0);
  for (const char* target : {"/v1/skills/evil/1.0.0/download", "/v1/skills/evil/1.0.0/files/skill_md",
                             "/v1/skills/evil", "/v1/skills/pdf/2.0.0/download", "/v1/skills/pdf/2.0.0"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/v1/skills").body.find("evil"), std::string::npos);
  EXPECT_EQ(data_of(call("GET", "/v1/skills/pdf"))["manifest"]["version"], "1.0.0");
  EXPECT_EQ(RegStore(data).catalog(), std::vector<std::string>{"pdf"});
  EXPECT_EQ(RegStore(data).latest("pdf"), "1.0.0");
}

TEST(SkillPack, ExclusionsNamesAndModes) {
  TempHome home;
  std::string dir = home.root() + "/pdf-tools-dev";
  putFile(dir + "/manifest.json",
          R"({"name":"pdf-tools","version":"1.0.0","title":"PDF","entry":"bin/run.js","files":{"readme":"docs/intro.md"}})");
  putFile(dir + "/bin/run.js", "#!/usr/bin/env node\n", 0755);
  putFile(dir + "/SKILL.md", "# skill");
  putFile(dir + "/docs/intro.md", "intro");
  for (const char* f : {"node_modules/x/a.js", "src/test/t.js", ".git/HEAD", ".env.production", "debug.log",
                        "old.zip", ".DS_Store", "Test/keep.txt", ".ENV", "notes.LOG", "tests/x"}) {
    putFile(dir + "/" + f, "x");
  }
  auto zip = packSkill(dir, "pdf-tools");
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zipEntries(*zip),
            (std::vector<std::string>{"pdf-tools/.ENV", "pdf-tools/SKILL.md", "pdf-tools/Test/keep.txt",
                                      "pdf-tools/bin/run.js", "pdf-tools/docs/intro.md", "pdf-tools/manifest.json",
                                      "pdf-tools/notes.LOG"}));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip->data(), zip->size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_TRUE(za);
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  zip_int64_t idx = zip_name_locate(za, "pdf-tools/bin/run.js", 0);
  ASSERT_GE(idx, 0);
  zip_file_get_external_attributes(za, idx, 0, &opsys, &attr);
  EXPECT_EQ((attr >> 16) & 0777, 0755u);
  zip_stat_t st;
  zip_stat_index(za, idx, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_discard(za);

  auto m = parseManifest(readFile(dir + "/manifest.json").value_or(""));
  SkillDocs docs = collectSkillFiles(dir, *m);
  EXPECT_EQ(docs.at("readme"), "intro");
  EXPECT_EQ(docs.at("skill_md"), "# skill");
  m->files->readme = "../../etc/passwd";
  EXPECT_EQ(collectSkillFiles(dir, *m).count("readme"), 0u);
}

TEST(SkillPack, LinkOutsideTheFolderFailsAndStoresNothing) {
  TempHome home;
  std::string dir = home.root() + "/skill";
  putFile(dir + "/manifest.json", R"({"name":"leak","version":"1.0.0","title":"L","entry":"bin/run.js"})");
  putFile(dir + "/bin/run.js", "x", 0755);
  putFile(home.home() + "/.ssh/id_rsa", "SECRET");
  ASSERT_EQ(::symlink((home.home() + "/.ssh/id_rsa").c_str(), (dir + "/key").c_str()), 0);
  ASSERT_EQ(::symlink("bin/run.js", (dir + "/alias.js").c_str()), 0);
  RegStore store(home.root() + "/data");
  auto r = publishToStore(store, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pack: symlink points outside the skill folder: key");
  EXPECT_TRUE(store.catalog().empty());
  fs::remove(dir + "/key");
  auto ok = publishToStore(store, dir);
  ASSERT_TRUE(ok) << ok.error().message;
  auto zip = readFile(store.zipPath("leak", "1.0.0"));
  auto names = zipEntries(*zip);
  EXPECT_NE(std::find(names.begin(), names.end(), "leak/alias.js"), names.end());
  EXPECT_FALSE(fileExists(store.filesPath("leak", "1.0.0")));  // no documents
}

TEST(SkillPack, EmbeddingFunctions) {
  TempHome home;
  std::string data = home.root() + "/data";
  std::string priv = PrivateSkillsDir();
  putFile(priv + "/pdf/manifest.json", R"({"name":"pdf","version":"1.0.0","title":"P","entry":"bin/x"})");
  putFile(priv + "/pdf/bin/x", "x", 0755);
  putFile(priv + "/noname/manifest.json", R"({"name":"","version":"1.0.0"})");
  auto listed = ListPrivateSkills();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "pdf");
  auto nv = PublishToDir(data, priv + "/pdf");
  ASSERT_TRUE(nv) << nv.error().message;
  EXPECT_EQ(LocalRegistrySkills(data).size(), 1u);
  auto none = UnpublishFromDir(data, "zz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "zz not published");
  EXPECT_FALSE(UnpublishFromDir(data, ".."));
  EXPECT_TRUE(UnpublishFromDir(data, "pdf"));
  EXPECT_TRUE(LocalRegistrySkills(data).empty());
}

// Unpublishing removes the skill's folder in the store and nothing a link there points to.
TEST(SkillPack, UnpublishRemovesNothingALinkInTheStorePointsTo) {
  TempHome home;
  const std::string outside = home.root() + "/outside";
  struct Case {
    const char* name;
    std::string link, target;  // the link planted (below the data folder) and where it points
    bool published;            // the unpublish succeeds (the skill's own folder goes)
  };
  const std::vector<Case> cases = {
      // The store's "skills" folder itself stands for a folder elsewhere.
      {"skills-link", "skills", outside + "/skills", false},
      // The skill's folder is a link.
      {"name-link", "skills/pdf", outside + "/skills/pdf", false},
      // A version folder and a file in a real skill folder are links.
      {"version-link", "skills/pdf/2.0.0", outside + "/skills/pdf/1.0.0", true},
      {"file-link", "skills/pdf/1.0.0/skill.zip", outside + "/skills/pdf/1.0.0/skill.zip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = home.root() + "/data-" + c.name;
    fs::remove_all(outside);
    putFile(outside + "/skills/pdf/1.0.0/manifest.json", toJSON(manifestToJSON(manifestOf("pdf", "1.0.0"))));
    putFile(outside + "/skills/pdf/1.0.0/skill.zip", "victim");
    if (c.published) {
      ASSERT_TRUE(RegStore(data).writeSkill(manifestOf("pdf", "1.0.0"), std::string("ZIP"), {}));
    }
    ASSERT_TRUE(mkdirAll(pathDir(data + "/" + c.link)));
    fs::remove_all(data + "/" + c.link);
    ASSERT_EQ(::symlink(c.target.c_str(), (data + "/" + c.link).c_str()), 0);
    auto st = UnpublishFromDir(data, "pdf");
    EXPECT_EQ(st.has_value(), c.published) << (st ? "" : st.error().message);
    if (!st) {
      EXPECT_EQ(st.error().message, "pdf not published");
    }
    EXPECT_EQ(readFile(outside + "/skills/pdf/1.0.0/skill.zip").value_or(""), "victim");
    EXPECT_TRUE(fileExists(outside + "/skills/pdf/1.0.0/manifest.json"));
    if (c.published) {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/skills/pdf", ec)));
    }
  }
}

}  // namespace
}  // namespace zanu::skillcmd
