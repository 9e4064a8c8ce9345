#include <gtest/gtest.h>

#include <cstdlib>

#include "app/entry.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {
namespace {

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    FlagAction action;
    std::string port;
    bool local, helper, audit;
  };
  const std::vector<Case> cases = {
      {{}, FlagAction::Serve, "", false, false, false},
      {{"--version"}, FlagAction::Version, "", false, false, false},
      {{"-v", "--help"}, FlagAction::Version, "", false, false, false},
      {{"--port", "1", "--help"}, FlagAction::Help, "1", false, false, false},
      // "--help" after "--port" is the port itself.
      {{"--port", "--help"}, FlagAction::Serve, "--help", false, false, false},
      {{"--port"}, FlagAction::Serve, "", false, false, false},
      {{"--port="}, FlagAction::Serve, "", false, false, false},
      {{"--port=9", "--port", "10"}, FlagAction::Serve, "10", false, false, false},
      {{"--LOCAL", "--local"}, FlagAction::Serve, "", true, false, false},
      {{"--helper=2", "--agents"}, FlagAction::Serve, "", false, false, false},
      {{"--helper=1", "--audit"}, FlagAction::Serve, "", false, true, true},
      {{"serve", "--helper"}, FlagAction::Serve, "", false, true, false},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args);
    std::string name = joinStrings(c.args, " ");
    EXPECT_EQ(r.action, c.action) << name;
    EXPECT_EQ(r.switches.portFlag, c.port) << name;
    EXPECT_EQ(r.switches.localOnly, c.local) << name;
    EXPECT_EQ(r.switches.helperMode, c.helper) << name;
    EXPECT_EQ(r.setHelperEnv, c.helper) << name;
    EXPECT_EQ(r.switches.auditMode, c.audit) << name;
  }
  auto r = parseFlags({"--dev", "--lab", "--preview", "--hot", "--cdn"});
  EXPECT_TRUE(r.switches.devMode && r.switches.labMode && r.switches.previewMode &&
              r.switches.hotMode && r.switches.cdnMode);
}

TEST(Usage, ThirtyFourLinesAndPlaceholder) {
  std::string text = usageText("/h/zanu-ai/db/data.db");
  // Ends with a line end, so a shell prompt after --help starts on a line of its own.
  ASSERT_TRUE(text.ends_with(")\n"));
  auto lines = splitString(text.substr(0, text.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "zanu-code - AI agent collaboration tool (local, SQLite)");
  std::string helperLine(26, ' ');
  helperLine += "\"团队助手\" on w-1001 that installs Docker + zanu-code";
  EXPECT_EQ(lines[28], helperLine);
  EXPECT_EQ(lines[31], "\tEnvironment:");
  EXPECT_EQ(lines[33], "\t  SQLITE_PATH   SQLite database file (default: /h/zanu-ai/db/data.db)");
}

TEST(Subcommands, ExactFirstWordOnly) {
  EXPECT_EQ(subcommandWord({"skill", "list"}), "skill");
  EXPECT_EQ(subcommandWord({"dispatcher-repl"}), "dispatcher-repl");
  EXPECT_EQ(subcommandWord({"Skill"}), "");
  EXPECT_EQ(subcommandWord({"--dev", "audit"}), "");
  EXPECT_EQ(subcommandWord({}), "");
}

TEST(PortAndHost, Rules) {
  EXPECT_EQ(choosePort("9000", "7000"), "9000");
  EXPECT_EQ(choosePort("", " 7000"), " 7000");
  EXPECT_EQ(choosePort("", ""), "8008");
  EXPECT_EQ(chooseBindHost(true, false), "0.0.0.0");
  EXPECT_EQ(chooseBindHost(true, true), "127.0.0.1");
  EXPECT_EQ(chooseBindHost(false, false), "127.0.0.1");
}

TEST(Container, KServiceMustBeNonBlank) {
  ::setenv("K_SERVICE", "  ", 1);
  EXPECT_EQ(isContainerRuntime(), ::access("/.dockerenv", F_OK) == 0);
  ::setenv("K_SERVICE", "svc", 1);
  EXPECT_TRUE(isContainerRuntime());
  ::unsetenv("K_SERVICE");
}

TEST(StatePaths, ResolvedFromHome) {
  ::setenv("HOME", "/home/dev/", 1);
  initStatePaths();
  const auto& p = statePaths();
  EXPECT_EQ(p.stateRoot, "/home/dev/zanu-ai");
  EXPECT_EQ(p.stateDBDir, "/home/dev/zanu-ai/db");
  EXPECT_EQ(p.globalJSONPath, "/home/dev/zanu-ai/global.json");
  EXPECT_EQ(p.logsDir, "/home/dev/logs");
  EXPECT_EQ(builtinWorkerRuntimeDir("w-1001"), "/home/dev/zanu-ai/workers/w-1001/.zanu");
  EXPECT_EQ(resolveZanuPathSpec("~"), "/home/dev/");
  EXPECT_EQ(resolveZanuPathSpec(" ~/a/../b "), "/home/dev/b");
  EXPECT_EQ(resolveZanuPathSpec("~\\x"), "~\\x");
  EXPECT_EQ(resolveZanuPathSpec("~bob/x"), "~bob/x");
}

TEST(StatePaths, AssetAndFileRefHelpers) {
  EXPECT_EQ(workspaceAssetsFilesDir("   "), "assets");
  EXPECT_EQ(workspaceAssetsFilesDir(" /w "), "/w/assets");
  EXPECT_EQ(workspaceLegacyAssetsFilesDir("/w"), "/w/.zanu/assets/files");
  EXPECT_EQ(hostPathToFileRef("  "), "");
  EXPECT_EQ(hostPathToFileRef("C:\\a\\b"), "file://C:/a/b");
  EXPECT_EQ(hostPathToFileRef("/srv/a"), "file://srv/a");
}

TEST(StatePathsDeathTest, EmptySpecIsFatal) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", "", 1);
        resolveZanuPathSpec("   ");
      },
      ::testing::ExitedWithCode(1), "zanu root path is empty");
}

TEST(Health, MemoryIsTheResidentSize) {
  // The figure the status file gives as VmRSS (kB); both move a little between the reads.
  auto residentFromStatus = [] {
    std::string text = readFile("/proc/self/status").value_or("");
    for (const auto& line : splitString(text, "\n")) {
      if (!line.starts_with("VmRSS:")) continue;
      return static_cast<uint64_t>(std::atoll(trimSpace(line.substr(6)).c_str())) * 1024;
    }
    return uint64_t{0};
  };
  uint64_t before = residentFromStatus();
  uint64_t got = processMemoryBytes();
  uint64_t after = residentFromStatus();
  ASSERT_GT(before, 0u);
  EXPECT_GE(got, std::min(before, after) * 9 / 10);
  EXPECT_LE(got, std::max(before, after) * 11 / 10);
}

}  // namespace
}  // namespace zanu
