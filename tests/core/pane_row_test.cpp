#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <gtest/gtest.h>

#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_row.h"
#include "core/workspace_paths.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(NormalizeAgentType, AliasesBlanksAndCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zanu", "zanu"},           {"secretary", "zanu"},       {"Dispatcher", "zanu"},
      {"zanu-claude", "zanu-claude"},
      {"claude", "claude"},       {"  Claude-Code \t", "claude"}, {"CLAUDE CODE", "claude"},
      {"codex", "codex"},         {"OpenAI", "codex"},
      {"gemini", "gemini"},       {"gemini cli", "gemini"},    {"Gemini-CLI", "gemini"},
      {"hermes", "hermes"},       {"hermes agent", "hermes"},  {"hermes-agent", "hermes"},
      {"cursor", "cursor"},       {"cursor agent", "cursor"},  {"cursor-agent", "cursor"},
      {"copilot", "copilot"},     {"ghcopilot", "copilot"},    {"github copilot", "copilot"},
      {"github-copilot", "copilot"},
      {"opencode", "opencode"},   {"open code", "opencode"},   {"open-code", "opencode"},
      {"openclaw", "openclaw"},   {"opencraw", "openclaw"},
      {"kiro-cli", "kiro-cli"},   {"kiro", "kiro-cli"},        {"Kiro-CLI Chat", "kiro-cli"},
      {"", ""},                   {"   ", ""},                 {"claudecode", ""},
      {"claude  code", ""},       {"gpt", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAgentType(in), want) << '"' << in << '"';
}

class PaneRowTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void row(const std::string& pane, const std::string& workspaceSQL, const std::string& type = "") {
    auto r = db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace, agent_type) VALUES (?, 1, " +
                            workspaceSQL + ", ?)",
                        {pane, type});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  test::TempHome home_;
};

TEST_F(PaneRowTest, PaneWorkspaceResolvesTheStoredPath) {
  ::setenv("ZANU_TEST_FOO", "foo", 1);
  ::unsetenv("ZANU_TEST_UNSET");
  const std::string h = home_.home(), st = home_.stateRoot();
  struct Case {
    std::string pane, stored, want;
  };
  const std::vector<Case> cases = {
      {"w-1", "'~/$ZANU_TEST_FOO'", h + "/foo"},
      {"w-2", "'~'", h},
      {"w-3", "'/zanu'", st},
      {"w-4", "'/zanu/x/../y'", st + "/y"},
      {"w-5", "'  /data/a~b  '", "/data/a~b"},  // a "~" inside a path is no home folder
      {"w-6", "'${ZANU_TEST_FOO}/x/$ZANU_TEST_UNSET/z'", "foo/x//z"},
      {"w-7", "'~user/x'", "~user/x"},
      {"w-8", "'/opt/$'", "/opt/$"},
      {"w-9", "''", ""},
      {"w-10", "NULL", ""},
      {"w-11", "'/zanufoo'", "/zanufoo"},
  };
  for (const auto& c : cases) row(c.pane + ":main.0", c.stored);
  for (const auto& c : cases) {
    EXPECT_EQ(paneWorkspace(c.pane), c.want) << c.stored;
    EXPECT_EQ(paneWorkspace(" " + c.pane + ":main.0 "), c.want) << c.stored;
  }
  EXPECT_EQ(paneWorkspace("w-404"), "");
  EXPECT_EQ(paneWorkspace("  "), "");
  EXPECT_EQ(paneWorkspace("w-1:main.1"), "");  // another pane of the session names no row
}

TEST_F(PaneRowTest, PaneAgentTypeIsCanonical) {
  row("w-1:main.0", "''", " Claude Code ");
  row("w-2:main.0", "''", "dispatcher");
  row("w-3:main.0", "''", "mystery");
  EXPECT_EQ(paneAgentType("w-1"), "claude");
  EXPECT_EQ(paneAgentType("w-2:main.0"), "zanu");
  EXPECT_EQ(paneAgentType("w-3"), "");
  EXPECT_EQ(paneAgentType("w-4"), "");
}

TEST_F(PaneRowTest, LoadPaneRowReadsTheColumnsAnyIdForm) {
  auto r = db()->exec(
      "INSERT INTO agent_config (pane_id, title, termd_port, workspace, agent_type, role, config, "
      "active) VALUES ('w-5:main.0', 'T', 7005, '~/ws', 'Codex', NULL, '{\"a\":1}', 0)");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  for (const char* id : {"w-5", "w-5:main.0"}) {
    auto row = loadPaneRow(id);
    ASSERT_TRUE(row.has_value()) << row.error().message;
    ASSERT_TRUE(row->has_value()) << id;
    const PaneRow& p = **row;
    EXPECT_EQ(p.paneID, "w-5:main.0");
    EXPECT_EQ(p.title, "T");
    EXPECT_EQ(p.termdPort, 7005);
    EXPECT_EQ(p.workspace, "~/ws");
    EXPECT_EQ(p.agentType, "Codex");
    EXPECT_EQ(p.role, "");  // NULL reads as empty
    EXPECT_EQ(p.config, "{\"a\":1}");
    EXPECT_FALSE(p.active);
  }
  auto missing = loadPaneRow("w-6");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PaneRowTest, ReadScopeServesOneRowPerPaneUntilItEnds) {
  row("w-5:main.0", "'/a'");
  {
    PaneRowReadScope scope;
    EXPECT_EQ(paneWorkspace("w-5"), "/a");
    ASSERT_TRUE(db()->exec("UPDATE agent_config SET workspace='/b' WHERE pane_id='w-5:main.0'").has_value());
    row("w-6:main.0", "'/c'");
    {
      PaneRowReadScope inner;  // a nested scope shares the outer one's rows
      EXPECT_EQ(paneWorkspace("w-5:main.0"), "/a");
    }
    EXPECT_EQ(paneWorkspace("w-5"), "/a");
    EXPECT_EQ(paneWorkspace("w-6"), "/c");  // another pane is read when first asked for
  }
  // The next scope (the next request) and reads outside any scope see the change.
  EXPECT_EQ(paneWorkspace("w-5"), "/b");
  PaneRowReadScope next;
  EXPECT_EQ(paneWorkspace("w-5"), "/b");
}

// Rows for the list lookups: every column they filter, order or hand out, NULLs included.
class PaneRowListsTest : public PaneRowTest {
 protected:
  void SetUp() override {
    PaneRowTest::SetUp();
    auto r = db()->exec(
        "INSERT INTO agent_config (pane_id, title, termd_port, agent_type, active, machine_id, node_url, "
        "project_template, role_template, source_kind, source_ref, tg_token, tg_chat_id, tg_enable, "
        "updated_at) VALUES "
        "('w-3:main.0', 'C', 1003, 'zanu', 1, NULL, '', 'p3', 'r3', 'local', '', 'tok-a', '42', 1, '2026-01-03'),"
        "('w-1:main.0', 'A', 1001, 'claude', 0, 7, 'http://n1:8008/', '', '', 'remote', 'n1', 'tok-a', '', 0, "
        "'2026-01-05'),"
        "('w-2:main.0', NULL, 1002, 'dispatcher', 1, 0, NULL, '', '', NULL, NULL, 'tok-b', NULL, 1, '2026-01-01'),"
        "('w-4:main.0', 'D', 1003, NULL, 1, 7, '', '', '', '', '', '', '', 1, '2026-01-05'),"
        "('w-5:main.0', 'E', 1005, 'Zanu', 1, 8, '', '', '', '', '', 'tok-b', '', 1, '2026-01-09'),"
        "('w-6:main.0', 'F', 1000, 'secretary', 1, 7, '', '', '', '', '', NULL, '', 1, '2026-01-02')");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  template <typename T>
  static std::vector<std::string> ids(const Result<std::vector<T>>& rows) {
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const T& r : *rows) {
      if constexpr (std::is_same_v<T, PaneRow>) out.push_back(r.paneID);
      else out.push_back(r);
    }
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(PaneRowListsTest, EveryRowByPaneIDWithItsTemplatesSourceAndBot) {
  auto rows = listPaneRows();
  EXPECT_EQ(ids(rows), (V{"w-1:main.0", "w-2:main.0", "w-3:main.0", "w-4:main.0", "w-5:main.0", "w-6:main.0"}));
  ASSERT_TRUE(rows.has_value() && rows->size() == 6);
  const PaneRow& c = (*rows)[2];
  EXPECT_EQ(c.projectTemplate, "p3");
  EXPECT_EQ(c.roleTemplate, "r3");
  EXPECT_EQ(c.sourceKind, "local");
  EXPECT_EQ(c.tgToken, "tok-a");
  EXPECT_EQ(c.tgChatID, "42");
  EXPECT_TRUE(c.tgEnable);
  const PaneRow& a = (*rows)[0];
  EXPECT_FALSE(a.active);  // inactive rows are listed too
  EXPECT_EQ(a.sourceRef, "n1");
  EXPECT_FALSE(a.tgEnable);
  EXPECT_EQ((*rows)[1].sourceKind, "");  // NULL reads as empty
  // The same columns through the single-row reader.
  auto one = loadPaneRow("w-3");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->roleTemplate, "r3");
  EXPECT_EQ((*one)->tgChatID, "42");
}

TEST_F(PaneRowListsTest, RosterLeavesOutNullTitlesAndTypesHighestPortFirst) {
  // w-2 has a NULL title, w-4 a NULL type; w-3 and w-4 share a port.
  EXPECT_EQ(ids(listPaneRoster()), (V{"w-5:main.0", "w-3:main.0", "w-1:main.0", "w-6:main.0"}));
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET agent_type='codex' WHERE pane_id='w-4:main.0'").has_value());
  EXPECT_EQ(ids(listPaneRoster()), (V{"w-5:main.0", "w-3:main.0", "w-4:main.0", "w-1:main.0", "w-6:main.0"}));
}

TEST_F(PaneRowListsTest, BuiltInAgentPanesByTheirStoredNames) {
  // "Zanu" is not one of the stored names; a machine id of 0 is as local as NULL.
  auto sorted = [](V v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ids(listBuiltInAgentPaneIDs(false))), (V{"w-2:main.0", "w-3:main.0", "w-6:main.0"}));
  EXPECT_EQ(sorted(ids(listBuiltInAgentPaneIDs(true))), (V{"w-2:main.0", "w-3:main.0"}));
}

TEST_F(PaneRowListsTest, PanesOfAMachineNewestFirst) {
  // Same update time: the later row first.
  EXPECT_EQ(ids(listPaneRowsOfMachine("7")), (V{"w-4:main.0", "w-1:main.0", "w-6:main.0"}));
  EXPECT_EQ(ids(listPaneRowsOfMachine("8")), (V{"w-5:main.0"}));
  EXPECT_EQ(ids(listPaneRowsOfMachine("9")), V{});
  EXPECT_EQ(ids(listPaneRowsOfMachine("x")), V{});
}

TEST_F(PaneRowListsTest, PaneOnNodeMatchesWithoutTrailingSlash) {
  struct Case {
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://n1:8008", true}, {"http://n1:8008/", false}, {"http://n2:8008", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto on = anyPaneOnNode(c.url);
    ASSERT_TRUE(on.has_value()) << on.error().message;
    EXPECT_EQ(*on, c.want) << c.url;
  }
}

TEST_F(PaneRowListsTest, TelegramBotsOnlyWhereSwitchedOn) {
  // w-1 carries tok-a but its bot is off.
  EXPECT_EQ(ids(listPaneRowsWithTGToken("tok-a")), (V{"w-3:main.0"}));
  EXPECT_EQ(ids(listPaneRowsWithTGToken("tok-b")), (V{"w-2:main.0", "w-5:main.0"}));
  EXPECT_EQ(ids(listPaneRowsWithTGToken("tok")), V{});
  auto tokens = ids(listEnabledTGTokens());
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (V{"tok-a", "tok-b"}));  // once each; empty and NULL tokens left out
}

TEST(PaneRowLists, ClosedDatabaseIsAnError) {
  test::TempHome home;
  auto kind = [](const auto& r) { return r.has_value() ? std::optional<ErrorKind>() : r.error().kind; };
  const std::vector<std::pair<std::string, std::optional<ErrorKind>>> calls = {
      {"listPaneRows", kind(listPaneRows())},
      {"listPaneRoster", kind(listPaneRoster())},
      {"listBuiltInAgentPaneIDs", kind(listBuiltInAgentPaneIDs(true))},
      {"listPaneRowsOfMachine", kind(listPaneRowsOfMachine("1"))},
      {"anyPaneOnNode", kind(anyPaneOnNode("http://n1"))},
      {"listPaneRowsWithTGToken", kind(listPaneRowsWithTGToken("t"))},
      {"listEnabledTGTokens", kind(listEnabledTGTokens())},
  };
  for (const auto& [name, k] : calls) EXPECT_EQ(k, std::optional(ErrorKind::Unavailable)) << name;
}

TEST(LoadPaneRow, ClosedDatabaseIsAnError) {
  test::TempHome home;
  auto row = loadPaneRow("w-1");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message, "sql: database is closed");
  EXPECT_EQ(row.error().kind, ErrorKind::Unavailable);
}

TEST(PaneWorkspace, WithoutDatabaseIsEmpty) {
  test::TempHome home;
  EXPECT_EQ(paneWorkspace("w-1"), "");
}

TEST(WorkspacePaths, LegacyZanuPaths) {
  test::TempHome home;
  const std::string st = home.stateRoot();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" /zanu ", st}, {"/zanu/a//b/../c", st + "/a/c"}, {"/zanu/", st}, {"/zanux", "/zanux"},
      {" /data/x ", "/data/x"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeLegacyWorkspacePath(in), want) << in;
}

}  // namespace
}  // namespace zanu
