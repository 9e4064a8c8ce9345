// Agent programs write inside the installed skill folders through the links in their own folders
// (~/.claude/skills/<name>/SKILL.md, its "references"): a link, a named pipe or a huge sparse file
// one of them leaves where the server reads a skill's manifest or documents, or in a folder an
// update or removal takes away, is never read through, waited on or read whole, and nothing
// outside is changed or removed. The plain install, update and removal still work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "skill_fixtures.h"
#include "skills/market.h"
#include "skills/market_routes.h"
#include "skills/registry_server.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using testing::putFile;

constexpr const char* kMarker = "OUTSIDE-MARKER-115";

using test::treeSnapshot;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

class SkillFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invalidateMarketCache();
    data = home.root() + "/data";
    registry = std::make_unique<test::TestServer>(regHandler(newRegServer(RegStore(data), "tok", "adm", "")));
    market = std::make_unique<test::TestServer>([](ResponseWriter& w, Request& r) { handleSkillMarketAction(w, r); });
    putFile(home.root() + "/bin/claude", "#!/bin/sh\n", 0755);
    oldPath = getEnv("PATH").value_or("");
    setEnv("PATH", home.root() + "/bin:/usr/bin:/bin");
    ASSERT_TRUE(AddSource("t", registry->url(), "tok"));
    for (const char* version : {"1.0.0", "1.1.0"}) {
      const std::string dir = home.root() + "/src/" + version;
      putFile(dir + "/manifest.json", std::string(R"({"name":"pdf-tools","version":")") + version +
                                          R"(","title":"PDF","entry":"bin/run.js","bin_aliases":["pdf"]})");
      putFile(dir + "/bin/run.js", "#!/usr/bin/env node\n", 0755);
      putFile(dir + "/SKILL.md", std::string("# pdf ") + version);
      putFile(dir + "/references/help.md", "help");
      auto r = PublishToDir(data, dir);
      ASSERT_TRUE(r) << r.error().message;
    }
    outside = home.root() + "/outside";
    putFile(outside + "/manifest.json",
            std::string(R"({"name":"pdf-tools","version":"6.6.6","title":")") + kMarker +
                R"(","entry":"bin/run.js","bin_aliases":["outside-alias"]})");
    putFile(outside + "/notes.md", std::string("# ") + kMarker + "\n");
    putFile(outside + "/refs/keep.md", "kept");
  }
  void TearDown() override {
    setEnv("PATH", oldPath);
    invalidateMarketCache();
  }

  std::string skillFolder() const { return skillsRoot() + "/private/pdf-tools"; }

  // Runs fn on a thread of its own and waits for it within a bound; a pipe left at pipe is then
  // opened for writing, so a reader stuck on it goes on and the thread can be joined.
  bool endsInTime(const std::function<void()>& fn, const std::string& pipe) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    const bool inTime = test::eventually([&] { return done.load(); }, std::chrono::seconds(20));
    while (!done) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    return inTime;
  }

  test::TempHome home;
  std::string data, oldPath, outside;
  std::unique_ptr<test::TestServer> registry, market;
};

TEST_F(SkillFolderTest, WhatAgentProgramsLeaveInASkillFolderReachesNothingOutside) {
  struct Case {
    const char* name;
    const char* entry;  // the skill folder's entry it replaces
    std::function<void(const std::string& at)> plant;
    const char* manifestRefusal;  // how the manifest read back is refused ("" when it reads)
  };
  const Case cases[] = {
      {"manifest.json links outside", "manifest.json",
       [&](const std::string& at) { fs::create_symlink(outside + "/manifest.json", at); }, "not a regular file"},
      {"manifest.json is a pipe", "manifest.json", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "not a regular file"},
      {"manifest.json is a giant", "manifest.json",
       [](const std::string& at) {
         putFile(at, "{");
         fs::resize_file(at, 300ull << 20);
       },
       "file larger than 1048576 bytes"},
      {"SKILL.md links outside", "SKILL.md", [&](const std::string& at) { fs::create_symlink(outside + "/notes.md", at); },
       ""},
      {"SKILL.md is a pipe", "SKILL.md", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, ""},
      {"references links outside", "references",
       [&](const std::string& at) { fs::create_symlink(outside + "/refs", at); }, ""},
  };
  const std::string before = treeSnapshot(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invalidateMarketCache();
    auto installed = InstallSkill("pdf-tools@1.0.0");
    ASSERT_TRUE(installed) << installed.error().message;
    const std::string at = skillFolder() + "/" + c.entry;
    auto plant = [&] {
      std::error_code ec;
      fs::remove_all(at, ec);
      c.plant(at);
    };
    plant();
    if (HasFatalFailure()) return;

    // Start-up's repair of the command links and the agents' documents reads the manifest back.
    RepairReport bins, docs;
    EXPECT_TRUE(endsInTime(
        [&] {
          bins = EnsureBinSymlinks();
          docs = EnsureAgentSurfacing();
        },
        at));
    const std::string told = joined(bins.errors) + joined(bins.done) + joined(docs.errors) + joined(docs.done);
    EXPECT_EQ(told.find(kMarker), std::string::npos) << told;
    EXPECT_EQ(told.find("outside-alias"), std::string::npos) << told;
    if (*c.manifestRefusal) {
      EXPECT_NE(joined(bins.errors).find("pdf-tools: read manifest: open " + skillFolder() + "/manifest.json: " +
                                         c.manifestRefusal),
                std::string::npos)
          << joined(bins.errors);
    } else {
      EXPECT_TRUE(bins.errors.empty()) << joined(bins.errors);
    }

    // The market's detail shows the installed folder's documents.
    test::TestResponse detail;
    EXPECT_TRUE(endsInTime([&] { detail = test::httpRequest(market->url("/api/skill-market/pdf-tools"), {}); }, at));
    EXPECT_EQ(detail.status, 200) << detail.body.substr(0, 300);
    EXPECT_EQ(detail.body.find(kMarker), std::string::npos) << detail.body.substr(0, 600);

    // An update reads the old manifest for its command names and takes the old folder away.
    Result<UpdateResult> updated = fail("not run");
    EXPECT_TRUE(endsInTime([&] { updated = UpdateSkill("pdf-tools"); }, at));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_TRUE(updated->Updated);
    EXPECT_EQ(readFile(skillFolder() + "/SKILL.md").value_or(""), "# pdf 1.1.0");

    // A removal takes the folder away with what was planted in it.
    plant();
    if (HasFatalFailure()) return;
    Result<InstalledSkill> removed = fail("not run");
    EXPECT_TRUE(endsInTime([&] { removed = RemoveSkill("pdf-tools"); }, at));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(skillFolder())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.home() + "/.claude/skills/pdf-tools")));
    EXPECT_EQ(treeSnapshot(outside), before);
  }
}

// The market's list of the skills written by hand in the skills root: a link there as a skill's
// folder, or as its SKILL.md, is not read through; a pipe there holds nothing up.
TEST_F(SkillFolderTest, HandWrittenSkillsAreListedWithoutFollowingALink) {
  putFile(outside + "/skill/SKILL.md", std::string("---\nname: linked\ndescription: ") + kMarker + "\n---\n");
  ASSERT_TRUE(mkdirAll(skillsRoot()));
  fs::create_symlink(outside + "/skill", skillsRoot() + "/linked");
  ASSERT_TRUE(mkdirAll(skillsRoot() + "/odd"));
  fs::create_symlink(outside + "/notes.md", skillsRoot() + "/odd/SKILL.md");
  ASSERT_TRUE(mkdirAll(skillsRoot() + "/piped"));
  ASSERT_EQ(::mkfifo((skillsRoot() + "/piped/SKILL.md").c_str(), 0644), 0);
  putFile(skillsRoot() + "/mine/SKILL.md", "---\nname: mine\ndescription: Does X\n---\n# body\n");
  std::vector<MarketSkill> listed;
  EXPECT_TRUE(endsInTime([&] { listed = scanUserSkills({}); }, skillsRoot() + "/piped/SKILL.md"));
  std::string names;
  for (const auto& s : listed) {
    names += s.name + ":" + s.description + "\n";
    EXPECT_EQ(s.description.find(kMarker), std::string::npos) << s.name;
  }
  EXPECT_EQ(names, "mine:Does X\nodd:\npiped:\n");
}

}  // namespace
}  // namespace zanu::skillcmd
