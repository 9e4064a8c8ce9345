#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "mitm/ca.h"
#include "mitm/ca_consent.h"
#include "mitm/cli.h"
#include "support/temp_home.h"

namespace zanu::mitm {
namespace {

struct CLIRun {
  int code = 0;
  std::string out, err;
};

CLIRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  CLIRun r;
  r.code = RunCLI(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A home with the proxy's CA generated, a local CA folder and fake sudo and
// update-ca-certificates first on the search path.
struct CLIFixture {
  test::TempHome home;
  std::string certPath = home.stateRoot() + "/db/mitm-ca.crt";
  std::string caDir = home.root() + "/local-ca";
  std::string binDir = home.root() + "/bin";
  std::string sudoLog = home.root() + "/sudo-args";
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  explicit CLIFixture(bool makeCA = true) {
    if (makeCA) {
      EXPECT_TRUE(LoadOrCreateCA({certPath, home.stateRoot() + "/db/mitm-ca.key", 16, 1}));
    }
    ::setenv("ZANU_LOCAL_CA_DIR", caDir.c_str(), 1);
    EXPECT_TRUE(mkdirAll(binDir, 0755));
    EXPECT_TRUE(writeFileAtomic(binDir + "/update-ca-certificates", "#!/bin/sh\nexit 0\n", 0755));
    EXPECT_TRUE(writeFileAtomic(binDir + "/sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + sudoLog + "\"\nexit ${FAKE_SUDO_EXIT:-0}\n", 0755));
    ::setenv("PATH", (binDir + ":" + oldPath).c_str(), 1);
  }
  ~CLIFixture() {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("ZANU_LOCAL_CA_DIR");
    ::unsetenv("FAKE_SUDO_EXIT");
    setElevatedForTest(std::nullopt);
  }
  std::string consentFile() const { return home.stateRoot() + "/mitm/ca-trust-consent.json"; }
};

const std::string kOK = "OK \u2014 zanu-mitm CA installed.\nRestart any TLS clients (browser etc.) so they reload trust stores.\n";

TEST(MitmCLI, WordsAndUsage) {
  auto none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, mitmUsageText());
  EXPECT_TRUE(mitmUsageText().starts_with("Usage: zanu-code mitm <command>\n\nCommands:\n"));
  EXPECT_TRUE(mitmUsageText().ends_with("without executing\n\n"));
  for (const char* h : {"help", "-h", "--help"}) {
    auto r = run({h});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, mitmUsageText());
  }
  auto frob = run({"frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_EQ(frob.err, "unknown mitm subcommand: frob\n\n" + mitmUsageText());
}

TEST(MitmCLI, ShowAndRefusals) {
  CLIFixture f(false);
  auto missing = run({"show-ca"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "cert: " + f.certPath + "\nkey:  " + f.home.stateRoot() + "/db/mitm-ca.key\n" +
                             "status: missing (start zanu-code with MITM enabled to auto-generate)\n");
  auto noCert = run({"install-ca"});
  EXPECT_EQ(noCert.code, 2);
  EXPECT_EQ(noCert.err, "error: cert not found at " + f.certPath + "\nHint: start zanu-code with MITM enabled once to auto-generate the CA.\n");
  EXPECT_FALSE(fileExists(f.sudoLog));

  ASSERT_TRUE(LoadOrCreateCA({f.certPath, f.home.stateRoot() + "/db/mitm-ca.key", 16, 1}));
  EXPECT_TRUE(run({"show-ca"}).out.ends_with("status: present\n"));
  setElevatedForTest(false);
  auto user = run({"install-ca", "--scope=user"});
  EXPECT_EQ(user.code, 1);
  EXPECT_EQ(user.err, "error: --scope=user is darwin-only (use --scope=system|nss elsewhere)\n");
  EXPECT_EQ(run({"uninstall-ca", "--scope=user"}).code, 2);
  EXPECT_EQ(run({"install-ca", "-scope", "bogus"}).err, "error: --scope must be system|user|nss|both, got \"bogus\"\n");
  auto badFlag = run({"install-ca", "--frob"});
  EXPECT_EQ(badFlag.code, 2);
  EXPECT_TRUE(badFlag.err.starts_with("flag provided but not defined: -frob\nUsage of install-ca:\n")) << badFlag.err;
  EXPECT_FALSE(fileExists(f.consentFile()));

  auto dry = run({"install-ca", "--dry-run"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out, "[system] adding " + f.certPath + " to " + f.caDir + "\n[dry-run] would add cert to " + f.caDir +
                         " via update-ca-certificates\n" + kOK);
  EXPECT_FALSE(fileExists(f.consentFile()));
  EXPECT_FALSE(fileExists(f.sudoLog));

  auto nss = run({"install-ca", "--scope=nss"});
  EXPECT_EQ(nss.code, 0);
  EXPECT_EQ(nss.err, "[nss] only relevant on Linux Chrome/Firefox; skipping\n");
  EXPECT_EQ(nss.out, kOK);
  EXPECT_NE(readFile(f.consentFile()).value_or("").find("\"source\": \"cli\""), std::string::npos);
}

TEST(MitmCLI, NotRootAsksSudoForAChild) {
  CLIFixture f;
  setElevatedForTest(false);
  std::string odd = f.home.root() + "/it's here.crt";
  ASSERT_TRUE(writeFileAtomic(odd, *readFile(f.certPath), 0644));
  auto r = run({"install-ca", "--cert", odd});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kOK);
  EXPECT_EQ(*readFile(f.sudoLog), "-n\n" + executablePath() + "\nmitm\ninstall-ca\n--scope=system\n--cert=" + odd +
                                      "\n--nickname=zanu-mitm\n--_elevated-child\n");
  EXPECT_TRUE(CATrustConsented());

  ::setenv("FAKE_SUDO_EXIT", "1", 1);
  auto refused = run({"uninstall-ca"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: elevation failed or cancelled (code 1): exit status 1\n");
  EXPECT_TRUE(CATrustConsented());
  ::unsetenv("FAKE_SUDO_EXIT");
  EXPECT_EQ(run({"uninstall-ca"}).code, 0);
  // sudo gives the child root's home: the certificate to remove is named to it, as to install-ca's.
  EXPECT_EQ(*readFile(f.sudoLog), "-n\n" + executablePath() + "\nmitm\nuninstall-ca\n--scope=system\n--cert=" + f.certPath +
                                      "\n--nickname=zanu-mitm\n--_elevated-child\n");
  EXPECT_FALSE(CATrustConsented());
  EXPECT_EQ(run({"uninstall-ca", "--cert=" + odd}).code, 0);
  EXPECT_NE(readFile(f.sudoLog)->find("\n--cert=" + odd + "\n"), std::string::npos);

  // The child reads the certificate it was given, not one under its own home.
  setElevatedForTest(true);
  std::string otherHome = f.home.root() + "/root-home";
  ASSERT_TRUE(mkdirAll(otherHome, 0700));
  std::string realHome = getenv("HOME");
  ::setenv("HOME", otherHome.c_str(), 1);
  auto child = run({"uninstall-ca", "--scope=system", "--cert=" + f.certPath, "--nickname=zanu-mitm", "--_elevated-child"});
  auto lost = run({"uninstall-ca", "--scope=system", "--cert=" + f.home.root() + "/gone.crt", "--_elevated-child"});
  ::setenv("HOME", realHome.c_str(), 1);
  EXPECT_EQ(child.code, 0) << child.err;
  EXPECT_EQ(child.out, "[system] removing zanu-mitm CA from " + f.caDir + "\n");
  EXPECT_EQ(lost.code, 1);
  EXPECT_EQ(lost.err, "error: read cert: open " + f.home.root() + "/gone.crt: no such file or directory\n");
}

TEST(MitmCLI, AsRootInstallsIntoTheLocalFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine store is written by root only";
  CLIFixture f;
  auto fp = runProcess({"openssl", "x509", "-in", f.certPath, "-noout", "-fingerprint", "-sha1"});
  ASSERT_EQ(fp.exitCode, 0);
  std::string thumb = replaceAll(trimSpace(fp.out.substr(fp.out.find('=') + 1)), ":", "");
  auto r = run({"install-ca"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[system] adding " + f.certPath + " to " + f.caDir + "\n[system] installed (thumbprint " + thumb + ")\n" + kOK);
  EXPECT_TRUE(fileExists(f.caDir + "/zanu-code-mitm-" + thumb + ".crt"));
  EXPECT_TRUE(CATrustConsented());
  EXPECT_FALSE(fileExists(f.sudoLog));
  auto u = run({"uninstall-ca"});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_FALSE(fileExists(f.caDir + "/zanu-code-mitm-" + thumb + ".crt"));
  EXPECT_FALSE(fileExists(f.consentFile()));
}

}  // namespace
}  // namespace zanu::mitm
