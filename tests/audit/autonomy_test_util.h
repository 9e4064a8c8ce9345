#pragma once
// Shared by the autonomy tests: a temporary home with real git, and the process state reset.
#include <gtest/gtest.h>

#include "audit/autonomy.h"
#include "audit/autonomy_cmd.h"
#include "audit/pipeline.h"
#include "audit/policy_git.h"
#include "audit_test_util.h"
#include "base/process.h"
#include "base/strings.h"

namespace zanu::audit::testutil {

class AutonomyFixture : public ::testing::Test {
 protected:
  void SetUp() override { resetAll(); }
  void TearDown() override { resetAll(); }
  static void resetAll() {
    resetInitForTest();
    resetAutonomyForTest();
    resetGitMissingForTest();
    setAutonomyRoutesEnabled(false);
  }
  std::string policyPath() const { return home.auditRoot() + "/policy.json"; }
  // git in the audit folder; its standard output.
  std::string git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git", "-C", home.auditRoot()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    EXPECT_TRUE(r.ok()) << joinStrings(args, " ") << ": " << r.error << r.err;
    return r.out;
  }
  std::vector<std::string> subjects() const {
    auto v = splitString(trimSpace(git({"log", "--format=%s"})), "\n");
    return v;
  }
  void writePolicy(const std::string& text) const {
    ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
    ASSERT_TRUE(writeFileAtomic(policyPath(), text, 0600));
  }
  AuditHome home;
};

}  // namespace zanu::audit::testutil
