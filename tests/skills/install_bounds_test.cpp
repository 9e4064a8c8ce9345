// What an install may take and keep: command names (never a program's on the search path, never
// another skill's), folders (only those an install made), the source of later updates (only the
// one it came from), and the space its package, its unpacking and the market cache use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "net/frame.h"
#include "skill_fixtures.h"
#include "skills/market.h"
#include "skills/skill_cmd.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "skills/skill_sources.h"
#include "support/fake_peer.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace install_bounds_test {

namespace fs = std::filesystem;
using testing::CraftedEntry;
using testing::craftedZip;
using testing::envelope;
using testing::putFile;

std::string linkTarget(const std::string& path) {
  std::error_code ec;
  auto t = fs::read_symlink(path, ec);
  return ec ? "" : t.string();
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A registry on the loopback address (skills land below "private") and a search path whose
// first folder holds programs named git and sudo.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.root() + "/bin";
    putFile(bin + "/codex", "#!/bin/sh\n", 0755);
    putFile(bin + "/git", "#!/bin/sh\n", 0755);
    putFile(bin + "/sudo", "#!/bin/sh\n", 0755);
    oldPath = getEnv("PATH").value_or("");
    setEnv("PATH", bin + ":" + localBinDir() + ":/usr/bin:/bin");
    setEnv("ZANU_SKILLS_REGISTRY", fake.url());
  }
  void TearDown() override {
    setEnv("PATH", oldPath);
    unsetEnv("ZANU_SKILLS_REGISTRY");
    setMaxPackageBytesForTesting(0);
  }
  // Serves name at version with the aliases given, from reg.
  static void serveOn(test::FakePeer& reg, const std::string& name, const std::string& version, Json aliases,
                      const std::string& downloadBase = "") {
    const std::string zip = craftedZip({{name + "/bin/run", "#!/bin/sh\necho " + name + "\n"}, {name + "/SKILL.md", version}});
    const std::string base = downloadBase.empty() ? reg.url() : downloadBase;
    Json m = {{"name", name}, {"version", version}, {"title", "T"}, {"entry", "bin/run"}, {"bin_aliases", aliases}};
    m["publish"] = {{"download_url", base + "/" + name + "-" + version + ".zip"}, {"sha256", sha256Hex(zip)}, {"size", zip.size()}};
    reg.reply("/" + name + "-" + version + ".zip", 200, zip);
    reg.reply("/v1/skills/" + name, 200, envelope(Json{{"manifest", m}, {"files", Json::object()}}));
  }
  void serve(const std::string& name, const std::string& version, Json aliases) { serveOn(fake, name, version, aliases); }
  std::string folderOf(const std::string& name) { return skillsRoot() + "/private/" + name; }

  test::TempHome home;
  test::FakePeer fake;
  std::string bin, oldPath;
};

// Aliases that a program on the search path or another installed skill already has are refused
// with a reason; the install goes on with the rest, and removing the skill takes only its own.
TEST_F(InstallTest, CommandNamesNeverShadowAProgramOrAnotherSkill) {
  serve("one", "1.0.0", {"o1", "shared"});
  ASSERT_TRUE(InstallSkill("one"));
  serve("two", "1.0.0", {"git", "sudo", "shared", "t2"});
  std::string progress;
  auto r = InstallSkill("two", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(r) << r.error().message;
  struct Row {
    std::string name, target, reason;  // target "": no entry at all
  };
  const Row rows[] = {
      {"git", "", "a command named git is already on PATH (" + bin + "/git)"},
      {"sudo", "", "a command named sudo is already on PATH (" + bin + "/sudo)"},
      {"shared", folderOf("one") + "/bin/run", localBinPath("shared") + " belongs to skill one"},
      {"t2", folderOf("two") + "/bin/run", ""},
      {"two", folderOf("two") + "/bin/run", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linkTarget(localBinPath(row.name)), row.target) << row.name;
    if (row.target.empty()) {
      EXPECT_FALSE(lexists(localBinPath(row.name)));
    }
    if (!row.reason.empty()) {
      EXPECT_NE(progress.find("warn: symlink failed: " + row.name + " (alias of two): " + row.reason), std::string::npos)
          << row.name << "\n" << progress;
    }
  }
  // A skill named like a program gets no command either.
  serve("sudo", "1.0.0", Json::array());
  ASSERT_TRUE(InstallSkill("sudo"));
  EXPECT_FALSE(lexists(localBinPath("sudo")));

  ASSERT_TRUE(RemoveSkill("two"));
  EXPECT_FALSE(lexists(localBinPath("t2")));
  EXPECT_FALSE(lexists(localBinPath("two")));
  EXPECT_EQ(linkTarget(localBinPath("shared")), folderOf("one") + "/bin/run");
  EXPECT_EQ(linkTarget(localBinPath("o1")), folderOf("one") + "/bin/run");
}

// An update that brings new aliases names them, under the same checks; start-up's repair mends
// a link that points at an older folder but brings back neither a command link nor an agent's
// folder that the user removed.
TEST_F(InstallTest, UpdateNamesNewAliasesAndRepairKeepsRemovalsRemoved) {
  serve("tool", "1.0.0", {"t1"});
  ASSERT_TRUE(InstallSkill("tool"));
  serve("tool", "1.1.0", {"t1", "t3", "git"});
  std::string progress;
  auto u = UpdateSkill("tool", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_TRUE(u->Updated);
  EXPECT_NE(progress.find("  new command aliases: t3\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("git (alias of tool): a command named git is already on PATH"), std::string::npos) << progress;
  EXPECT_FALSE(lexists(localBinPath("git")));

  ASSERT_EQ(::unlink(localBinPath("t1").c_str()), 0);
  fs::remove_all(home.home() + "/.codex/skills/tool");
  const std::string old = skillsRoot() + "/private/.old-tool/bin/run";
  ASSERT_EQ(::unlink(localBinPath("t3").c_str()), 0);
  fs::create_symlink(old, localBinPath("t3"));
  auto links = EnsureBinSymlinks();
  EXPECT_EQ(links.done, std::vector<std::string>{"t3"});
  EXPECT_FALSE(lexists(localBinPath("t1")));
  EXPECT_EQ(linkTarget(localBinPath("t3")), folderOf("tool") + "/bin/run");
  auto surfaced = EnsureAgentSurfacing();
  EXPECT_TRUE(surfaced.done.empty());
  EXPECT_FALSE(lexists(home.home() + "/.codex/skills/tool"));
  EXPECT_EQ(loadInstalled()->skills[0].agents_synced, std::vector<std::string>{"codex"});
}

// A folder of the skill's name that no install made stays whole, and the install says why; a
// folder an install made is replaced as before.
TEST_F(InstallTest, HandMadeFoldersSurviveAnInstallOfTheirName) {
  struct Row {
    const char* name;
    bool publicSource;  // installed into the skills root itself
  };
  const Row rows[] = {{"mine", false}, {"handmade", true}};
  for (const Row& row : rows) {
    if (row.publicSource) {
      unsetEnv("ZANU_SKILLS_REGISTRY");
      ASSERT_TRUE(saveSources({{"public", fake.url(), ""}}));
    }
    const std::string dir = (row.publicSource ? skillsRoot() : skillsRoot() + "/private") + "/" + row.name;
    putFile(dir + "/notes.md", "my notes");
    serve(row.name, "1.0.0", Json::array());
    auto r = InstallSkill(row.name);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message, dir + " already exists and was not made by an install; move it away to install " +
                                     std::string(row.name));
    EXPECT_EQ(readFile(dir + "/notes.md").value_or(""), "my notes");
    EXPECT_FALSE(fileExists(dir + "/bin/run"));
    EXPECT_FALSE(lexists(localBinPath(row.name)));
  }
  serve("again", "1.0.0", Json::array());
  ASSERT_TRUE(InstallSkill("again"));
  serve("again", "2.0.0", Json::array());
  ASSERT_TRUE(InstallSkill("again"));
  EXPECT_EQ(readFile(skillsRoot() + "/again/SKILL.md").value_or(""), "2.0.0");
}

// The update of a skill asks the source it came from, even when its package is served from
// another host name than the source's address; a source added later with a newer version of the
// same name is never asked.
TEST_F(InstallTest, UpdateComesFromTheSourceOfTheInstall) {
  unsetEnv("ZANU_SKILLS_REGISTRY");
  test::FakePeer later;
  std::string cdn = fake.url();
  cdn.replace(cdn.find("127.0.0.1"), 9, "localhost");
  ASSERT_TRUE(saveSources({{"first", fake.url(), ""}}));
  serveOn(fake, "u", "1.0.0", Json::array(), cdn);
  ASSERT_TRUE(InstallSkill("u"));
  EXPECT_EQ(loadInstalled()->skills[0].source.registry, "first");
  ASSERT_TRUE(AddSource("later", later.url(), ""));
  serveOn(later, "u", "9.0.0", Json::array());
  auto u = UpdateSkill("u");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_FALSE(u->Updated);
  EXPECT_EQ(loadInstalled()->skills[0].version, "1.0.0");
  for (const auto& c : later.calls()) ADD_FAILURE() << "asked the later source: " << c.path;

  // Once its source is gone the update says so and installs nothing.
  ASSERT_TRUE(RemoveSource("first"));
  auto gone = UpdateSkill("u");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("no longer a registry source"), std::string::npos) << gone.error().message;
  for (const auto& c : later.calls()) ADD_FAILURE() << "asked the later source: " << c.path;
}

// A package of folders only, deep or wide, stops at the limits with nothing left behind; a
// download without end stops at the package limit; a download that is no package is not kept.
TEST_F(InstallTest, PackagesAndDownloadsStayInBounds) {
  std::vector<CraftedEntry> deep{{"deep/bin/run", "#!/bin/sh\n"}};
  for (int i = 0; i < 100; ++i) {
    std::string path = "deep";
    for (int d = 0; d < 1000; ++d) path += "/" + std::to_string(i % 10);
    deep.push_back({path + "/", ""});
  }
  std::vector<CraftedEntry> wide{{"wide/bin/run", "#!/bin/sh\n"}};
  for (int i = 0; i < 10001; ++i) wide.push_back({"wide/d" + std::to_string(i) + "/", ""});
  struct Row {
    const char* name;
    std::vector<CraftedEntry> entries;
  };
  for (const Row& row : {Row{"deep", deep}, Row{"wide", wide}}) {
    const std::string zip = craftedZip(row.entries);
    Json m = {{"name", row.name}, {"version", "1.0.0"}, {"title", "T"}, {"entry", "bin/run"}};
    m["publish"] = {{"download_url", fake.url(std::string("/") + row.name + ".zip")}, {"sha256", sha256Hex(zip)}, {"size", zip.size()}};
    fake.reply(std::string("/") + row.name + ".zip", 200, zip);
    fake.reply(std::string("/v1/skills/") + row.name, 200, envelope(Json{{"manifest", m}, {"files", Json::object()}}));
    auto r = InstallSkill(row.name);
    ASSERT_FALSE(r) << row.name;
    EXPECT_TRUE(r.error().message.starts_with("extract: package too large")) << r.error().message;
  }
  size_t folders = 0;
  for (auto it = fs::recursive_directory_iterator(skillsRoot()); it != fs::recursive_directory_iterator(); ++it) {
    folders += it->is_directory() ? 1 : 0;
  }
  EXPECT_LE(folders, 3u);  // the cache and "private"

  // An answer that goes on and on.
  setMaxPackageBytesForTesting(1u << 20);
  test::TestServer endless([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/zip");
    w.writeHeader(200);
    const std::string chunk(64u << 10, 'z');
    for (int i = 0; i < 4096; ++i) {  // 256 MiB at most, should nobody hang up
      if (w.write(chunk) != chunk.size()) return;
      w.flush();
    }
  });
  Json m = {{"name", "endless"}, {"version", "1.0.0"}, {"title", "T"}, {"entry", "bin/run"}};
  m["publish"] = {{"download_url", endless.url("/endless.zip")}, {"sha256", std::string(64, 'a')}, {"size", 1}};
  fake.reply("/v1/skills/endless", 200, envelope(Json{{"manifest", m}, {"files", Json::object()}}));
  auto big = InstallSkill("endless");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("package larger than 1048576 bytes"), std::string::npos) << big.error().message;

  // A download that unpacks as nothing.
  Json bad = {{"name", "notzip"}, {"version", "1.0.0"}, {"title", "T"}, {"entry", "bin/run"}};
  bad["publish"] = {{"download_url", fake.url("/notzip.zip")}, {"sha256", sha256Hex("hello")}, {"size", 5}};
  fake.reply("/notzip.zip", 200, "hello");
  fake.reply("/v1/skills/notzip", 200, envelope(Json{{"manifest", bad}, {"files", Json::object()}}));
  auto nz = InstallSkill("notzip");
  ASSERT_FALSE(nz);
  EXPECT_TRUE(nz.error().message.starts_with("extract: open zip")) << nz.error().message;

  uint64_t cached = 0;
  for (const auto& e : fs::directory_iterator(cacheDir())) {
    if (e.path().extension() == ".lock") continue;
    ADD_FAILURE() << "left in the cache: " << e.path();
    cached += e.file_size();
  }
  EXPECT_EQ(cached, 0u);
}

// Fifty languages asked of the market keep at most the cache's bound of catalogues.
TEST_F(InstallTest, MarketCacheStaysBoundedWhateverLanguagesArrive) {
  invalidateMarketCache();
  Json list = Json::array();
  for (int i = 0; i < 20; ++i) list.push_back(Json{{"name", "s" + std::to_string(i)}, {"version", "1.0.0"}});
  fake.reply("/v1/skills", 200, envelope(Json{{"skills", list}}));
  for (int i = 0; i < 50; ++i) {
    auto c = fetchRegistrySkills("lang-" + std::to_string(i));
    ASSERT_EQ(c.registryError, "");
    ASSERT_EQ(c.skills.size(), 20u);
  }
  MarketCacheSize size = marketCacheSize();
  EXPECT_EQ(size.languages, kMaxCachedLanguages);
  EXPECT_EQ(size.entries, 20 * kMaxCachedLanguages);
  EXPECT_EQ(size.fetchSlots, 0u);
  // The latest languages are the ones kept.
  const size_t calls = fake.calls().size();
  EXPECT_EQ(fetchRegistrySkills("lang-49").skills.size(), 20u);
  EXPECT_EQ(fake.calls().size(), calls);
  invalidateMarketCache();
}

// What a registry sends reaches the terminal without control characters: the details of a
// skill, the rows of a listing, an error. A name that reads as an option or holds control
// characters is refused outright.
TEST_F(InstallTest, CommandLinePrintsNoControlCharacters) {
  const std::string esc = "\x1b]52;c;ZWNobyBoaQ==\x07\x1b[2K\r";
  Json m = {{"name", "esc"},
            {"version", "1.0.0"},
            {"title", "T" + esc},
            {"description", "line\nName:        forged"},
            {"author", "\xc2\x9b" "31m"},
            {"entry", "bin/run"}};
  fake.reply("/v1/skills/esc", 200, envelope(Json{{"manifest", m}, {"files", Json::object()}}));
  Json rows = Json::array({Json{{"name", "ok\nfake    9.9.9"}, {"version", "1.0.0"}, {"description", esc}}});
  fake.reply("/v1/skills", 200, envelope(Json{{"skills", rows}, {"total", 1}}));
  fake.reply("/v1/skills/bad", 200, toJSON(Json{{"ok", false}, {"error", {{"code", "X"}, {"message", "no\x1b[2J"}}}}));
  struct Row {
    std::vector<std::string> words;
    int lines;  // lines printed
  };
  const Row cmds[] = {{{"info", "esc"}, 8}, {{"list"}, 5}, {{"info", "bad"}, 1}};
  for (const Row& row : cmds) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    skillcmd::Run(row.words);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    for (char c : out) {
      unsigned char u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u == '\n' || u >= 0x20) << row.words[0] << ": control byte " << int(u) << " in\n" << out;
    }
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), row.lines) << out;
    if (row.words[0] == "info" && row.words[1] == "esc") {
      EXPECT_NE(out.find("Title:       T\\x1b]52;c;ZWNobyBoaQ==\\x07\\x1b[2K\\x0d\n"), std::string::npos) << out;
    }
  }

  serve("-rf", "1.0.0", Json::array());
  auto rf = InstallSkill("-rf");
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.error().message, "unsafe manifest: name \"-rf\"");
  for (const std::string name : {"new\nline", "bell\x07", "c1\xc2\x9b"}) {
    Manifest bad;
    bad.name = name;
    bad.version = "1.0.0";
    auto st = checkManifestSafe(bad, "");
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().message.starts_with("unsafe manifest: name \"")) << st.error().message;
  }
  serve("opt", "1.0.0", {"-x"});
  auto alias = InstallSkill("opt");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message, "unsafe manifest: bin_aliases \"-x\"");
  EXPECT_FALSE(fileExists(installedJSONPath()));
}

}  // namespace install_bounds_test
}  // namespace zanu::skillcmd
