#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "mitm/mihomo_manage.h"
#include "mihomo_fakes.h"
#include "support/file_mode.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(MihomoGlobalPassword, EnvironmentFirstThenTheFirstTopLevelLine) {
  test::TempHome home;
  unsetEnv("ZANU_MIHOMO_GLOBAL_PASSWORD");
  const std::string path = home.stateRoot() + "/db/mihomo.yaml";
  EXPECT_EQ(readMihomoGlobalPasswordFromYAML(), "");  // no file
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"globalPassword: \"s3cret\"\n", "s3cret"},
      {"mixed-port: 7890\n  globalPassword: nested\nglobalPassword: 'top'\n", "top"},
      {"\tglobalPassword: tab\n", ""},
      {"globalPassword:   plain value  \r\nglobalPassword: second\n", "plain value"},
      {"globalPassword:  ' quoted '  \r\n", "quoted"},
      {"globalPassword:\nglobalPassword: second\n", ""},
      {"proxies:\n  - globalPassword: x\n", ""},
  };
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db").has_value());
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(writeFileAtomic(path, text).has_value());
    EXPECT_EQ(readMihomoGlobalPasswordFromYAML(), want) << text;
  }
  setEnv("ZANU_MIHOMO_GLOBAL_PASSWORD", "  from-env ");
  EXPECT_EQ(readMihomoGlobalPasswordFromYAML(), "from-env");
  unsetEnv("ZANU_MIHOMO_GLOBAL_PASSWORD");
}

TEST(MihomoAllowLAN, LineReadAndSet) {
  struct Case {
    std::string yaml;
    bool on;
    std::string written;  // after setting it off
  };
  const std::vector<Case> cases = {
      {"# c\n\nmixed-port: 9001\nmode: rule\n", true, "# c\n\nmixed-port: 9001\nallow-lan: false\nmode: rule\n"},
      {"allow-lan: YES\nmode: rule", true, "allow-lan: false\nmode: rule"},
      {"mode: rule\nallow-lan: '1'\n", true, "mode: rule\nallow-lan: false\n"},
      {"allow-lan: no\n", false, "allow-lan: false\n"},
      // An indented line is neither read nor replaced.
      {"tun:\n  allow-lan: false\n", true, "tun:\nallow-lan: false\n  allow-lan: false\n"},
      {"# only\n\n", true, "allow-lan: false\n# only\n\n"},
      {"", true, "allow-lan: false\n"},
  };
  for (const Case& c : cases) {
    auto v = mihomoTopLevelValue(c.yaml, "allow-lan:");
    bool on = !v || equalFoldASCII(*v, "true") || equalFoldASCII(*v, "yes") || *v == "1";
    EXPECT_EQ(on, c.on) << c.yaml;
    EXPECT_EQ(setAllowLANLine(c.yaml, false), c.written) << c.yaml;
  }
  EXPECT_EQ(setAllowLANLine("allow-lan: false\n", true), "allow-lan: true\n");
}

TEST(MihomoAllowLAN, ReadFromTheFile) {
  test::TempHome home;
  EXPECT_TRUE(readMihomoAllowLAN().on);
  EXPECT_FALSE(readMihomoAllowLAN().error);
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db").has_value());
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/db/mihomo.yaml", "allow-lan: False\n").has_value());
  EXPECT_FALSE(readMihomoAllowLAN().on);
}

TEST(MihomoTestOutput, Summary) {
  EXPECT_EQ(summarizeMihomoTestOutput("a\n  level=error x  \nb\nconfiguration file test failed\n"),
            "level=error x\nconfiguration file test failed");
  EXPECT_EQ(summarizeMihomoTestOutput("1\n2\n3\n4\n5\n6\n7\n\n\n"), "3\n4\n5\n6\n7");
  EXPECT_EQ(summarizeMihomoTestOutput("only\n"), "only");
}

// The file holds the mixed port's password: it is replaced whole and private, and a rejected
// text never reaches it.
TEST(MihomoValidatedWrite, PrivateAndOnlyWhenAccepted) {
  test::TempHome home;
  const std::string bin = home.root() + "/bin";
  test::fakeMihomo(bin);
  const std::string path = home.root() + "/mihomo.yaml";
  ASSERT_TRUE(writeFileAtomic(path, "old\n", 0644).has_value());
  ASSERT_TRUE(writeMihomoYAMLValidated(path, "globalPassword: x\n").has_value());
  EXPECT_EQ(readFile(path).value_or(""), "globalPassword: x\n");
  EXPECT_EQ(readFile(bin + "/tested").value_or(""), "globalPassword: x\n");
  EXPECT_EQ(test::fileMode(path), 0600);
  // The text with its password is checked beside the file, never in a shared temporary folder.
  EXPECT_EQ(pathDir(trimSpace(readFile(bin + "/tested-path").value_or(""))), pathDir(path));

  ASSERT_TRUE(writeFileAtomic(bin + "/refuse", "").has_value());
  auto st = writeMihomoYAMLValidated(path, "bad\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "mihomo -t rejected the new config (yaml not written):\n"
            "time=\"2026\" level=error msg=\"proxy 0: missing type\"\nconfiguration file test failed");
  EXPECT_EQ(readFile(path).value_or(""), "globalPassword: x\n");

  // Without a mihomo program the text is written unchecked, still privately.
  const std::string oldPath = envOr("PATH", "");
  setEnv("MIHOMO_BIN", home.root() + "/nowhere");
  setEnv("PATH", "/usr/bin:/bin");
  if (resolveMihomoBinary().empty()) {
    ASSERT_TRUE(writeFileAtomic(path, "x", 0644).has_value());
    ASSERT_TRUE(writeMihomoYAMLValidated(path, "unchecked\n").has_value());
    EXPECT_EQ(readFile(path).value_or(""), "unchecked\n");
    EXPECT_EQ(test::fileMode(path), 0600);
  }
  setEnv("PATH", oldPath);
  unsetEnv("MIHOMO_BIN");
}

}  // namespace
}  // namespace zanu
