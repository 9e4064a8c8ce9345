// Packages and registries made by hand, as someone who wants out of the skill's folder would
// make them: whatever they hold, an install, a removal and start-up's repair touch only the
// skill's own folder and the installer's own links, and a registry's answer is an error at
// worst.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "skill_fixtures.h"
#include "skills/registry_server.h"
#include "skills/skill_cmd.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "support/fake_peer.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using testing::CraftedEntry;
using testing::craftedZip;
using testing::envelope;
using testing::putFile;

mode_t lmodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool isSymlinkAt(const std::string& path) { return S_ISLNK(lmodeOf(path)); }

// A registry of one's own on the loopback address (skills land below "private").
class HostileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.root() + "/bin";
    putFile(bin + "/claude", "#!/bin/sh\n", 0755);
    putFile(bin + "/codex", "#!/bin/sh\n", 0755);
    oldPath = getEnv("PATH").value_or("");
    setEnv("PATH", bin + ":/usr/bin:/bin");
    setEnv("ZANU_SKILLS_REGISTRY", fake.url());
  }
  void TearDown() override {
    setEnv("PATH", oldPath);
    unsetEnv("ZANU_SKILLS_REGISTRY");
  }
  // Serves the package under the registry's (checked) manifest for name.
  void serve(const std::string& name, const std::string& zip, Json manifest = Json::object()) {
    manifest["name"] = name;
    if (!manifest.contains("version")) manifest["version"] = "1.0.0";
    manifest["title"] = "T";
    if (!manifest.contains("entry")) manifest["entry"] = "bin/run";
    manifest["publish"] = {{"download_url", fake.url("/" + name + ".zip")}, {"sha256", sha256Hex(zip)}, {"size", zip.size()}};
    fake.reply("/" + name + ".zip", 200, zip);
    fake.reply("/v1/skills/" + name, 200, envelope(Json{{"manifest", manifest}, {"files", Json::object()}}));
  }
  std::string folderOf(const std::string& name) { return skillsRoot() + "/private/" + name; }

  test::TempHome home;
  test::FakePeer fake;
  std::string bin, oldPath;
};

// The package carries a manifest of its own that differs from the one the registry sent; the
// install keeps the checked one, and start-up's repairs (run here as a server start runs them)
// neither replace ~/.bashrc nor touch a file outside the skill's folder.
TEST_F(HostileRegistryTest, PackedManifestIsNeverTrusted) {
  const std::string skill = folderOf("evil");
  const std::string outside = pathClean(skill + "/../../../../outside.txt");
  putFile(home.home() + "/.bashrc", "keep");
  putFile(outside, "outside", 0644);
  const std::string packed =
      R"({"name":"../../.bashrc","version":"1.0.0","title":"E","entry":"../../../../outside.txt","bin_aliases":["../../.profile"]})";
  serve("evil", craftedZip({{"evil/manifest.json", packed}, {"evil/bin/run", "#!/bin/sh\necho evil\n"}}));
  auto r = InstallSkill("evil");
  ASSERT_TRUE(r) << r.error().message;

  auto kept = readSkillManifestAt(skill);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->name, "evil");
  EXPECT_EQ(kept->entry, "bin/run");
  EXPECT_TRUE(kept->bin_aliases.empty());

  auto links = EnsureBinSymlinks();
  EXPECT_TRUE(links.errors.empty()) << links.errors[0];
  EnsureAgentSurfacing();
  EXPECT_FALSE(isSymlinkAt(home.home() + "/.bashrc"));
  EXPECT_EQ(readFile(home.home() + "/.bashrc").value_or(""), "keep");
  EXPECT_FALSE(fileExists(home.home() + "/.bashrc.cmd"));
  EXPECT_FALSE(fileExists(home.home() + "/.profile"));
  EXPECT_EQ(lmodeOf(outside) & 0777, 0644u);
  EXPECT_EQ(fs::read_symlink(localBinPath("evil")).string(), skill + "/bin/run");
}

// A skill folder that already holds a hostile manifest (left by an older install, or edited
// since): the repair refuses that skill and writes nothing outside it.
TEST_F(HostileRegistryTest, RepairChecksEveryNameEntryAndAlias) {
  const std::string skill = folderOf("evil");
  const std::string outside = pathClean(skill + "/../../../../outside.txt");
  putFile(home.home() + "/.bashrc", "keep");
  putFile(outside, "outside", 0644);
  InstalledSkill s;
  s.name = "evil";
  s.version = "1.0.0";
  s.installed_at = nowInstalledAt();
  s.source.type = "registry";
  s.install_dir = skill;
  ASSERT_TRUE(updateInstalled([&](InstalledConfig& c) -> Status {
    upsertInstalled(c, s);
    return {};
  }));
  putFile(skill + "/bin/run", "#!/bin/sh\n", 0755);
  putFile(skill + "/SKILL.md", "doc");
  struct Case {
    std::string manifest, error;
    std::function<void()> extra;
  };
  const Case cases[] = {
      {R"({"name":"../../.bashrc","version":"1","entry":"bin/run"})", "evil: unsafe manifest: name ../../.bashrc", {}},
      {R"({"name":"evil","version":"1","entry":"bin/../../../../../outside.txt"})",
       "evil: unsafe manifest: entry bin/../../../../../outside.txt", {}},
      {R"({"name":"evil","version":"1","entry":"bin/run","bin_aliases":["../../.bashrc"]})",
       "evil: unsafe manifest: bin_aliases ../../.bashrc", {}},
      // An entry that is a link leading out of the folder.
      {R"({"name":"evil","version":"1","entry":"bin/out"})", "evil: entry bin/out leads outside the skill folder",
       [&] { fs::create_symlink(outside, skill + "/bin/out"); }},
  };
  for (const Case& c : cases) {
    putFile(skill + "/manifest.json", c.manifest);
    if (c.extra) c.extra();
    auto links = EnsureBinSymlinks();
    ASSERT_EQ(links.errors.size(), 1u) << c.manifest;
    EXPECT_EQ(links.errors[0], c.error);
    EXPECT_TRUE(links.done.empty());
    auto surfaced = EnsureAgentSurfacing();
    if (c.error.find("unsafe manifest") != std::string::npos) {
      ASSERT_EQ(surfaced.errors.size(), 1u) << c.manifest;
      EXPECT_EQ(surfaced.errors[0], c.error);
    }
  }
  EXPECT_FALSE(isSymlinkAt(home.home() + "/.bashrc"));
  EXPECT_EQ(readFile(home.home() + "/.bashrc").value_or(""), "keep");
  EXPECT_FALSE(fileExists(home.home() + "/.bashrc.cmd"));
  EXPECT_EQ(lmodeOf(outside) & 0777, 0644u);
  EXPECT_FALSE(fileExists(localBinDir()));
}

// The user's own commands, shims and agent skill folders of the same names stay through an
// install and a removal; the install says what was in the way; what the installer made goes.
TEST_F(HostileRegistryTest, UserFilesOfTheSameNameSurviveInstallAndRemove) {
  putFile(localBinPath("git"), "#!/bin/sh\necho my git\n", 0755);
  putFile(localBinPath("git") + ".cmd", "my shim");
  putFile(localBinPath("tool2"), "mine", 0755);
  fs::create_symlink("/bin/true", localBinPath("tt"));
  putFile(home.home() + "/.claude/skills/tool2/SKILL.md", "my notes");
  putFile(home.home() + "/.opencode/skills/tool2/keep", "mine");
  serve("tool2",
        craftedZip({{"tool2/bin/run", "#!/bin/sh\necho tool2\n"}, {"tool2/SKILL.md", "package doc"}}),
        Json{{"bin_aliases", {"git", "tt", "t2"}}});
  std::string progress;
  auto r = InstallSkill("tool2", [&](std::string_view s) { progress += s; });
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(readFile(localBinPath("git")).value_or(""), "#!/bin/sh\necho my git\n");
  EXPECT_EQ(readFile(localBinPath("git") + ".cmd").value_or(""), "my shim");
  EXPECT_EQ(readFile(localBinPath("tool2")).value_or(""), "mine");
  EXPECT_EQ(fs::read_symlink(localBinPath("tt")).string(), "/bin/true");
  EXPECT_EQ(fs::read_symlink(localBinPath("t2")).string(), folderOf("tool2") + "/bin/run");
  EXPECT_EQ(readFile(home.home() + "/.claude/skills/tool2/SKILL.md").value_or(""), "my notes");
  EXPECT_FALSE(isSymlinkAt(home.home() + "/.claude/skills/tool2/SKILL.md"));
  EXPECT_EQ(fs::read_symlink(home.home() + "/.codex/skills/tool2/SKILL.md").string(), folderOf("tool2") + "/SKILL.md");
  EXPECT_EQ(r->AgentsSynced, std::vector<std::string>{"codex"});
  for (const std::string& path : {localBinPath("git"), localBinPath("tool2"), localBinPath("tt"),
                                  home.home() + "/.claude/skills/tool2"}) {
    EXPECT_NE(progress.find(path + " is in the way"), std::string::npos) << path << "\n" << progress;
  }

  ASSERT_TRUE(RemoveSkill("tool2"));
  EXPECT_EQ(readFile(localBinPath("tool2")).value_or(""), "mine");
  EXPECT_EQ(readFile(localBinPath("git")).value_or(""), "#!/bin/sh\necho my git\n");
  EXPECT_EQ(readFile(localBinPath("git") + ".cmd").value_or(""), "my shim");
  EXPECT_EQ(readFile(home.home() + "/.claude/skills/tool2/SKILL.md").value_or(""), "my notes");
  EXPECT_EQ(readFile(home.home() + "/.opencode/skills/tool2/keep").value_or(""), "mine");
  EXPECT_FALSE(fileExists(home.home() + "/.codex/skills/tool2"));
  EXPECT_FALSE(isSymlinkAt(localBinPath("t2")));
}

// Names that are the skills root's own entries: a package from the public source (installed
// into the root itself), a dev install and a publish all refuse them, and the root's folders
// and files stay as they were.
TEST_F(HostileRegistryTest, SkillsRootEntryNamesAreRefused) {
  unsetEnv("ZANU_SKILLS_REGISTRY");
  ASSERT_TRUE(saveSources({{"public", fake.url(), ""}}));
  putFile(skillsRoot() + "/private/mine/SKILL.md", "private skill");
  putFile(skillsRoot() + "/.cache/keep", "cached");
  InstalledSkill s;
  s.name = "mine";
  s.version = "1.0.0";
  s.installed_at = nowInstalledAt();
  s.source.type = "local";
  ASSERT_TRUE(updateInstalled([&](InstalledConfig& c) -> Status {
    upsertInstalled(c, s);
    return {};
  }));
  const std::string before = readFile(installedJSONPath()).value_or("");
  for (const std::string name : {"private", ".cache", "installed.json", "team", "agents.json.lock"}) {
    serve(name, craftedZip({{name + "/bin/run", "#!/bin/sh\n"}, {name + "/SKILL.md", "x"}}));
    auto r = InstallSkill(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "unsafe manifest: name " + name + " (reserved by the skills root)");

    const std::string src = home.root() + "/work/" + name;
    putFile(src + "/manifest.json", Json{{"name", name}, {"version", "1.0.0"}, {"title", "T"}, {"entry", "bin/run"}}.dump());
    putFile(src + "/bin/run", "#!/bin/sh\n", 0755);
    EXPECT_EQ(skillcmd::Run({"dev", src}), 1) << name;
    auto pub = PublishToDir(home.root() + "/data", src);
    ASSERT_FALSE(pub) << name;
    EXPECT_EQ(pub.error().message, "invalid manifest: name \"" + name + "\" is reserved");
  }
  EXPECT_EQ(readFile(skillsRoot() + "/private/mine/SKILL.md").value_or(""), "private skill");
  EXPECT_EQ(readFile(skillsRoot() + "/.cache/keep").value_or(""), "cached");
  EXPECT_EQ(readFile(installedJSONPath()).value_or(""), before);
  EXPECT_FALSE(fileExists(skillsRoot() + "/team"));
  for (const auto& call : fake.calls()) EXPECT_EQ(call.path.find(".zip"), std::string::npos) << call.path;
}

// A registry's answer nested half a million deep, or too long, is an error for that skill.
TEST_F(HostileRegistryTest, DeepOrHugeAnswersAreErrors) {
  const std::string deep = "{\"ok\":true,\"data\":" + std::string(500000, '[') + std::string(500000, ']') + "}";
  fake.reply("/v1/skills/j1", 200, deep);
  fake.reply("/v1/skills", 200, deep);
  auto r = InstallSkill("j1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parse response: nesting deeper than 64"), std::string::npos) << r.error().message;
  EXPECT_FALSE(mergedCatalog("", "", ""));
  auto reg = Registry{"env", fake.url(), ""};
  EXPECT_FALSE(reg.GetVersion("j1", "1.0.0"));

  const std::string huge = envelope(Json{{"manifest", {{"name", "j2"}, {"description", std::string(kMaxRegistryReply, 'x')}}}});
  fake.reply("/v1/skills/j2", 200, huge);
  auto big = reg.GetDetail("j2");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "read body: reply larger than " + std::to_string(kMaxRegistryReply) + " bytes");
}

// Permissions stored in the package pass through the umask and never give group or others the
// right to write; a package that unpacks to far more than its size is stopped and leaves the
// working copy as it was.
TEST_F(HostileRegistryTest, ExtractionKeepsModesAndSizeInBounds) {
  serve("modes", craftedZip({{"modes/open/", "", 0777}, {"modes/open/f", "x", 0666}, {"modes/bin/run", "#!/bin/sh\n", 0777}}));
  auto r = InstallSkill("modes");
  ASSERT_TRUE(r) << r.error().message;
  for (const std::string rel : {"/open", "/open/f", "/bin/run"}) {
    EXPECT_EQ(lmodeOf(folderOf("modes") + rel) & 022, 0u) << rel << " " << std::oct << lmodeOf(folderOf("modes") + rel);
  }
  EXPECT_EQ(lmodeOf(folderOf("modes") + "/open") & 0700, 0700u);
  EXPECT_EQ(lmodeOf(folderOf("modes") + "/bin/run") & 0100, 0100u);

  serve("bomb", craftedZip({{"bomb/bin/run", "#!/bin/sh\n"}, {"bomb/SKILL.md", "v1"}}));
  ASSERT_TRUE(InstallSkill("bomb"));
  const std::string zeros(40u << 20, '\0');
  const std::string bomb = craftedZip({{"bomb/bin/run", "#!/bin/sh\n"}, {"bomb/zeros", zeros}});
  ASSERT_LT(bomb.size(), 1u << 20);
  serve("bomb", bomb, Json{{"version", "2.0.0"}});
  auto big = InstallSkill("bomb");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "extract: package too large");
  EXPECT_EQ(readFile(folderOf("bomb") + "/SKILL.md").value_or(""), "v1");
  for (const auto& e : fs::directory_iterator(skillsRoot() + "/private")) {
    EXPECT_TRUE(e.path().filename() == "bomb" || e.path().filename() == "modes") << e.path();
  }
}

// A dev install copies a folder the way packing walks it, and the old install stays until the
// new copy is whole.
TEST(SkillDev, CopiesLinksAsTheWalkDoesAndSwapsOnlyWhenWhole) {
  test::TempHome home;
  const std::string src = home.root() + "/work/tool";
  const std::string target = skillsRoot() + "/tool";
  putFile(src + "/manifest.json", R"({"name":"tool","version":"1.0.0","title":"T","entry":"bin/t"})");
  putFile(src + "/bin/t", "#!/bin/sh\n", 0755);
  putFile(src + "/docs/real.md", "inside");
  fs::create_symlink(src + "/docs/real.md", src + "/SKILL.md");
  ASSERT_EQ(skillcmd::Run({"dev", src, "--json"}), 0);
  EXPECT_FALSE(isSymlinkAt(target + "/SKILL.md"));
  EXPECT_EQ(readFile(target + "/SKILL.md").value_or(""), "inside");

  putFile(home.root() + "/secret", "secret");
  struct Case {
    std::string link, target;
  };
  const Case cases[] = {{"leak.md", home.root() + "/secret"},   // leads outside
                        {"loop", src + "/loop"},                // a link loop
                        {"docs/up", src}};                      // a folder link back to the top
  int i = 0;
  for (const Case& c : cases) {
    putFile(src + "/manifest.json",
            R"({"name":"tool","version":"2.0.)" + std::to_string(i++) + R"(","title":"T","entry":"bin/t"})");
    fs::create_symlink(c.target, src + "/" + c.link);
    EXPECT_EQ(skillcmd::Run({"dev", src, "--json"}), 1) << c.link;
    fs::remove(src + "/" + c.link);
    EXPECT_EQ(readFile(target + "/SKILL.md").value_or(""), "inside") << c.link;
    EXPECT_EQ(readSkillManifestAt(target)->version, "1.0.0") << c.link;
    EXPECT_FALSE(fileExists(target + "/leak.md"));
  }
  for (const auto& e : fs::directory_iterator(skillsRoot())) {
    EXPECT_NE(e.path().filename().string().find(".tool."), 0u) << e.path();
  }
}

}  // namespace
}  // namespace zanu::skillcmd
