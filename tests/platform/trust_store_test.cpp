// The Debian trust store stand-in: PEM files in a CA folder, refreshed by
// update-ca-certificates (a fake here), root only.
#include "platform/trust_store.h"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/private_tmux.h"

namespace zanu {
namespace {

std::string pemOf(std::string_view der) {
  return "-----BEGIN CERTIFICATE-----\n" + base64Encode(der) + "\n-----END CERTIFICATE-----\n";
}

std::vector<std::string> crtFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).ends_with(".crt")) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(TrustStore, ThumbprintIsUpperHexSHA1OfTheDER) {
  test::PrivateTmux home;
  const std::string der = std::string("\x30\x82\x01\x0a", 4) + "some certificate body";
  const std::string file = home.root() + "/cert.der";
  ASSERT_TRUE(writeFileAtomic(file, der).has_value());
  auto sum = runProcess({"sha1sum", file});
  ASSERT_TRUE(sum.ok()) << sum.error;
  const std::string want = toUpperASCII(sum.out.substr(0, 40));
  EXPECT_EQ(CertThumbprint(der), want);
  EXPECT_EQ(CertThumbprint(pemOf(der)), want);
  EXPECT_EQ(CertThumbprint("garbage before\n" + pemOf(der) + pemOf("second")), want);
  EXPECT_EQ(CertThumbprint(""), "");
}

class TrustStoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getEnv("PATH").value_or("");
    const std::string bin = home_.root() + "/bin";
    ASSERT_TRUE(mkdirAll(bin).has_value());
    ASSERT_TRUE(writeFileAtomic(bin + "/update-ca-certificates",
                                "#!/bin/sh\necho run >> " + runs_ + "\nexit ${FAIL:-0}\n", 0755)
                    .has_value());
    setEnv("PATH", bin + ":/usr/bin:/bin");
  }
  void TearDown() override { setEnv("PATH", savedPath_); }
  size_t runs() const { return splitFields(readFile(runs_).value_or("")).size(); }

  test::PrivateTmux home_;
  std::string runs_ = home_.root() + "/runs";
  std::string dir_ = home_.root() + "/ca-certificates";
  std::string savedPath_;
};

TEST_F(TrustStoreFolder, InstallOnceRemoveAgain) {
  const std::string der = "der bytes of the proxy root";
  ASSERT_TRUE(installRootCAIn(dir_, der, true).has_value());
  auto files = crtFiles(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "zanu-code-mitm-" + CertThumbprint(der) + ".crt");
  EXPECT_EQ(readFile(dir_ + "/" + files[0]).value_or(""),
            "-----BEGIN CERTIFICATE-----\n" + base64Encode(der) + "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(runs(), 1u);

  // The same certificate as PEM is already there: nothing is written or refreshed, even unelevated.
  ASSERT_TRUE(installRootCAIn(dir_, pemOf(der), false).has_value());
  EXPECT_EQ(crtFiles(dir_).size(), 1u);
  EXPECT_EQ(runs(), 1u);

  // Removing another certificate is no error and touches nothing.
  ASSERT_TRUE(removeRootCAIn(dir_, "another", false).has_value());
  EXPECT_EQ(crtFiles(dir_).size(), 1u);
  auto unelevated = removeRootCAIn(dir_, der, false);
  ASSERT_FALSE(unelevated.has_value());
  EXPECT_TRUE(unelevated.error().message.starts_with("need_elevation: ")) << unelevated.error().message;
  ASSERT_TRUE(removeRootCAIn(dir_, pemOf(der), true).has_value());
  EXPECT_TRUE(crtFiles(dir_).empty());
  EXPECT_EQ(runs(), 2u);
}

TEST_F(TrustStoreFolder, Refusals) {
  auto empty = installRootCAIn(dir_, "", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "empty CA cert");
  auto unelevated = installRootCAIn(dir_, "der", false);
  ASSERT_FALSE(unelevated.has_value());
  EXPECT_EQ(unelevated.error().message, "need_elevation: " + dir_ + " requires root");
  EXPECT_FALSE(fileExists(dir_));

  setEnv("FAIL", "3");
  auto failed = installRootCAIn(dir_, "der", true);
  unsetEnv("FAIL");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "update-ca-certificates: exit status 3");
  EXPECT_EQ(runs(), 1u);
}

}  // namespace
}  // namespace zanu
