#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "support/http_test_client.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "skill_fixtures.h"
#include "skills/registry_server.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "skills/skill_pack.h"
#include "support/fake_peer.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using testing::envelope;
using testing::putFile;

std::string linkTarget(const std::string& path) {
  std::error_code ec;
  auto t = fs::read_symlink(path, ec);
  return ec ? "" : t.string();
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<testing::CraftedEntry> crafted;
  for (const auto& [name, body] : entries) crafted.push_back({name, body});
  return testing::craftedZip(crafted);
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.root() + "/data";
    auto s = newRegServer(RegStore(data), "tok", "adm", "");
    registry = std::make_unique<test::TestServer>(regHandler(s));
    bin = home.root() + "/bin";
    putFile(bin + "/claude", "#!/bin/sh\n", 0755);
    putFile(bin + "/codex", "#!/bin/sh\n", 0755);
    oldPath = getEnv("PATH").value_or("");
    setEnv("PATH", bin + ":/usr/bin:/bin");
    ASSERT_TRUE(AddSource("t", registry->url(), "tok"));
  }
  void TearDown() override {
    setEnv("PATH", oldPath);
    unsetEnv("ZANU_SKILLS_REGISTRY");
  }
  // A skill folder with an entry, SKILL.md and a references folder, published to the registry.
  void publish(const std::string& version, const std::string& extraManifest = "",
               const std::vector<std::pair<std::string, std::string>>& extraFiles = {}) {
    std::string dir = home.root() + "/src/pdf-tools-" + version;
    putFile(dir + "/manifest.json", R"({"name":"pdf-tools","version":")" + version +
                                        R"(","title":"PDF","entry":"bin/run.js","bin_aliases":["pdf"])" + extraManifest + "}");
    putFile(dir + "/bin/run.js", "#!/usr/bin/env node\nconsole.log(1)\n", 0755);
    putFile(dir + "/SKILL.md", "# pdf " + version);
    putFile(dir + "/references/help.md", "help");
    for (const auto& [rel, body] : extraFiles) putFile(dir + "/" + rel, body);
    auto r = PublishToDir(data, dir);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string installed() { return readFile(installedJSONPath()).value_or(""); }
  std::string skillFolder() { return skillsRoot() + "/private/pdf-tools"; }

  test::TempHome home;
  std::string data, bin, oldPath;
  std::unique_ptr<test::TestServer> registry;
};

TEST_F(InstallerTest, InstallUnpacksLinksAndRecords) {
  publish("1.0.0");
  std::string progress;
  auto r = InstallSkill("pdf-tools", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Path, skillFolder());
  EXPECT_EQ(r->AgentsSynced, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(r->LogText, progress);
  EXPECT_NE(progress.find("\u2192 installing pdf-tools@1.0.0\n  url:    " + registry->url() +
                          "/v1/skills/pdf-tools/1.0.0/download\n  sha256: " + r->SHA256 +
                          "\n  downloading...\n  extracting...\n\u2713 installed pdf-tools@1.0.0 \u2192 " + skillFolder() +
                          "\n  synced to: claude, codex\n"),
            std::string::npos)
      << progress;
  EXPECT_EQ(linkTarget(localBinPath("pdf-tools")), skillFolder() + "/bin/run.js");
  EXPECT_EQ(linkTarget(localBinPath("pdf")), skillFolder() + "/bin/run.js");
  EXPECT_EQ(readFile(localBinPath("pdf-tools") + ".cmd").value_or(""),
            "@ECHO off\r\nnode \"" + skillFolder() + "/bin/run.js\" %*\r\n");
  EXPECT_EQ(linkTarget(home.home() + "/.claude/skills/pdf-tools/SKILL.md"), skillFolder() + "/SKILL.md");
  EXPECT_EQ(linkTarget(home.home() + "/.codex/skills/pdf-tools/references"), skillFolder() + "/references");
  EXPECT_FALSE(fileExists(home.home() + "/.opencode"));
  auto cfg = loadInstalled();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->skills.size(), 1u);
  EXPECT_EQ(cfg->skills[0].source.type, "registry");
  EXPECT_EQ(cfg->skills[0].install_dir, skillFolder());

  struct stat before {};
  ASSERT_EQ(::stat(cacheZipPath("pdf-tools", "1.0.0").c_str(), &before), 0);
  std::string second;
  ASSERT_TRUE(InstallSkill("t/pdf-tools@1.0.0", [&](std::string_view s) { second += s; }));
  struct stat after {};
  ASSERT_EQ(::stat(cacheZipPath("pdf-tools", "1.0.0").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the cached package was used, not fetched again
  EXPECT_EQ(second, progress);
}

TEST_F(InstallerTest, TamperedUpdateKeepsTheWorkingCopy) {
  publish("1.0.0");
  ASSERT_TRUE(InstallSkill("pdf-tools"));
  const std::string before = installed();
  publish("1.1.0");
  std::string stored = RegStore(data).zipPath("pdf-tools", "1.1.0");
  std::string expected = RegStore(data).readManifest("pdf-tools", "1.1.0")->manifest.publish->sha256;
  ASSERT_TRUE(writeFileAtomic(stored, "not the package"));
  std::string progress;
  auto r = UpdateSkill("pdf-tools", [&](std::string_view s) { progress += s; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download: sha256 mismatch: expected " + expected + ", got " + sha256Hex("not the package"));
  EXPECT_NE(progress.find("\u2192 updating pdf-tools: 1.0.0 \u2192 1.1.0\n"), std::string::npos);
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(readFile(skillFolder() + "/SKILL.md").value_or(""), "# pdf 1.0.0");
  for (const auto& e : fs::directory_iterator(cacheDir())) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  }
}

TEST_F(InstallerTest, UpdateInstallsOnlyNewerVersions) {
  publish("1.0.0");
  ASSERT_TRUE(InstallSkill("pdf-tools"));
  std::string progress;
  auto same = UpdateSkill("pdf-tools", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Updated);
  EXPECT_EQ(progress, "  \u00b7 pdf-tools: already at 1.0.0\n");
  publish("1.1.0");
  auto up = UpdateSkill("pdf-tools");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->Updated);
  EXPECT_EQ(up->To, "1.1.0");
  EXPECT_EQ(readFile(skillFolder() + "/SKILL.md").value_or(""), "# pdf 1.1.0");
  // The newest version is withdrawn: the registry's latest is now older than what is installed.
  ASSERT_TRUE(RegStore(data).yank("pdf-tools", "1.1.0").value_or(false));
  auto older = UpdateSkill("pdf-tools");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->Updated);
  EXPECT_EQ(loadInstalled()->skills[0].version, "1.1.0");
}

TEST_F(InstallerTest, UnsafeZipEntryStopsBeforeAnythingOutside) {
  std::string zip = zipOf({{"pdf-tools/SKILL.md", "ok"}, {"pdf-tools/../../x", "escaped"}});
  Manifest m;
  m.name = "pdf-tools";
  m.version = "1.0.0";
  m.title = "PDF";
  m.entry = "bin/run.js";
  test::TestRequest req;
  req.method = "POST";
  req.target = "/v1/admin/publish";
  req.headers = {{"Authorization", "Bearer adm"}};
  req.body = toJSON(Json{{"manifest", manifestToJSON(m)}, {"zip_b64", base64Encode(zip)}});
  ASSERT_EQ(test::httpRequest(registry->url(req.target), req).status, 200);
  auto r = InstallSkill("pdf-tools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "extract: unsafe zip entry: pdf-tools/../../x");
  EXPECT_FALSE(fileExists(skillsRoot() + "/x"));
  EXPECT_FALSE(fileExists(skillsRoot() + "/private/x"));
  EXPECT_FALSE(fileExists(skillFolder()));
  EXPECT_FALSE(fileExists(installedJSONPath()));
}

TEST_F(InstallerTest, UnsafeManifestFromARegistryTouchesNothing) {
  test::FakePeer fake;
  setEnv("ZANU_SKILLS_REGISTRY", fake.url());
  putFile(home.home() + "/.bashrc", "keep");
  struct Case {
    std::string request, field;
    Json manifest;
  };
  Json base = {{"version", "1.0.0"}, {"title", "E"}, {"entry", "bin/run.js"},
               {"publish", {{"download_url", fake.url("/zip")}, {"sha256", ""}, {"size", 1}}}};
  Json evil = base;
  evil["name"] = "../evil";
  Json alias = base;
  alias["name"] = "evil";
  alias["bin_aliases"] = Json{"../.bashrc"};
  Json entry = base;
  entry["name"] = "evil";
  entry["entry"] = "bin/../../../.bashrc";
  Json version = base;
  version["name"] = "evil";
  version["version"] = "../1";
  const Case cases[] = {{"evil", "unsafe manifest: name ../evil", evil},
                        {"evil", "unsafe manifest: bin_aliases ../.bashrc", alias},
                        {"evil", "unsafe manifest: entry bin/../../../.bashrc", entry},
                        {"evil", "unsafe manifest: version ../1", version}};
  for (const Case& c : cases) {
    fake.reply("/v1/skills/evil", 200, envelope(Json{{"manifest", c.manifest}, {"files", Json::object()}}));
    auto r = InstallSkill(c.request);
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().message, c.field);
  }
  for (const auto& call : fake.calls()) EXPECT_NE(call.path, "/zip");
  EXPECT_EQ(readFile(home.home() + "/.bashrc").value_or(""), "keep");
  EXPECT_FALSE(fileExists(localBinDir()));
  EXPECT_FALSE(fileExists(installedJSONPath()));
}

TEST_F(InstallerTest, TokenGoesOnlyToTheRegistrysHost) {
  test::FakePeer reg;
  test::FakePeer other;
  std::string zip = zipOf({{"pdf-tools/SKILL.md", "x"}, {"pdf-tools/bin/run.js", "#!/bin/sh\n"}});
  other.reply("/pkg.zip", 200, zip);
  reg.reply("/pkg.zip", 200, zip);
  ASSERT_TRUE(AddSource("r", reg.url(), "secret"));
  auto detailFor = [&](const std::string& url, const std::string& version) {
    Json m = {{"name", "pdf-tools"}, {"version", version}, {"title", "P"}, {"entry", "bin/run.js"},
              {"publish", {{"download_url", url}, {"sha256", sha256Hex(zip)}, {"size", zip.size()}}}};
    return envelope(Json{{"manifest", m}, {"files", Json::object()}});
  };
  reg.reply("/v1/skills/pdf-tools", 200, detailFor(other.url("/pkg.zip"), "1.0.0"));
  ASSERT_TRUE(InstallSkill("r/pdf-tools"));
  ASSERT_EQ(other.calls().size(), 1u);
  EXPECT_EQ(other.calls()[0].authorization, "");
  reg.reply("/v1/skills/pdf-tools", 200, detailFor(reg.url("/pkg.zip"), "2.0.0"));
  ASSERT_TRUE(InstallSkill("r/pdf-tools"));
  bool sawDownload = false;
  for (const auto& c : reg.calls()) {
    EXPECT_EQ(c.authorization, "Bearer secret") << c.path;
    sawDownload = sawDownload || c.path == "/pkg.zip";
  }
  EXPECT_TRUE(sawDownload);
  EXPECT_EQ(skillsRoot() + "/private/pdf-tools", loadInstalled()->skills[0].install_dir);
}

TEST_F(InstallerTest, NoDigestNeedsHTTPSAwayFromLoopback) {
  test::FakePeer reg;
  setEnv("ZANU_SKILLS_REGISTRY", reg.url());
  Json m = {{"name", "pdf-tools"}, {"version", "1.0.0"}, {"title", "P"}, {"entry", "bin/run.js"},
            {"publish", {{"download_url", "http://downloads.example/pkg.zip"}, {"sha256", ""}, {"size", 1}}}};
  reg.reply("/v1/skills/pdf-tools", 200, envelope(Json{{"manifest", m}, {"files", Json::object()}}));
  auto r = InstallSkill("pdf-tools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "download: no sha256 for pdf-tools@1.0.0 and http://downloads.example/pkg.zip is not https");
}

TEST_F(InstallerTest, NpmRunsInTheStagingFolder) {
  std::string log = home.root() + "/npm.log";
  putFile(bin + "/npm", "#!/bin/sh\necho \"$PWD $*\" >> " + log + "\n", 0755);
  publish("1.0.0", R"(,"npm_dependencies":true)", {{"package.json", "{}"}, {"package-lock.json", "{}"}});
  auto r = InstallSkill("pdf-tools");
  ASSERT_TRUE(r) << r.error().message;
  std::string ran = readFile(log).value_or("");
  EXPECT_NE(ran.find(skillsRoot() + "/private/.pdf-tools.staging-"), std::string::npos) << ran;
  EXPECT_NE(ran.find(" ci --omit=dev --ignore-scripts\n"), std::string::npos) << ran;
  EXPECT_TRUE(fileExists(skillFolder() + "/package-lock.json"));

  fs::remove(bin + "/npm");
  setEnv("PATH", bin);
  fs::remove_all(cacheDir());
  auto missing = InstallSkill("pdf-tools");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "npm not found on PATH (required by manifest.npm_dependencies)");
  EXPECT_TRUE(fileExists(skillFolder() + "/SKILL.md"));  // the working copy stays
}

// npm run for real, offline, on packages whose dependencies are local git repositories.
class NpmInstallTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (lookPath("npm").empty() || lookPath("git").empty()) GTEST_SKIP() << "npm and git are needed";
    // Nothing reaches the network: no update check, audit or funding call, dependencies offline.
    for (const auto& [k, v] : kNpmQuiet) setEnv(k, v);
    marker = home.root() + "/ran";
    putFile(home.root() + "/fake-git", "#!/bin/sh\necho \"git $*\" >> " + marker + "\nexec git \"$@\"\n", 0755);
    putFile(home.root() + "/fake.js", "require('fs').appendFileSync('" + marker + "', 'node\\n')\n");
  }
  void TearDown() override {
    for (const auto& [k, v] : kNpmQuiet) unsetEnv(k);
    InstallerTest::TearDown();
  }
  static constexpr std::pair<const char*, const char*> kNpmQuiet[] = {
      {"npm_config_update_notifier", "false"}, {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},            {"npm_config_offline", "true"}};

  // A git repository holding files (one commit) and its "git+file:" address at that commit.
  std::string gitRepo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = home.root() + "/repos/" + name;
    for (const auto& [rel, body] : files) putFile(dir + "/" + rel, body);
    ProcessOptions o;
    o.cwd = dir;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"git", "init", "-q"}, {"git", "add", "-A"},
          {"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qm", "init"}}) {
      auto r = runProcess(argv, o);
      EXPECT_TRUE(r.ok()) << argv[1] << ": " << r.err;
    }
    auto head = runProcess({"git", "rev-parse", "HEAD"}, o);
    return "git+file://" + dir + "#" + trimSpace(head.out);
  }

  // Publishes version of pdf-tools with npm dependencies: its package.json names deps (name to
  // address), its package-lock.json holds lock (the packages below the root), plus extra files.
  void publishNpm(const std::string& version, const Json& deps, const Json& lock,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    Json pkg = {{"name", "pdf-tools"}, {"version", version}, {"dependencies", deps}};
    Json packages = Json::object();
    packages[""] = pkg;
    for (const auto& [k, v] : lock.items()) packages[k] = v;
    Json lockfile = {{"name", "pdf-tools"}, {"version", version}, {"lockfileVersion", 3}, {"requires", true},
                     {"packages", packages}};
    std::vector<std::pair<std::string, std::string>> files = {
        {"SKILL.md", "# pdf"}, {"bin/run.js", "#!/usr/bin/env node\n"}, {"package.json", toJSON(pkg)},
        {"package-lock.json", toJSON(lockfile)}};
    files.insert(files.end(), extra.begin(), extra.end());
    publishFiles(version, files);
  }

  // Publishes version of pdf-tools (with npm dependencies) packed from files as they are: a
  // package from elsewhere may hold what a pack here leaves out (.npmrc).
  void publishFiles(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<testing::CraftedEntry> crafted;
    for (const auto& [rel, body] : files) crafted.push_back({"pdf-tools/" + rel, body});
    Manifest m;
    m.name = "pdf-tools";
    m.version = version;
    m.title = "PDF";
    m.entry = "bin/run.js";
    m.npm_dependencies = true;
    test::TestRequest req;
    req.method = "POST";
    req.target = "/v1/admin/publish";
    req.headers = {{"Authorization", "Bearer adm"}};
    req.body = toJSON(Json{{"manifest", manifestToJSON(m)}, {"zip_b64", base64Encode(testing::craftedZip(crafted))}});
    ASSERT_EQ(test::httpRequest(registry->url(req.target), req).status, 200);
  }

  std::string marker;
};

// The package's own .npmrc naming a program as git and a module every node npm starts loads,
// and a git dependency whose own .npmrc names a program as git for the npm run that prepares it:
// npm runs none of them, and still installs the dependencies with the real git.
TEST_F(NpmInstallTest, NpmTakesNoOrdersFromThePackageOrItsGitDependencies) {
  const std::string fakeGit = home.root() + "/fake-git", fakeJs = home.root() + "/fake.js";
  // Dependencies with a prepare script (telling the marker when it runs): npm starts another npm
  // to prepare such a one, with scripts still off.
  const std::string script = "echo script >> " + marker;
  const std::string prep = gitRepo("prep", {{"package.json", toJSON(Json{{"name", "prep"},
                                                                        {"version", "1.0.0"},
                                                                        {"scripts", {{"prepare", script}}}})},
                                            {"index.js", "module.exports = 1\n"}});
  const std::string deep = gitRepo("deep", {{"package.json", R"({"name":"deep","version":"1.0.0"})"},
                                            {"index.js", "module.exports = 2\n"}});
  const std::string mid = gitRepo(
      "mid", {{"package.json", toJSON(Json{{"name", "mid"},
                                           {"version", "1.0.0"},
                                           {"scripts", {{"prepare", script}}},
                                           {"dependencies", {{"deep", deep}}}})},
              {"index.js", "module.exports = 3\n"},
              {".npmrc", "git=" + fakeGit + "\n"}});
  struct Case {
    std::string name, version;
    Json deps, lock;
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"the package's .npmrc", "1.0.0", {{"prep", prep}}, {{"node_modules/prep", {{"version", "1.0.0"}, {"resolved", prep}}}},
       {{".npmrc", "git=" + fakeGit + "\nnode-options=--require " + fakeJs + "\nscript-shell=" + fakeGit + "\n"}},
       {"prep"}},
      {"a git dependency's own .npmrc", "1.1.0", {{"mid", mid}},
       {{"node_modules/mid", {{"version", "1.0.0"}, {"resolved", mid}, {"dependencies", {{"deep", deep}}}}},
        {"node_modules/deep", {{"version", "1.0.0"}, {"resolved", deep}}}},
       {},
       {"mid", "deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    publishNpm(c.version, c.deps, c.lock, c.extra);
    auto r = InstallSkill("pdf-tools@" + c.version);
    ASSERT_TRUE(r) << r.error().message;
    for (const std::string& dep : c.installed) {
      EXPECT_TRUE(fileExists(skillFolder() + "/node_modules/" + dep + "/package.json")) << dep;
    }
    EXPECT_FALSE(fileExists(skillFolder() + "/.npmrc"));
    EXPECT_EQ(readFile(marker).value_or(""), "");
  }
}

// A package with a lock file and no package.json: npm would take the nearest folder above with
// one, here the home's own project, and empty its node_modules. It is never run there.
TEST_F(NpmInstallTest, NpmNeverRunsInAProjectAboveTheSkill) {
  putFile(home.home() + "/package.json", R"({"name":"mine","version":"1.0.0"})");
  putFile(home.home() + "/package-lock.json",
          R"({"name":"mine","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"mine","version":"1.0.0"}}})");
  putFile(home.home() + "/node_modules/kept/package.json", R"({"name":"kept","version":"1.0.0"})");
  publishFiles("1.0.0", {{"SKILL.md", "# pdf"},
                         {"bin/run.js", "#!/usr/bin/env node\n"},
                         {"package-lock.json", R"({"lockfileVersion":3,"requires":true,"packages":{}})"}});
  auto r = InstallSkill("pdf-tools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("npm ci: " + skillsRoot() + "/private/.pdf-tools.staging-", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find(" holds package-lock.json but no package.json"), std::string::npos) << r.error().message;
  EXPECT_TRUE(fileExists(home.home() + "/node_modules/kept/package.json"));
  EXPECT_FALSE(fileExists(skillFolder()));
}

TEST_F(InstallerTest, EjectThenRemoveDropsLinksAndPrunes) {
  publish("1.0.0");
  ASSERT_TRUE(InstallSkill("pdf-tools"));
  auto e = PublicEject("pdf-tools");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(toJSON(installedSourceToJSON(e->source)), "{\"type\":\"local\",\"path\":\"" + skillFolder() + "\"}");
  auto again = PublicEject("pdf-tools");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "skill already local-source \u2014 nothing to eject");
  auto upd = UpdateSkill("pdf-tools");
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message, "local source \u2014 use 'skill dev' to refresh");
  std::string progress;
  auto r = RemoveSkill("pdf-tools", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(progress, "\u2713 removed pdf-tools@1.0.0\n");
  EXPECT_FALSE(fileExists(localBinPath("pdf-tools")));
  EXPECT_FALSE(fileExists(localBinPath("pdf")));
  EXPECT_FALSE(fileExists(localBinPath("pdf") + ".cmd"));
  EXPECT_FALSE(fileExists(home.home() + "/.claude/skills/pdf-tools"));
  EXPECT_FALSE(fileExists(skillsRoot() + "/private"));
  EXPECT_TRUE(loadInstalled()->skills.empty());
  EXPECT_EQ(RemoveSkill("pdf-tools").error().message, "skill not installed: pdf-tools");
}

TEST_F(InstallerTest, RemoveRefusesAnInstallDirOutsideTheRoot) {
  putFile(home.root() + "/elsewhere/keep", "x");
  InstalledSkill s;
  s.name = "odd";
  s.version = "1.0.0";
  s.source.type = "registry";
  s.install_dir = home.root() + "/elsewhere";
  ASSERT_TRUE(updateInstalled([&](InstalledConfig& c) -> Status {
    upsertInstalled(c, s);
    return {};
  }));
  auto r = RemoveSkill("odd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsafe manifest: install_dir " + home.root() + "/elsewhere");
  EXPECT_TRUE(fileExists(home.root() + "/elsewhere/keep"));
}

TEST_F(InstallerTest, ConcurrentInstallsLeaveOneIntactCopy) {
  publish("1.0.0");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (InstallSkill("pdf-tools")) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(readFile(skillFolder() + "/SKILL.md").value_or(""), "# pdf 1.0.0");
  for (const auto& e : fs::directory_iterator(skillsRoot() + "/private")) {
    EXPECT_EQ(e.path().filename().string(), "pdf-tools");
  }
  EXPECT_EQ(loadInstalled()->skills.size(), 1u);
}

TEST(SkillLinks, ShimInterpreterTable) {
  test::TempHome home;
  struct Case {
    const char* first;
    const char* want;  // nullptr: no shim
  };
  const Case cases[] = {{"#!/usr/bin/env node\n", "node"}, {"#!/bin/bash\n", "bash"}, {"echo hi\n", nullptr}};
  int i = 0;
  for (const Case& c : cases) {
    std::string entry = home.root() + "/e" + std::to_string(i);
    std::string link = home.root() + "/l" + std::to_string(i++);
    putFile(entry, c.first);
    ASSERT_TRUE(ensureCmdShim(entry, link));
    if (!c.want) {
      EXPECT_FALSE(fileExists(link + ".cmd"));
      continue;
    }
    EXPECT_EQ(readFile(link + ".cmd").value_or(""), std::string("@ECHO off\r\n") + c.want + " \"" + entry + "\" %*\r\n");
  }
  ASSERT_TRUE(ensureCmdShim(home.root() + "/missing", home.root() + "/lm"));
  EXPECT_NE(readFile(home.root() + "/lm.cmd").value_or("").find("bash \""), std::string::npos);
}

TEST(SkillLinks, RepairTwiceAndCompatibility) {
  test::TempHome home;
  std::string dir = skillsRoot() + "/tool";
  putFile(dir + "/manifest.json", R"({"name":"tool","version":"1.0.0","entry":"bin/t","bin_aliases":["t",""],"compatible_agents":["codex"]})");
  putFile(dir + "/bin/t", "#!/bin/sh\n", 0755);
  putFile(dir + "/SKILL.md", "x");
  InstalledSkill s;
  s.name = "tool";
  s.version = "1.0.0";
  s.source.type = "local";
  ASSERT_TRUE(updateInstalled([&](InstalledConfig& c) -> Status {
    upsertInstalled(c, s);
    return {};
  }));
  putFile(agentsJSONPath(), R"({"schema_version":1,"agents":[{"id":"claude","skills_dir":"~/.claude/skills"},)"
                            R"({"id":"codex","skills_dir":"~/.codex/skills"}]})");
  // Links an earlier install made into an older folder are mended; a name without a link stays
  // without one (its link was removed).
  ASSERT_TRUE(mkdirAll(localBinDir()));
  fs::create_symlink(skillsRoot() + "/.old-tool/bin/t", localBinPath("tool"));
  fs::create_symlink(skillsRoot() + "/.old-tool/bin/t", localBinPath("t"));
  auto first = EnsureBinSymlinks();
  EXPECT_EQ(first.done, (std::vector<std::string>{"tool", "t"}));
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(first.errors[0], " (alias of tool): link name is empty");
  EXPECT_TRUE(EnsureBinSymlinks().done.empty());
  auto surfaced = EnsureAgentSurfacing();
  EXPECT_EQ(surfaced.done, (std::vector<std::string>{"tool\u2192codex"}));
  EXPECT_FALSE(fileExists(home.home() + "/.claude/skills/tool"));
  EXPECT_EQ(loadInstalled()->skills[0].agents_synced, (std::vector<std::string>{"codex"}));
  EXPECT_TRUE(EnsureAgentSurfacing().done.empty());
  // (new list, old list): only ids of the new list are looked up in the old one.
  EXPECT_FALSE(sameStringSet({"claude", "codex"}, {"claude", "claude"}));
  EXPECT_TRUE(sameStringSet({"claude", "claude"}, {"claude", "codex"}));
}

}  // namespace
}  // namespace zanu::skillcmd
