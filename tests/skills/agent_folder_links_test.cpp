// The agent programs write their own folders under the home (~/.claude, ~/.local/bin for their
// launchers): a link one of them put on the way, or a pipe where the installer reads or
// writes, never makes an install or a removal make, change or remove anything elsewhere, and
// never makes it wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "skill_fixtures.h"
#include "skills/skill_links.h"
#include "skills/skill_state.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using testing::putFile;

using test::treeSnapshot;

bool isLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isFifo(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(AgentFolderLinks, NothingOutsideChangesAndNothingWaits) {
  struct Case {
    const char* name;
    // Plants what an agent program left, given the home, the skill's folder and a folder outside.
    std::function<void(const std::string& home, const std::string& skill, const std::string& outside)> plant;
    bool agentLinked;          // the agent counts as linked
    const char* agentMessage;  // part of what the sync tells about the agent ("" for nothing)
    const char* binError;      // part of the command links' error ("" for none)
  };
  const Case cases[] = {
      {"~/.claude is a link",
       [](const std::string& home, const std::string& skill, const std::string& out) {
         ASSERT_TRUE(mkdirAll(out + "/skills/pdf"));
         fs::create_symlink(skill + "/SKILL.md", out + "/skills/pdf/SKILL.md");
         fs::create_symlink(out, home + "/.claude");
       },
       false, "a link on the path is not followed", ""},
      {"~/.claude/skills is a link",
       [](const std::string& home, const std::string& skill, const std::string& out) {
         ASSERT_TRUE(mkdirAll(out + "/pdf"));
         fs::create_symlink(skill + "/SKILL.md", out + "/pdf/SKILL.md");
         ASSERT_TRUE(mkdirAll(home + "/.claude"));
         fs::create_symlink(out, home + "/.claude/skills");
       },
       false, "a link on the path is not followed", ""},
      {"the skill's entry is a link to a folder with files",
       [](const std::string& home, const std::string& skill, const std::string& out) {
         fs::create_symlink(skill + "/SKILL.md", out + "/SKILL.md");
         putFile(out + "/notes.md", "mine");
         ASSERT_TRUE(mkdirAll(home + "/.claude/skills"));
         fs::create_symlink(out, home + "/.claude/skills/pdf");
       },
       false, "is in the way", ""},
      {"~/.local is a link",
       [](const std::string& home, const std::string& skill, const std::string& out) {
         ASSERT_TRUE(mkdirAll(out + "/bin"));
         fs::create_symlink(skill + "/bin/run", out + "/bin/pdf");
         fs::create_symlink(out, home + "/.local");
       },
       true, "", "a link on the path is not followed"},
      {"~/.local/bin is a link",
       [](const std::string& home, const std::string& skill, const std::string& out) {
         fs::create_symlink(skill + "/bin/run", out + "/pdf");
         ASSERT_TRUE(mkdirAll(home + "/.local"));
         fs::create_symlink(out, home + "/.local/bin");
       },
       true, "", "a link on the path is not followed"},
      {"a pipe as the shim",
       [](const std::string& home, const std::string&, const std::string&) {
         ASSERT_TRUE(mkdirAll(home + "/.local/bin"));
         ASSERT_EQ(::mkfifo((home + "/.local/bin/pdf.cmd").c_str(), 0644), 0);
       },
       true, "", "is in the way"},
      {"a pipe as the entry script read for the shim",
       [](const std::string&, const std::string& skill, const std::string&) {
         ::unlink((skill + "/bin/run").c_str());
         ASSERT_EQ(::mkfifo((skill + "/bin/run").c_str(), 0755), 0);
       },
       true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const std::string skill = skillsRoot() + "/pdf";
    putFile(skill + "/SKILL.md", "# pdf");
    putFile(skill + "/bin/run", "#!/bin/sh\necho pdf\n", 0755);
    putFile(skill + "/references/r.md", "ref");
    const std::string outside = home.root() + "/outside";
    putFile(outside + "/keep.txt", "kept");
    c.plant(home.home(), skill, outside);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = treeSnapshot(outside);

    auto m = parseManifest(R"({"name":"pdf","version":"1.0.0","entry":"bin/run"})");
    ASSERT_TRUE(m);
    AgentsConfig agents;
    Agent claude;
    claude.id = "claude";
    claude.skills_dir = "~/.claude/skills";
    agents.agents.push_back(claude);

    auto links = ensureBinSymlinksForSkill(skill, &*m);
    if (*c.binError) {
      EXPECT_NE(joined(links.errors).find(c.binError), std::string::npos) << joined(links.errors);
    } else {
      EXPECT_TRUE(links.errors.empty()) << joined(links.errors);
      EXPECT_EQ(fs::read_symlink(localBinPath("pdf")).string(), skill + "/bin/run");
    }
    std::vector<std::string> told;
    auto synced = syncToAgents("pdf", skill, *m, agents, &told);
    EXPECT_EQ(synced, c.agentLinked ? std::vector<std::string>{"claude"} : std::vector<std::string>{});
    if (*c.agentMessage) EXPECT_NE(joined(told).find(c.agentMessage), std::string::npos) << joined(told);
    EXPECT_EQ(treeSnapshot(outside), before) << "after install";

    removeBinLinksInto(skill);
    removeOwnBinLink("pdf", skill);
    removeFromAgents("pdf", agents);
    EXPECT_EQ(treeSnapshot(outside), before) << "after removal";
    if (c.agentLinked) EXPECT_FALSE(fileExists(home.home() + "/.claude/skills/pdf"));
    EXPECT_EQ(isFifo(localBinPath("pdf") + ".cmd"), std::string(c.name) == "a pipe as the shim");
  }
}

TEST(AgentFolderLinks, PlainInstallAndRemoveMakeAndTakeTheLinks) {
  test::TempHome home;
  const std::string skill = skillsRoot() + "/pdf";
  putFile(skill + "/SKILL.md", "# pdf");
  putFile(skill + "/docs/help.md", "help");
  putFile(skill + "/bin/run", "#!/usr/bin/env node\n", 0755);
  putFile(skill + "/references/r.md", "ref");
  auto m = parseManifest(
      R"({"name":"pdf","version":"1.0.0","entry":"bin/run","bin_aliases":["pd"],"files":{"skill_md":"SKILL.md","help_md":"docs/help.md"}})");
  ASSERT_TRUE(m);
  AgentsConfig agents;
  for (const char* id : {"claude", "codex"}) {
    Agent a;
    a.id = id;
    a.skills_dir = std::string("~/.") + id + "/skills";
    agents.agents.push_back(a);
  }
  // An older build of the folder, the installer's own, is replaced.
  const std::string claudeDir = home.home() + "/.claude/skills/pdf";
  ASSERT_TRUE(mkdirAll(claudeDir + "/old"));
  fs::create_symlink(skill + "/gone.md", claudeDir + "/old/gone.md");

  auto links = ensureBinSymlinksForSkill(skill, &*m);
  EXPECT_TRUE(links.errors.empty()) << joined(links.errors);
  EXPECT_EQ(links.done, (std::vector<std::string>{"pdf", "pd"}));
  for (const char* name : {"pdf", "pd"}) {
    EXPECT_EQ(fs::read_symlink(localBinPath(name)).string(), skill + "/bin/run");
    EXPECT_EQ(readFile(localBinPath(name) + ".cmd").value_or(""), "@ECHO off\r\nnode \"" + skill + "/bin/run\" %*\r\n");
  }
  std::vector<std::string> told;
  EXPECT_EQ(syncToAgents("pdf", skill, *m, agents, &told), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_TRUE(told.empty()) << joined(told);
  for (const char* id : {"claude", "codex"}) {
    const std::string dir = home.home() + "/." + id + "/skills/pdf";
    EXPECT_EQ(fs::read_symlink(dir + "/SKILL.md").string(), skill + "/SKILL.md");
    EXPECT_EQ(fs::read_symlink(dir + "/docs/help.md").string(), skill + "/docs/help.md");
    EXPECT_EQ(fs::read_symlink(dir + "/references").string(), skill + "/references");
  }
  EXPECT_FALSE(fileExists(claudeDir + "/old"));
  // Built again over its own links: the same.
  EXPECT_EQ(syncToAgents("pdf", skill, *m, agents), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(fs::read_symlink(claudeDir + "/docs/help.md").string(), skill + "/docs/help.md");

  removeBinLinksInto(skill);
  removeFromAgents("pdf", agents);
  for (const char* name : {"pdf", "pd"}) {
    EXPECT_FALSE(isLink(localBinPath(name)));
    EXPECT_FALSE(fileExists(localBinPath(name) + ".cmd"));
  }
  EXPECT_FALSE(fileExists(claudeDir));
  EXPECT_FALSE(fileExists(home.home() + "/.codex/skills/pdf"));
  EXPECT_TRUE(isDirectory(home.home() + "/.claude/skills"));
  // The skill's own files stay where they are.
  EXPECT_EQ(readFile(skill + "/references/r.md").value_or(""), "ref");
}

}  // namespace
}  // namespace zanu::skillcmd
