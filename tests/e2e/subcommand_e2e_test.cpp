// The executable's subcommands print only their own output: nothing of the server's start-up
// comes before it, and a missing home is each command's own error.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/strings.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

TEST(SubcommandE2E, EachFirstLineOfStandardErrorIsItsOwn) {
  char tmpl[] = "/tmp/zanu-sub-e2e-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string firstLine;
  };
  std::vector<Row> rows{
      {{"audit"}, {}, 2, "Usage: zanu-code audit <subcommand> [args]"},
      {{"audit", "verify"}, {{"HOME", ""}}, 2, "error: resolve home: $HOME is not defined"},
      {{"audit", "frob"}, {}, 2, "unknown audit subcommand: frob"},
      {{"mitm"}, {}, 2, "Usage: zanu-code mitm <command>"},
      {{"mitm", "frob"}, {}, 2, "unknown mitm subcommand: frob"},
      {{"reseed-memory"}, {}, 2, "Usage: zanu-code reseed-memory (--ids w-1,w-2 | --offline | --all) [--dry-run]"},
      {{"zanu-repl"}, {{"X_AGENT_SHORT_ID", ""}}, 1, "zanu-repl: agent id required (--agent or $X_AGENT_SHORT_ID)"},
      {{"dispatcher-repl"}, {{"X_AGENT_SHORT_ID", ""}}, 1,
       "zanu-repl: agent id required (--agent or $X_AGENT_SHORT_ID)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(joinStrings(row.args, " "));
    auto r = runBinary(home, row.args, row.env);
    EXPECT_EQ(r.status, row.status) << r.err;
    auto lines = splitString(r.err, "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], row.firstLine) << r.err;
    EXPECT_EQ(r.err.find("[platform]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[startup]"), std::string::npos) << r.err;
  }
  // With no home, verification reads nothing and writes nothing to standard output.
  auto noHome = runBinary(home, {"audit", "verify"}, {{"HOME", ""}});
  EXPECT_EQ(noHome.out, "");
  EXPECT_EQ(noHome.err, "error: resolve home: $HOME is not defined\n");
  removeTestDir(home);
}

}  // namespace
}  // namespace zanu::test
