// The managed dotfiles and the SSH key pair in a temporary home (real ssh-keygen).
#include "provisioning/dotfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "launch/start_modes.h"
#include "support/log_capture.h"
#include "support/private_tmux.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> backupsOf(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string f = e.path().filename().string();
    if (f.starts_with(name + ".bak")) out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManagedDotfile, UserFileKeptAsBackupNeverOverwritten) {
  test::PrivateTmux home;
  const std::string target = home.home() + "/.tmux.conf";
  const std::string managed(managedTmuxConf());
  ASSERT_TRUE(managed.starts_with("# zanu-code tmux.conf v2\n"));
  ASSERT_TRUE(writeFileAtomic(target, "set -g mouse off\n").has_value());

  ensureManagedDotfile(".tmux.conf", managed);
  EXPECT_EQ(readFile(target), managed);
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(readFile(target + ".bak"), "set -g mouse off\n");

  // Unchanged: nothing written, no new backup.
  ensureManagedDotfile(".tmux.conf", managed);
  EXPECT_EQ(backupsOf(home.home(), ".tmux.conf"), std::vector<std::string>{".tmux.conf.bak"});

  // A second edit keeps the first backup and adds a dated one.
  ASSERT_TRUE(writeFileAtomic(target, "set -g status on\n").has_value());
  const auto before = std::time(nullptr);
  ensureManagedDotfile(".tmux.conf", managed);
  EXPECT_EQ(readFile(target), managed);
  EXPECT_EQ(readFile(target + ".bak"), "set -g mouse off\n");
  auto backups = backupsOf(home.home(), ".tmux.conf");
  ASSERT_EQ(backups.size(), 2u);
  const std::string dated = backups[1];
  ASSERT_TRUE(dated.starts_with(".tmux.conf.bak.")) << dated;
  auto secs = parseInt64(dated.substr(std::string(".tmux.conf.bak.").size()));
  ASSERT_TRUE(secs.has_value()) << dated;
  EXPECT_GE(*secs, before);
  EXPECT_EQ(readFile(home.home() + "/" + dated), "set -g status on\n");
}

TEST(ManagedDotfile, EmptyFileOrLinkReplacedWithoutBackup) {
  test::PrivateTmux home;
  const std::string target = home.home() + "/.zanu_tmux.conf";
  ASSERT_TRUE(writeFileAtomic(home.home() + "/elsewhere", "user text\n").has_value());
  for (bool link : {false, true}) {
    ::unlink(target.c_str());
    if (link) {
      ASSERT_EQ(::symlink((home.home() + "/elsewhere").c_str(), target.c_str()), 0);
    } else {
      ASSERT_TRUE(writeFileAtomic(target, "").has_value());
    }
    ensureManagedDotfile(".zanu_tmux.conf", "managed\n");
    EXPECT_EQ(readFile(target), "managed\n") << link;
    EXPECT_EQ(modeOf(target), 0644u) << link;  // a file, no longer a link
    EXPECT_TRUE(backupsOf(home.home(), ".zanu_tmux.conf").empty()) << link;
  }
  EXPECT_EQ(readFile(home.home() + "/elsewhere"), "user text\n");
}

TEST(ManagedDotfile, DevModeLinksTheWorkingCopy) {
  test::PrivateTmux home;
  const std::string cwd = fs::current_path().string();
  const std::string target = home.home() + "/.tmux.conf";
  ASSERT_TRUE(writeFileAtomic(target, "mine\n").has_value());
  setStartModes({.devMode = true});
  ensureManagedDotfile(".tmux.conf", "managed\n");
  setStartModes({});
  EXPECT_EQ(fs::read_symlink(target).string(), cwd + "/.tmux.conf");
  EXPECT_EQ(readFile(target + ".bak"), "mine\n");
}

TEST(ManagedDotfile, ShellInitRewrittenWhenDifferent) {
  test::PrivateTmux home;
  const std::string path = home.home() + "/.zanu_shell_init";
  ensureZanuShellInit();
  const std::string text = readFile(path).value_or("");
  EXPECT_EQ(splitString(text, "\n").size(), 6u);  // five lines and the final newline
  EXPECT_TRUE(containsStr(text, ". \"$HOME/.zanu_tmux.conf\"")) << text;
  ASSERT_TRUE(writeFileAtomic(path, "edited\n").has_value());
  ensureZanuShellInit();
  EXPECT_EQ(readFile(path), text);
  EXPECT_FALSE(fileExists(path + ".bak"));
}

class SSHKeysTest : public ::testing::Test {
 protected:
  std::string ssh(const std::string& name) const { return home_.home() + "/.ssh/" + name; }
  test::PrivateTmux home_;
};

TEST_F(SSHKeysTest, KeyPairAuthorisedKeysAndConfig) {
  ASSERT_TRUE(mkdirAll(home_.home() + "/.ssh", 0755).has_value());
  ASSERT_TRUE(writeFileAtomic(ssh("authorized_keys"), "ssh-ed25519 AAAA other@host", 0644).has_value());
  ASSERT_TRUE(writeFileAtomic(ssh("config"), "Host box\n  User me", 0644).has_value());

  ensureSSHKeyPair();
  EXPECT_EQ(modeOf(home_.home() + "/.ssh"), 0700u);
  EXPECT_EQ(modeOf(ssh("id_rsa")), 0600u);
  EXPECT_EQ(modeOf(ssh("id_rsa.pub")), 0644u);
  EXPECT_EQ(modeOf(ssh("authkeys")), 0600u);
  EXPECT_EQ(modeOf(ssh("authorized_keys")), 0600u);
  EXPECT_EQ(modeOf(ssh("config")), 0600u);
  const std::string pub = trimSpace(readFile(ssh("id_rsa.pub")).value_or(""));
  ASSERT_TRUE(pub.starts_with("ssh-rsa ")) << pub;
  EXPECT_EQ(readFile(ssh("authorized_keys")), "ssh-ed25519 AAAA other@host\n" + pub + "\n");
  EXPECT_EQ(readFile(ssh("authkeys")), pub + "\n");
  EXPECT_EQ(readFile(ssh("config")), "Host box\n  User me\n\n" + std::string(kManagedSSHBlock));

  // A restart changes nothing; a deleted public key comes back from the private key.
  struct stat before {};
  ASSERT_EQ(::stat(ssh("authorized_keys").c_str(), &before), 0);
  ASSERT_EQ(::unlink(ssh("id_rsa.pub").c_str()), 0);
  test::LogCapture logs;
  ensureSSHKeyPair();
  // The rebuilt line holds the same key (ssh-keygen may or may not repeat the comment).
  const std::string rebuilt = trimSpace(readFile(ssh("id_rsa.pub")).value_or(""));
  EXPECT_TRUE(pub.starts_with(rebuilt.substr(0, rebuilt.rfind('=') + 1))) << rebuilt;
  EXPECT_TRUE(rebuilt.starts_with("ssh-rsa AAAA")) << rebuilt;
  EXPECT_EQ(modeOf(ssh("id_rsa.pub")), 0644u);
  EXPECT_TRUE(logs.contains("[startup] regenerated " + ssh("id_rsa.pub"))) << logs.text();
  struct stat after {};
  ASSERT_EQ(::stat(ssh("authorized_keys").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(ssh("config")), "Host box\n  User me\n\n" + std::string(kManagedSSHBlock));
}

TEST_F(SSHKeysTest, AuthorisedKeyWithBlanksIsNotAddedAgain) {
  ASSERT_TRUE(mkdirAll(home_.home() + "/.ssh", 0700).has_value());
  ASSERT_TRUE(writeFileAtomic(ssh("authkeys"), "  ssh-rsa KEY me@x  \nother\n", 0644).has_value());
  ensureSSHAuthKeysFile(ssh("authkeys"), "ssh-rsa KEY me@x");
  EXPECT_EQ(readFile(ssh("authkeys")), "  ssh-rsa KEY me@x  \nother\n");
  EXPECT_EQ(modeOf(ssh("authkeys")), 0600u);
  ensureSSHConfigFile(ssh("config"));
  EXPECT_EQ(readFile(ssh("config")), std::string(kManagedSSHBlock));
}

TEST(SSHKeysDeathTest, NoKeygenEndsTheProcess) {
  // The child forks from here and shares this folder: a re-run child would make one of its own
  // and, dying, leave it behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  test::PrivateTmux home;
  const std::string empty = home.root() + "/empty-bin";
  ASSERT_TRUE(mkdirAll(empty).has_value());
  auto saved = getEnv("PATH");
  setEnv("PATH", empty);
  EXPECT_EXIT(ensureSSHKeyPair(), ::testing::ExitedWithCode(1),
              "\\[startup\\] ssh-keygen not found after base tool setup: ");
  setEnv("PATH", saved.value_or(""));
  EXPECT_FALSE(fileExists(home.home() + "/.ssh/id_rsa"));
}

}  // namespace
}  // namespace zanu
