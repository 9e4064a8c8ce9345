#include <gtest/gtest.h>

#include "autonomy_test_util.h"
#include "base/env.h"
#include "support/log_capture.h"

namespace zanu::audit {
namespace policy_git_test {

using testutil::AutonomyFixture;

class PolicyGitTest : public AutonomyFixture {};

TEST_F(PolicyGitTest, CommitsCreateTheRepositoryAndOnlyRealChanges) {
  writePolicy("{\"version\": 1}\n");
  std::string sha = GitAutoCommitDecisionReturningSHA("autonomy dec-1: 1 applied / 1 proposed");
  ASSERT_FALSE(sha.empty());
  EXPECT_EQ(sha, trimSpace(git({"rev-parse", "HEAD"})));
  EXPECT_EQ(trimSpace(git({"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  EXPECT_EQ(subjects(), (std::vector<std::string>{"autonomy dec-1: 1 applied / 1 proposed",
                                                  "init: autonomy git tracking bootstrap"}));
  EXPECT_EQ(trimSpace(git({"log", "-1", "--format=%an <%ae> / %cn"})),
            "zanu-autonomy <autonomy@zanu.local> / zanu-autonomy");
  EXPECT_EQ(trimSpace(git({"ls-files"})), "policy.json");

  // Unchanged: no commit, and no id that would name the earlier change.
  EXPECT_EQ(GitAutoCommitDecisionReturningSHA("autonomy dec-2: 1 applied / 1 proposed"), "");
  EXPECT_EQ(subjects().size(), 2u);

  writePolicy("{\"version\": 2}\n");
  std::string blank = GitAutoCommitDecisionReturningSHA("  \n ");
  EXPECT_FALSE(blank.empty());
  EXPECT_NE(blank, sha);
  EXPECT_EQ(subjects().front(), "policy: autonomous update");
}

TEST_F(PolicyGitTest, WithoutGitCommitsAreSwitchedOffOnce) {
  std::string savedPath = getEnv("PATH").value_or("");
  std::string empty = home.home() + "/empty-bin";
  ASSERT_TRUE(mkdirAll(empty, 0700));
  writePolicy("{}\n");
  {
    test::LogCapture logs;
    setEnv("PATH", empty);
    GitAutoCommitDecision("first");
    GitAutoCommitDecision("second");
    auto rev = GitRevertCommit("0123456789abcdef");
    setEnv("PATH", savedPath);
    int lines = 0;
    for (const auto& l : logs.lines()) lines += l.contains("[autonomy git]") ? 1 : 0;
    EXPECT_EQ(lines, 1) << logs.text();
    EXPECT_TRUE(logs.contains("[autonomy git] git binary not found \u2014 disabling auto-commit"));
    ASSERT_FALSE(rev);
    EXPECT_EQ(rev.error().message, "git auto-commit is disabled (git binary missing)");
  }
  // Still off with git back on the path: the switch lasts for the process.
  EXPECT_EQ(GitAutoCommitDecisionReturningSHA("third"), "");
  EXPECT_FALSE(fileExists(home.auditRoot() + "/.git"));
}

TEST_F(PolicyGitTest, RevertErrors) {
  struct Case {
    std::string sha, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "empty target sha"},
           {"--hard", "invalid commit id \"--hard\""},
           {"abc12", "invalid commit id \"abc12\""},
           {"0123456789abcdef", "audit dir is not a git repo (no policy mutations to revert)"},
       }) {
    auto r = GitRevertCommit(c.sha);
    ASSERT_FALSE(r) << c.sha;
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST_F(PolicyGitTest, ARevertGitCannotApplyLeavesEverythingAsItWas) {
  writePolicy("{\n  \"version\": 1\n}\n");
  ASSERT_FALSE(GitAutoCommitDecisionReturningSHA("one").empty());
  writePolicy("{\n  \"version\": 2\n}\n");
  std::string second = GitAutoCommitDecisionReturningSHA("two");
  writePolicy("{\n  \"version\": 3\n}\n");
  ASSERT_FALSE(GitAutoCommitDecisionReturningSHA("three").empty());
  std::string head = trimSpace(git({"rev-parse", "HEAD"}));

  auto r = GitRevertCommit(second);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("git revert --no-edit -- " + second + ": exit status 1 (")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(")"));
  EXPECT_EQ(*readFile(policyPath()), "{\n  \"version\": 3\n}\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_EQ(trimSpace(git({"rev-parse", "HEAD"})), head);
}

TEST_F(PolicyGitTest, ARevertKeepsEditsMadeOutsideAutonomy) {
  writePolicy("{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1,\n  \"e\": 1,\n  \"f\": 1,\n  \"g\": 1\n}\n");
  ASSERT_FALSE(GitAutoCommitDecisionReturningSHA("base").empty());
  writePolicy("{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1,\n  \"e\": 1,\n  \"f\": 1,\n  \"g\": 1\n}\n");
  std::string decision = GitAutoCommitDecisionReturningSHA("decision");
  // The owner edits another key through the policy routes (no commit).
  writePolicy("{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1,\n  \"e\": 1,\n  \"f\": 1,\n  \"g\": 9\n}\n");
  auto r = GitRevertCommit(decision);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, trimSpace(git({"rev-parse", "HEAD"})));
  EXPECT_EQ(*readFile(policyPath()),
            "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1,\n  \"e\": 1,\n  \"f\": 1,\n  \"g\": 9\n}\n");
  EXPECT_EQ(subjects()[1], kOutsideChangesMessage);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST(PolicyGitRun, FailuresNameTheCommandAndTheOutput) {
  std::string dir = tempDir();
  auto st = runGit(dir, {"rev-parse", "--verify", "no-such-ref-zz"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("git rev-parse --verify no-such-ref-zz: exit status ")) << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with(")"));
}

}  // namespace policy_git_test
}  // namespace zanu::audit
