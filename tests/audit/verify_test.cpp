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

// Tampering that leaves every remaining chain well linked: a cut with the state removed, a
// deleted log, deleted index files, an event dropped from one chain with its state rewritten.
// Each fails verification and names the place.
TEST(VerifyTamper, EachTamperingFailsAndNamesThePlace) {
  struct Fixture {
    AuditHome home;
    std::string file, state, indexState, indexDay;
    std::vector<std::string> ids, hashes;
    Fixture() {
      auto store = home.openStore();
      for (int i = 0; i < 5; i++) {
        auto e = store->Append(sampleEvent("w-1002", "preview-" + std::to_string(i)));
        if (!e) throw std::runtime_error(e.error().message);
        ids.push_back(e->id);
        hashes.push_back(e->self_hash);
      }
      file = agentAuditPath(home.workersRoot(), "w-1002");
      state = agentChainStatePath(home.workersRoot(), "w-1002");
      indexState = home.auditRoot() + "/chain-state.json";
      indexDay = indexPathForDay(home.auditRoot(), nowTime());
    }
    void keepLines(const std::string& path, size_t n) {
      auto ls = linesOf(*readFile(path));
      ls.resize(n);
      ASSERT_TRUE(writeFileAtomic(path, joinStrings(ls, "\n") + "\n", 0600));
    }
    void writeState(const std::string& path, const std::string& hash, const std::string& id, int count) {
      ASSERT_TRUE(writeFileAtomic(path,
                                  "{\n  \"last_hash\": \"" + hash + "\",\n  \"last_event_id\": \"" + id +
                                      "\",\n  \"count\": " + std::to_string(count) + "\n}\n",
                                  0600));
    }
  };
  struct Row {
    std::string name;
    std::function<void(Fixture&)> tamper;
    // Lines the output must hold ("{file}", "{index}", "{id4}" and the like filled in).
    std::vector<std::string> want;
  };
  std::vector<Row> rows{
      {"cut to three lines, state removed, then one event more",
       [](Fixture& f) {
         f.keepLines(f.file, 3);
         ASSERT_EQ(::unlink(f.state.c_str()), 0);
         auto store = f.home.openStore();  // a restart
         ASSERT_TRUE(store->Append(sampleEvent("w-1002", "after")));
       },
       {"FAIL {file}  (4 events, ", "     event * @ line 4 [chain_break] prev_hash=sha256:GENESIS, expected={hash2}",
        "FAIL {day}  (", "     event {id3} @ line 4 [agent_missing] not in the agent's chain {file}",
        "     event {id4} @ line 5 [agent_missing] not in the agent's chain {file}"}},
      {"agent log deleted, state kept",
       [](Fixture& f) { ASSERT_EQ(::unlink(f.file.c_str()), 0); },
       {"FAIL {file}  (0 events, 1 errors)",
        "     line 0 [file_missing] the agent's log is missing: its chain state {state} counts 5 event(s); the index "
        "holds 5 of its event(s), the first {id0} at {day} line 1"}},
      {"agent log and state deleted",
       [](Fixture& f) {
         ASSERT_EQ(::unlink(f.file.c_str()), 0);
         ASSERT_EQ(::unlink(f.state.c_str()), 0);
       },
       {"FAIL {file}  (0 events, 1 errors)",
        "     line 0 [file_missing] the agent's log is missing: the index holds 5 of its event(s), the first {id0} at "
        "{day} line 1"}},
      {"index files and index state deleted",
       [](Fixture& f) {
         ASSERT_EQ(::unlink(f.indexDay.c_str()), 0);
         ASSERT_EQ(::unlink(f.indexState.c_str()), 0);
       },
       {"FAIL {file}  (5 events, 5 errors)", "     event {id0} @ line 1 [index_missing] not in the index chain under {index}",
        "     event {id4} @ line 5 [index_missing] not in the index chain under {index}"}},
      {"newest event dropped from the agent chain only",
       [](Fixture& f) {
         f.keepLines(f.file, 4);
         f.writeState(f.state, f.hashes[3], f.ids[3], 4);
       },
       {"OK   {file}  (4 events)", "FAIL {day}  (5 events, 1 errors)",
        "     event {id4} @ line 5 [agent_missing] not in the agent's chain {file}"}},
      {"newest event dropped from the index only",
       [](Fixture& f) {
         auto ls = linesOf(*readFile(f.indexDay));
         auto last = parseEventLine(ls[3]);
         ASSERT_TRUE(last);
         f.keepLines(f.indexDay, 4);
         f.writeState(f.indexState, last->self_hash, last->id, 4);
       },
       {"OK   {day}  (4 events)", "FAIL {file}  (5 events, 1 errors)",
        "     event {id4} @ line 5 [index_missing] not in the index chain under {index}"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.tamper(f);
    auto c = runCli({"verify"});
    EXPECT_EQ(c.status, 1) << c.out;
    auto fill = [&](std::string t) {
      for (int i = 0; i < 5; i++) {
        t = replaceAll(t, "{id" + std::to_string(i) + "}", f.ids[i]);
        t = replaceAll(t, "{hash" + std::to_string(i) + "}", f.hashes[i]);
      }
      t = replaceAll(t, "{file}", f.file);
      t = replaceAll(t, "{state}", f.state);
      t = replaceAll(t, "{day}", f.indexDay);
      return replaceAll(t, "{index}", f.home.auditRoot() + "/index");
    };
    auto out = linesOf(c.out);
    for (const auto& w : row.want) {
      std::string want = fill(w);
      // "*" stands for any text; a line that ends "(" or ", " is a prefix.
      size_t star = want.find('*');
      bool found = std::any_of(out.begin(), out.end(), [&](const std::string& l) {
        if (star != std::string::npos)
          return l.starts_with(want.substr(0, star)) && l.ends_with(want.substr(star + 1));
        if (want.ends_with("(") || want.ends_with(", ")) return l.starts_with(want);
        return l == want;
      });
      EXPECT_TRUE(found) << "want: " << want << "\n" << c.out;
    }
  }
}

}  // namespace verify_test
}  // namespace zanu::audit
