// The request file reader on a real home: a hard link to a file anywhere in a secret place (a
// fixed file, deep in a secret folder, below a pattern with a wildcard) is refused like the
// secret itself, other hard-linked files stay readable, a pipe is refused without waiting, and
// a file past the bound is refused whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "core/request_file.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(RequestFile, HardLinksToSecretsAreRefusedAndOthersRead) {
  test::TempHome home;
  const std::string h = home.home();
  const std::string ws = h + "/ws";
  ASSERT_TRUE(mkdirAll(ws));
  struct Case {
    std::string source;  // the file the workspace name is hard-linked to
    bool secret;
  };
  const std::vector<Case> cases = {
      {h + "/zanu-ai/global.json", true},
      {h + "/.ssh/keys/deep/id_ed25519", true},
      {h + "/zanu-ai/workers/w-7/.zanu/history/audit.ndjson", true},
      {h + "/.codex/auth.json", true},
      {h + "/store/pkg/index.js", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(mkdirAll(pathDir(c.source), 0700));
    ASSERT_TRUE(writeFileDirect(c.source, "CONTENT-" + std::to_string(n), 0600, false));
    const std::string name = ws + "/notes-" + std::to_string(n++) + ".txt";
    ASSERT_EQ(::link(c.source.c_str(), name.c_str()), 0);
    auto text = readRequestFile(name);
    if (c.secret) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, FileRefusal::Kind::Secret);
      EXPECT_EQ(text.error().refusalStatus(), 403);
      // The master's reads (secrets not asked) still reach it.
      FileReadRules master;
      master.askSecrets = false;
      EXPECT_TRUE(readRequestFile(name, master));
    } else {
      ASSERT_TRUE(text) << text.error().refusalText();
      EXPECT_EQ(*text, "CONTENT-" + std::to_string(n - 1));
    }
  }
}

// A private key under a name that tells nothing is refused by its first bytes, also through a
// descriptor that only names the file (as stat opens it); a certificate is read, the master
// reads the key, and the server's own files are not looked into.
TEST(RequestFile, PrivateKeysAreRefusedByTheirContent) {
  test::TempHome home;
  const std::string ws = home.home() + "/ws";
  ASSERT_TRUE(mkdirAll(ws));
  const std::string key = ws + "/backup.txt", cert = ws + "/ca.txt";
  ASSERT_TRUE(writeFileDirect(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n", 0600, false));
  ASSERT_TRUE(writeFileDirect(cert, "-----BEGIN CERTIFICATE-----\nMIID\n", 0644, false));
  FileReadRules master;
  master.askSecrets = false;
  FileReadRules own;
  own.secretsOnlyWhenElsewhere = true;
  struct Case {
    std::string path;
    FileReadRules rules;
    bool refused;
  };
  const std::vector<Case> cases = {{key, {}, true}, {key, master, false}, {key, own, false}, {cert, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.rules.askSecrets ? "" : " / master") + (c.rules.secretsOnlyWhenElsewhere ? " / own" : ""));
    auto text = readRequestFile(c.path, c.rules);
    if (c.refused) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, FileRefusal::Kind::Secret);
      EXPECT_EQ(text.error().refusalStatus(), 403);
    } else {
      EXPECT_TRUE(text) << text.error().refusalText();
    }
  }
  for (const std::string& path : {key, cert}) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UniqueFd named(fd);
    auto st = checkRequestFile(named.get(), path, {});
    EXPECT_EQ(!st, path == key) << path;
  }
}

TEST(RequestFile, PipesLinksAndSizes) {
  test::TempHome home;
  const std::string ws = home.home() + "/ws";
  ASSERT_TRUE(mkdirAll(ws));
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(writeFileDirect(ws + "/big", std::string(4096, 'x'), 0644, false));
  ASSERT_TRUE(writeFileDirect(ws + "/small", "ok", 0644, false));
  ASSERT_EQ(::symlink((ws + "/small").c_str(), (ws + "/to-small").c_str()), 0);
  FileReadRules bound;
  bound.maxBytes = 1024;
  FileReadRules noLinks;
  noLinks.followLinks = false;
  struct Case {
    std::string name;
    FileReadRules rules;
    std::optional<FileRefusal::Kind> refused;
  };
  const std::vector<Case> cases = {
      {"pipe", {}, FileRefusal::Kind::NotRegular},
      {".", {}, FileRefusal::Kind::NotRegular},
      {"missing", {}, FileRefusal::Kind::Missing},
      {"big", bound, FileRefusal::Kind::TooLarge},
      {"big", {}, std::nullopt},
      {"to-small", {}, std::nullopt},
      {"to-small", noLinks, FileRefusal::Kind::NotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = readRequestFile(ws + "/" + c.name, c.rules);
    if (c.refused) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, *c.refused) << text.error().refusalText();
    } else {
      EXPECT_TRUE(text) << text.error().refusalText();
    }
  }
  // Reading an opened file stops at the bound with the same refusal.
  auto f = openRequestFile(ws + "/big", {});
  ASSERT_TRUE(f);
  auto read = readOpenedFile(f->fd.get(), 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, FileRefusal::Kind::TooLarge);
  EXPECT_EQ(read.error().refusalText(), "file larger than 100 bytes");
}

}  // namespace
}  // namespace zanu
