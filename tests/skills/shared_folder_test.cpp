// Folders that are read whole to be shared: the local registry's publish, the library's
// publish, "skill registry publish", "skill dev" and packing. Each asks the one secret list, reads
// only regular files, and never waits on what it opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "skill_fixtures.h"
#include "skills/local_registry.h"
#include "skills/registry_cmd.h"
#include "skills/registry_store.h"
#include "skills/skill_cmd.h"
#include "skills/skill_pack.h"
#include "skills/skill_state.h"
#include "skills/market_routes.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/token_route_server.h"

namespace zanu::skillcmd {
namespace shared_folder_test {

namespace fs = std::filesystem;
using testing::putFile;

std::string manifestFor(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","version":"1.0.0","title":"T","entry":"bin/run")" + extra + "}";
}

// The entry names of a package zip held in memory.
std::set<std::string> zipNames(const std::string& bytes) {
  std::set<std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a zip";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.insert(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

// Every package file below a folder (a registry store), with its entries.
std::vector<std::pair<std::string, std::set<std::string>>> packagesBelow(const std::string& dir) {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() == ".zip") out.push_back({e.path().string(), zipNames(readFile(e.path()).value_or(""))});
  }
  return out;
}

// The local registry's routes as the server's router dispatches them (token checks left out).
Handler skillRoutes() {
  return [](ResponseWriter& w, Request& r) {
    if (r.path.rfind("/registry", 0) == 0) return serveLocalRegistry(w, r);
    return handleLocalRegistry(w, r);
  };
}

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("PORT", "9000");
    server = std::make_unique<test::TestServer>(skillRoutes());
    ensureLocalRegistry();
  }
  void TearDown() override { unsetEnv("PORT"); }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& bearer = "") {
    return test::callAs(*server, bearer, method, target, body);
  }
  std::string registryData() const { return home.home() + "/zanu-registry-data"; }

  test::TempHome home;
  std::unique_ptr<test::TestServer> server;
};

// The server's state folder and the agents' credential folders, each made to look like a skill
// (a "manifest.json" written into it, as a files-API token can), and a folder inside one: every
// reader that shares a folder refuses them, and no package anywhere holds their files.
TEST_F(SharedFolderTest, SecretPlacesAreNeverShared) {
  const std::string h = home.home();
  putFile(h + "/zanu-ai/global.json", R"({"master":"m-secret"})");
  putFile(h + "/zanu-ai/db/data.db", "token rows");
  putFile(h + "/zanu-ai/run/w-1001.env", "ZANU_API_KEY=pane");
  putFile(h + "/.codex/auth.json", R"({"token":"codex"})");
  putFile(h + "/.claude/.credentials.json", R"({"token":"claude"})");
  putFile(h + "/.docker/config.json", R"({"auths":{}})");
  struct Place {
    std::string dir, name;
  };
  const Place places[] = {{h + "/zanu-ai", "state"},     {h + "/.codex", "codex"},       {h + "/.claude", "claude"},
                          {h + "/.docker", "docker"},    {h + "/zanu-ai/db", "db"},     {h + "/zanu-ai/run", "run"},
                          {h, "home"}};
  for (const Place& p : places) {
    putFile(p.dir + "/manifest.json", manifestFor(p.name));
    putFile(p.dir + "/bin/run", "#!/bin/sh\n", 0755);
  }
  const std::string data = home.root() + "/store";
  // Every way a folder is read to be shared.
  struct Reader {
    const char* what;
    std::function<std::string(const std::string&)> refusal;  // "" when it went through
  };
  const Reader readers[] = {
      {"POST /api/local-registry/publish",
       [&](const std::string& dir) {
         auto r = call("POST", "/api/local-registry/publish", Json{{"path", dir}}.dump());
         return r.status == 200 ? std::string() : getString(parseJSON(r.body).value_or(Json::object()), "detail");
       }},
      {"PublishToDir",
       [&](const std::string& dir) {
         auto r = PublishToDir(data, dir);
         return r ? std::string() : r.error().message;
       }},
      {"skill registry publish",
       [&](const std::string& dir) { return RunRegistry({"publish", dir, "--dir", data}) == 0 ? "" : std::string("refused"); }},
      {"skill dev", [&](const std::string& dir) { return skillcmd::Run({"dev", dir, "--json"}) == 0 ? "" : std::string("refused"); }},
      {"packSkill",
       [&](const std::string& dir) {
         auto r = packSkill(dir, "x");
         return r ? std::string() : r.error().message;
       }},
  };
  for (const Reader& rd : readers) {
    for (const Place& p : places) {
      std::string why = rd.refusal(p.dir);
      EXPECT_FALSE(why.empty()) << rd.what << " shared " << p.dir;
      if (std::string(rd.what) == "PublishToDir" || std::string(rd.what) == "packSkill") {
        EXPECT_TRUE(why.starts_with("refused: " + p.dir)) << rd.what << ": " << why;
      }
    }
  }
  for (const std::string& store : {data, registryData()}) {
    for (const auto& [zip, names] : packagesBelow(store)) ADD_FAILURE() << "a package was written: " << zip;
  }
  for (const Place& p : places) EXPECT_FALSE(fileExists(skillsRoot() + "/" + p.name)) << p.name;
  // A private skill of the user's own is still published.
  putFile(PrivateSkillsDir() + "/mine/manifest.json", manifestFor("mine"));
  putFile(PrivateSkillsDir() + "/mine/bin/run", "#!/bin/sh\n", 0755);
  auto ok = call("POST", "/api/local-registry/publish", R"({"name":"mine"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto packages = packagesBelow(registryData());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].second, (std::set<std::string>{"mine/bin/run", "mine/manifest.json"}));
}

// Inside a skill folder: the files its manifest marks as holding secrets, credential stores by
// name at any depth, and links to any of them stay out of the package and of the documents.
TEST_F(SharedFolderTest, SecretFilesOfASkillStayOut) {
  const std::string dir = PrivateSkillsDir() + "/keys";
  putFile(dir + "/manifest.json",
          manifestFor("keys", R"(,"config":{"path":"config.json","secret_fields":["api_key","creds/token.txt"]},)"
                              R"("files":{"readme":"README.md","skill_md":"SKILL.md"})"));
  putFile(dir + "/bin/run", "#!/bin/sh\n", 0755);
  putFile(dir + "/config.json", R"({"api_key":"sk-config"})");
  putFile(dir + "/creds/token.txt", "sk-token");
  putFile(dir + "/creds/keep.txt", "fine");
  putFile(dir + "/.npmrc", "//registry.npmjs.org/:_authToken=npm-secret");
  putFile(dir + "/lib/.npmrc", "//registry.npmjs.org/:_authToken=npm-secret");
  putFile(dir + "/SKILL.md", "doc");
  fs::create_symlink(dir + "/.npmrc", dir + "/README.md");
  fs::create_symlink(dir + "/config.json", dir + "/settings.json");
  auto pub = call("POST", "/api/local-registry/publish", R"({"name":"keys"})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  const std::set<std::string> want = {"keys/bin/run", "keys/creds/keep.txt", "keys/manifest.json", "keys/SKILL.md"};
  auto packages = packagesBelow(registryData());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].second, want);
  auto packed = packSkill(dir, "keys");
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_EQ(zipNames(*packed), want);
  for (const auto& [zip, names] : packages) {
    std::string bytes = readFile(zip).value_or("");
    for (const char* secret : {"sk-config", "sk-token", "npm-secret"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
  }
  auto docs = RegStore(registryData()).readManifest("keys", "1.0.0");
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ(docs->docs, (SkillDocs{{"skill_md", "doc"}}));
}

// A named pipe in the folder, reached through a link or standing as itself, is passed over:
// the publish ends, and the registry's health and status answer while it runs.
TEST_F(SharedFolderTest, NamedPipeNeverHoldsTheRegistry) {
  const std::string dir = home.home() + "/work/piped";
  putFile(dir + "/manifest.json", manifestFor("piped"));
  putFile(dir + "/bin/run", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
  fs::create_symlink(dir + "/pipe", dir + "/README.md");
  auto publish = std::async(std::launch::async, [&] {
    return call("POST", "/api/local-registry/publish", Json{{"path", dir}}.dump());
  });
  EXPECT_EQ(call("GET", "/registry/v1/health").status, 200);
  EXPECT_EQ(call("GET", "/api/local-registry").status, 200);
  // Should a reader still wait on the pipe, a writer's visit lets it go so the test ends.
  if (publish.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the publish waits on the pipe";
    int fd = ::open((dir + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto res = publish.get();
  EXPECT_EQ(res.status, 200) << res.body;
  auto packages = packagesBelow(registryData());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].second, (std::set<std::string>{"piped/bin/run", "piped/manifest.json"}));
}

}  // namespace shared_folder_test
}  // namespace zanu::skillcmd
