// The audit-policy skill written into the skills folder.
#include "provisioning/audit_pane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

// Installed skills are linked into agent programs' skill folders, so a link may stand in the
// skill's folder: the install writes nothing through one, and a plain folder gets its files.
TEST(AuditPolicySkill, InstallWritesNothingThroughALink) {
  test::TempHome home;
  const std::string dir = auditPolicySkillDir();
  const std::string outside = home.root() + "/outside";
  ASSERT_TRUE(mkdirAll(outside).has_value());
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link as the script", [&] {
         ASSERT_TRUE(mkdirAll(dir + "/scripts").has_value());
         ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dir + "/scripts/zanu-policy").c_str()), 0);
       }},
      {"link as the scripts folder", [&] {
         ASSERT_TRUE(mkdirAll(dir).has_value());
         ASSERT_EQ(::symlink(outside.c_str(), (dir + "/scripts").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(writeFileAtomic(outside + "/victim", "kept\n").has_value());
    c.plant();
    (void)installAuditPolicySkill();
    EXPECT_EQ(readFile(outside + "/victim").value_or(""), "kept\n");
    EXPECT_FALSE(fileExists(outside + "/zanu-policy"));
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(installAuditPolicySkill().has_value());
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/scripts/zanu-policy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(readFile(dir + "/SKILL.md").value_or(""), "");
}

}  // namespace
}  // namespace zanu
