#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/files.h"
#include "skills/skill_state.h"
#include "support/file_mode.h"
#include "skill_fixtures.h"
#include "support/temp_home.h"

namespace zanu::skillcmd {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

using testing::putFile;

TEST(SkillState, MissingInstalledReadsEmptyAndCreatesNothing) {
  TempHome home;
  auto cfg = InstalledSkills();
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->schema_version, 1);
  EXPECT_TRUE(cfg->skills.empty());
  EXPECT_FALSE(fileExists(installedJSONPath()));
  EXPECT_EQ(skillsRoot(), home.home() + "/zanu-ai/skills");
}

TEST(SkillState, WriteSortsByNameAndKeepsGoldenBytes) {
  TempHome home;
  InstalledConfig cfg;
  InstalledSkill z;
  z.name = "zeta";
  z.version = "1.0.0";
  z.installed_at = "2026-01-02T03:04:05.5Z";
  z.source = {"registry", "http://h/x<y>&z", "", "", ""};
  InstalledSkill a;
  a.name = "alpha";
  a.version = "2.0.0";
  a.installed_at = "2026-01-02T03:04:05Z";
  a.source = {"local", "", "", "", "/src/alpha"};
  a.agents_synced = {"claude"};
  cfg.skills = {z, a};
  ASSERT_TRUE(writeInstalled(cfg));
  const std::string want =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"skills\": [\n"
      "    {\n"
      "      \"name\": \"alpha\",\n"
      "      \"version\": \"2.0.0\",\n"
      "      \"installed_at\": \"2026-01-02T03:04:05Z\",\n"
      "      \"source\": {\n"
      "        \"type\": \"local\",\n"
      "        \"path\": \"/src/alpha\"\n"
      "      },\n"
      "      \"agents_synced\": [\n"
      "        \"claude\"\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"zeta\",\n"
      "      \"version\": \"1.0.0\",\n"
      "      \"installed_at\": \"2026-01-02T03:04:05.5Z\",\n"
      "      \"source\": {\n"
      "        \"type\": \"registry\",\n"
      "        \"download_url\": \"http://h/x\\u003cy\\u003e\\u0026z\"\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(readFile(installedJSONPath()).value_or(""), want);
  EXPECT_EQ(test::fileMode(installedJSONPath()), 0644u);
}

TEST(SkillState, ReadRulesTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t schema;
    const char* firstName;
  };
  const Case cases[] = {
      {R"({"SCHEMA_VERSION":7,"Skills":[{"NAME":"a","Version":"1","installed_at":"2026-01-02T03:04:05Z","extra":1}]})",
       true, 7, "a"},
      {R"({"skills":null})", true, 1, nullptr},
      {R"({"schema_version":0,"skills":[]})", true, 1, nullptr},
      {R"({"skills":[{"name":5}]})", false, 0, nullptr},
      {R"({"skills":[{"name":"a","installed_at":"yesterday"}]})", false, 0, nullptr},
      {R"({"skills":[{"name":"a","agents_synced":"claude"}]})", false, 0, nullptr},
      {R"({"schema_version":"1"})", false, 0, nullptr},
      {R"({"skills":[)", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto cfg = parseInstalledConfig(c.text);
    EXPECT_EQ(bool(cfg), c.ok) << c.text;
    if (!cfg || !c.ok) continue;
    EXPECT_EQ(cfg->schema_version, c.schema) << c.text;
    if (c.firstName) {
      ASSERT_EQ(cfg->skills.size(), 1u);
      EXPECT_EQ(cfg->skills[0].name, c.firstName);
    } else {
      EXPECT_TRUE(cfg->skills.empty());
    }
  }
}

TEST(SkillState, ManifestRoundTripLeavesOutEmptyFields) {
  auto m = parseManifest(
      R"({"Name":"pdf","version":"1.0.0","entry":"bin/x","npm_dependencies":false,"files":{"skill_md":"docs/S.md"},"unknown":[1]})");
  ASSERT_TRUE(m) << m.error().message;
  std::string text = fileJSON(manifestToJSON(*m));
  EXPECT_EQ(text,
            "{\n  \"name\": \"pdf\",\n  \"version\": \"1.0.0\",\n  \"title\": \"\",\n  \"description\": \"\",\n"
            "  \"category\": \"\",\n  \"author\": \"\",\n  \"license\": \"\",\n  \"runtime\": {\n    \"node\": \"\"\n"
            "  },\n  \"entry\": \"bin/x\",\n  \"files\": {\n    \"skill_md\": \"docs/S.md\"\n  }\n}");
  EXPECT_FALSE(parseManifest(R"({"tags":"pdf"})"));
  EXPECT_FALSE(parseManifest(R"({"publish":{"size":"12"}})"));
}

TEST(SkillState, AgentsDefaultsWrittenOnceAndEmptyListKept) {
  TempHome home;
  auto first = loadAgentsConfig();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->agents.size(), 4u);
  EXPECT_EQ(first->agents[0].id, "claude");
  EXPECT_EQ(first->agents[3].detect->command, "kiro-cli");
  EXPECT_TRUE(fileExists(agentsJSONPath()));
  auto second = loadAgentsConfig();
  ASSERT_TRUE(second);
  EXPECT_EQ(fileJSON(agentsConfigToJSON(*second)), fileJSON(agentsConfigToJSON(*first)));

  putFile(agentsJSONPath(), R"({"schema_version":1,"agents":[]})");
  auto empty = loadAgentsConfig();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
}

TEST(SkillState, DetectLooksUpPathWithoutRunning) {
  TempHome home;
  std::string bin = home.root() + "/bin";
  putFile(bin + "/claude", "#!/bin/sh\ntouch " + home.root() + "/ran\n", 0755);
  std::string oldPath = getEnv("PATH").value_or("");
  setEnv("PATH", bin);
  Agent claude{"claude", "Claude", "~/.claude/skills", "SKILL.md", AgentDetect{"claude", "--version", ""}, ""};
  Agent codex{"codex", "Codex", "~/.codex/skills", "SKILL.md", AgentDetect{"codex", "--version", ""}, ""};
  Agent always{"x", "X", "~/.x", "SKILL.md", std::nullopt, ""};
  EXPECT_TRUE(detectAgent(claude));
  EXPECT_FALSE(detectAgent(codex));
  EXPECT_TRUE(detectAgent(always));
  setEnv("PATH", oldPath);
  EXPECT_FALSE(fileExists(home.root() + "/ran"));
}

TEST(SkillState, ExpandHomeOnlyTildeSlash) {
  TempHome home;
  EXPECT_EQ(expandHome("~/.claude/skills"), home.home() + "/.claude/skills");
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(expandHome("~bob/x"), "~bob/x");
  EXPECT_EQ(expandHome("/abs/x"), "/abs/x");
}

TEST(SkillState, SkillsRootOverrideMovesFilesButNotCommandFolder) {
  TempHome home;
  setEnv("ZANU_SKILLS_ROOT", home.root() + "/alt");
  EXPECT_EQ(installedJSONPath(), home.root() + "/alt/installed.json");
  EXPECT_EQ(cacheZipPath("a", "1.0.0"), home.root() + "/alt/.cache/a-1.0.0.zip");
  EXPECT_EQ(localBinPath("a"), home.home() + "/.local/bin/a");
  unsetEnv("ZANU_SKILLS_ROOT");
}

TEST(SkillState, PruneRemovesEmptiedTeamFoldersOnly) {
  TempHome home;
  std::string root = skillsRoot();
  ASSERT_TRUE(mkdirAll(root + "/team/acme"));
  ASSERT_TRUE(mkdirAll(root + "/team/other/keep"));
  pruneEmptyInstallParents(root + "/team/acme/pdf");
  EXPECT_FALSE(fileExists(root + "/team/acme"));
  EXPECT_TRUE(fileExists(root + "/team"));  // another source is still below it
  fs::remove_all(root + "/team/other");
  ASSERT_TRUE(mkdirAll(root + "/team/acme"));
  pruneEmptyInstallParents(root + "/team/acme/pdf");
  EXPECT_FALSE(fileExists(root + "/team"));
  EXPECT_TRUE(fileExists(root));
  pruneEmptyInstallParents(root + "/direct");
  EXPECT_TRUE(fileExists(root));
}

TEST(SkillState, TwoProcessesUpsertingNeverLoseEntries) {
  TempHome home;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (int i = 0; i < 50; ++i) {
        InstalledSkill s;
        s.name = "p" + std::to_string(k) + "-" + std::to_string(i);
        s.version = "1.0.0";
        s.installed_at = nowInstalledAt();
        s.source.type = "local";
        auto st = updateInstalled([&](InstalledConfig& cfg) -> Status {
          upsertInstalled(cfg, s);
          return {};
        });
        if (!st) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto cfg = loadInstalled();
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->skills.size(), 100u);
}

}  // namespace
}  // namespace zanu::skillcmd
