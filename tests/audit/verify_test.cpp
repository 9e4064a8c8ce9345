#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "audit/verify.h"
#include "audit_test_util.h"
#include "base/strings.h"

namespace zanu::audit {
namespace verify_test {

using testutil::AuditHome;
using testutil::sampleEvent;

struct Cli {
  int status;
  std::string out, err;
};

Cli runCli(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int st = RunCLI(args);
  Cli c{st, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return c;
}

std::vector<std::string> linesOf(const std::string& text) {
  auto v = splitString(text, "\n");
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = home.openStore();
    for (int i = 0; i < 3; i++) {
      auto e = store->Append(sampleEvent("w-1002", "preview-" + std::to_string(i)));
      ASSERT_TRUE(e);
      ids.push_back(e->id);
      hashes.push_back(e->self_hash);
    }
    file = agentAuditPath(home.workersRoot(), "w-1002");
    state = agentChainStatePath(home.workersRoot(), "w-1002");
    lines = linesOf(*readFile(file));
  }
  void rewrite(const std::vector<std::string>& ls, bool finalNewline = true) {
    std::string text = joinStrings(ls, "\n");
    if (finalNewline) text += "\n";
    ASSERT_TRUE(writeFileAtomic(file, text, 0600));
  }
  AuditHome home;
  std::string file, state;
  std::vector<std::string> lines, ids, hashes;
};

TEST_F(VerifyTest, AnEmptyStoreAndUsageWords) {
  test::TempHome fresh;
  auto c = runCli({"verify"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "\nSummary: 0 file(s), 0 event(s) total, 0 ok, 0 failed\n");

  struct Row {
    std::vector<std::string> args;
    int status;
    bool toStdout;
    std::string prefix;
  };
  for (const Row& r : std::vector<Row>{{{}, 2, false, ""},
                                       {{"help"}, 0, true, ""},
                                       {{"-h"}, 0, true, ""},
                                       {{"--help"}, 0, true, ""},
                                       {{"nope"}, 2, false, "unknown audit subcommand: nope\n\n"}}) {
    auto got = runCli(r.args);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(r.toStdout ? got.out : got.err, r.prefix + auditUsageText());
    EXPECT_EQ(r.toStdout ? got.err : got.out, "");
  }
  EXPECT_EQ(linesOf(auditUsageText()).size(), 22u);
  // "autonomy" hands the rest to its own dispatch.
  auto a = runCli({"autonomy", "frob"});
  EXPECT_EQ(a.status, 2);
  EXPECT_TRUE(a.err.starts_with("unknown autonomy subcommand: frob\n\n")) << a.err;
}

TEST_F(VerifyTest, AnIntactStoreIsOkPerFile) {
  auto c = runCli({"verify"});
  EXPECT_EQ(c.status, 0) << c.out;
  std::string day = indexPathForDay(home.auditRoot(), nowTime());
  EXPECT_EQ(c.out, "OK   " + day + "  (3 events)\nOK   " + file +
                       "  (3 events)\n\nSummary: 2 file(s), 6 event(s) total, 2 ok, 0 failed\n");
  // A single PATH finds its sibling state; a third word is ignored.
  auto one = runCli({"verify", file, state, "ignored"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "OK   " + file + "  (3 events)\n\nSummary: 1 file(s), 3 event(s) total, 1 ok, 0 failed\n");
  auto missing = runCli({"verify", file + ".nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;
}

TEST_F(VerifyTest, DefectsAreReportedWhereTheyAre) {
  struct Row {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> edit;
    std::vector<std::string> wantErrorLines;  // after the FAIL line; "*" ends a line's known prefix
  };
  std::vector<Row> rows{
      {"preview byte",
       [](auto ls) {
         ls[1] = replaceAll(ls[1], "preview-1", "preview-X");
         return ls;
       },
       {"     event " + ids[1] + " @ line 2 [hash_mismatch] recomputed=sha256:*"}},
      {"self hash",
       [&](auto ls) {
         ls[1] = replaceAll(ls[1], hashes[1], "sha256:" + std::string(64, '0'));
         return ls;
       },
       {"     event " + ids[1] + " @ line 2 [hash_mismatch] recomputed=" + hashes[1] + ", recorded=sha256:0*",
        "     event " + ids[2] + " @ line 3 [chain_break] prev_hash=" + hashes[1] + ", expected=sha256:0*"}},
      {"last line deleted",
       [](auto ls) {
         ls.pop_back();
         return ls;
       },
       {"     line 0 [state_mismatch] state.last_hash=" + hashes[2] + ", file tail self_hash=" + hashes[1],
        "     line 0 [state_mismatch] state.last_event_id=" + ids[2] + ", file tail id=" + ids[1],
        "     line 0 [state_mismatch] state.count=3, file events=2"}},
      {"middle line deleted",
       [](auto ls) {
         ls.erase(ls.begin() + 1);
         return ls;
       },
       {"     event " + ids[2] + " @ line 2 [chain_break] prev_hash=" + hashes[1] + ", expected=" + hashes[0],
        "     line 0 [state_mismatch] state.count=3, file events=2"}},
      {"escape spelled in capitals",
       [](auto ls) {
         ls[0] = replaceAll(ls[0], "\\u003c", "\\u003C");
         return ls;
       },
       {"     event " + ids[0] + " @ line 1 [not_canonical] line bytes differ from the canonical encoding"}},
      {"not json",
       [](auto ls) {
         ls[2] = "{oops";
         return ls;
       },
       {"     line 3 [json_parse] *", "     line 0 [state_mismatch] state.last_hash=*",
        "     line 0 [state_mismatch] state.last_event_id=*", "     line 0 [state_mismatch] state.count=3, file events=2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rewrite(row.edit(lines));
    auto c = runCli({"verify", file});
    EXPECT_EQ(c.status, 1);
    auto out = linesOf(c.out);
    ASSERT_GE(out.size(), row.wantErrorLines.size() + 3) << c.out;
    EXPECT_TRUE(out[0].starts_with("FAIL " + file + "  (")) << out[0];
    EXPECT_TRUE(out[0].ends_with(", " + std::to_string(row.wantErrorLines.size()) + " errors)")) << out[0];
    for (size_t i = 0; i < row.wantErrorLines.size(); i++) {
      const std::string& want = row.wantErrorLines[i];
      if (want.ends_with("*"))
        EXPECT_TRUE(out[1 + i].starts_with(want.substr(0, want.size() - 1))) << out[1 + i] << "\nwant " << want;
      else
        EXPECT_EQ(out[1 + i], want);
    }
    EXPECT_EQ(out.size(), row.wantErrorLines.size() + 3) << c.out;
  }
}

TEST_F(VerifyTest, BlankAndSealLinesCountAsLinesOnly) {
  rewrite({lines[0], "", "{\"_seal\":{}}", lines[1], lines[2]});
  auto rep = VerifyFile(file, state);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->EventCount, 3);
  EXPECT_TRUE(rep->Errors.empty());
  rewrite({lines[0], "", lines[1] + "x", lines[2]});
  rep = VerifyFile(file, state);
  ASSERT_EQ(rep->Errors.size(), 3u);
  EXPECT_EQ(rep->Errors[0].Kind, "json_parse");
  EXPECT_EQ(rep->Errors[0].LineNum, 3);
  EXPECT_EQ(rep->Errors[1].Kind, "chain_break");
  EXPECT_EQ(rep->Errors[1].LineNum, 4);
}

TEST_F(VerifyTest, EverySingleByteChangeOfEveryLineFails) {
  std::string text = *readFile(file);
  int passed = 0;
  for (size_t i = 0; i < text.size(); i++) {
    std::string changed = text;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    auto rep = VerifyFile(file, state);
    if (rep && rep->Errors.empty()) {
      ADD_FAILURE() << "byte " << i << " changed passes: " << quoteQ(changed.substr(i > 20 ? i - 20 : 0, 40));
      if (++passed > 5) break;
    }
  }
  // A changed final line end (a space in place of "\n") is caught too.
  std::string noEnd = text.substr(0, text.size() - 1) + " ";
  ASSERT_TRUE(writeFileAtomic(file, noEnd, 0600));
  EXPECT_FALSE(VerifyFile(file, state)->Errors.empty());
}

TEST_F(VerifyTest, UnreadableFilesFailInsteadOfBeingLeftOut) {
  // A folder where the file should be: it opens, but no read gets to its end.
  ASSERT_EQ(::rename(file.c_str(), (file + ".moved").c_str()), 0);
  ASSERT_TRUE(mkdirAll(file, 0700));
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 2u);
  ASSERT_EQ((*reps)[1].Errors.size(), 1u);
  EXPECT_EQ((*reps)[1].Errors[0].Kind, "read_error");
  EXPECT_EQ(runCli({"verify"}).status, 1);
}

TEST_F(VerifyTest, AnAgentFileWithoutItsStateIsReported) {
  ASSERT_EQ(::unlink(state.c_str()), 0);
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  ASSERT_EQ((*reps)[1].Errors.size(), 1u);
  EXPECT_EQ((*reps)[1].Errors[0].Kind, "state_missing");
}

}  // namespace verify_test
}  // namespace zanu::audit
