// Files in places others can write, on a real folder, by both open paths (openat2 and the no-link
// walk): a link as the file or as a folder on the way is never followed, a hard link to a file
// outside is replaced on write and refused on append, a pipe or device is refused without
// waiting, a sparse file past the bound is refused whole, and plain files read and write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "core/foreign_files.h"
#include "platform/confined_fs.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

struct Fixture {
  test::TempHome home;
  std::string ws = home.home() + "/ws";
  std::string outside = home.home() + "/outside";
  std::string secret = home.home() + "/.ssh/authorized_keys";
  Fixture() {
    EXPECT_TRUE(mkdirAll(ws + "/.zanu"));
    EXPECT_TRUE(mkdirAll(outside));
    EXPECT_TRUE(mkdirAll(pathDir(secret), 0700));
    EXPECT_TRUE(writeFileDirect(secret, "KEEP", 0600, false));
  }
  std::string secretText() const { return readFile(secret).value_or("<gone>"); }
};

class ForeignFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { forceConfinedWalkForTesting(GetParam()); }
  void TearDown() override { forceConfinedWalkForTesting(false); }
};

// What an agent may have put in its workspace before the server writes ".zanu/list.yaml".
enum class Trap { None, LinkAsFile, LinkAsFolder, HardLink, LinkAsTemp };

void lay(const Fixture& f, Trap t) {
  const std::string file = f.ws + "/.zanu/list.yaml";
  switch (t) {
    case Trap::None: break;
    case Trap::LinkAsFile: ASSERT_EQ(::symlink(f.secret.c_str(), file.c_str()), 0); break;
    case Trap::LinkAsFolder:
      ASSERT_EQ(::rmdir((f.ws + "/.zanu").c_str()), 0);
      ASSERT_EQ(::symlink(pathDir(f.secret).c_str(), (f.ws + "/.zanu").c_str()), 0);
      ASSERT_EQ(::symlink(f.secret.c_str(), (pathDir(f.secret) + "/list.yaml").c_str()), 0);
      break;
    case Trap::HardLink: ASSERT_EQ(::link(f.secret.c_str(), file.c_str()), 0); break;
    case Trap::LinkAsTemp: ASSERT_EQ(::symlink(f.secret.c_str(), (file + ".tmp").c_str()), 0); break;
  }
}

TEST_P(ForeignFiles, WritesAndAppendsNeverReachOutside) {
  struct Case {
    Trap trap;
    bool writeOk;   // a whole write replaces the name (or fails clearly)
    bool appendOk;  // an append lands in the place's own file
  };
  const std::vector<Case> cases = {
      {Trap::None, true, true},
      {Trap::LinkAsFile, true, false},
      {Trap::LinkAsFolder, false, false},
      {Trap::HardLink, true, false},
      {Trap::LinkAsTemp, true, true},
  };
  for (const Case& c : cases) {
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.trap)) + (append ? " append" : " write"));
      Fixture f;
      lay(f, c.trap);
      const ForeignPath p{f.ws, ".zanu/list.yaml"};
      Status st = append ? appendForeignFile(p, "NEW\n") : writeForeignFile(p, "NEW\n");
      EXPECT_EQ(f.secretText(), "KEEP");
      struct stat s{};
      ASSERT_EQ(::stat(f.secret.c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 07777, 0600u);
      if (append ? c.appendOk : c.writeOk) {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(readFile(f.ws + "/.zanu/list.yaml").value_or(""), "NEW\n");
        struct stat ls{};
        ASSERT_EQ(::lstat((f.ws + "/.zanu/list.yaml").c_str(), &ls), 0);
        EXPECT_TRUE(S_ISREG(ls.st_mode));
        EXPECT_EQ(ls.st_nlink, 1u);
      } else {
        EXPECT_FALSE(st);
      }
    }
  }
}

TEST_P(ForeignFiles, FoldersAreMadeWithoutFollowingLinks) {
  Fixture f;
  ASSERT_EQ(::symlink(f.outside.c_str(), (f.ws + "/handoffs").c_str()), 0);
  EXPECT_FALSE(makeForeignDirs({f.ws, "handoffs/new"}));
  EXPECT_FALSE(writeForeignFile({f.ws, "handoffs/new/a.md"}, "x"));
  EXPECT_FALSE(fileExists(f.outside + "/new"));
  // A fresh tree below the trusted folder, with the mode asked for whatever the umask.
  ASSERT_TRUE(writeForeignFile({f.ws, "a/b/c.txt"}, "hi", {.mode = 0600, .dirMode = 0700}));
  struct stat s{};
  ASSERT_EQ(::stat((f.ws + "/a/b").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((f.ws + "/a/b/c.txt").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // Writing again leaves no temporary behind.
  ASSERT_TRUE(writeForeignFile({f.ws, "a/b/c.txt"}, "again"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(f.ws + "/a/b")) entries++;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(readFile(f.ws + "/a/b/c.txt").value_or(""), "again");
}

TEST_P(ForeignFiles, ReadsRefuseLinksPipesDevicesAndSparseGiants) {
  Fixture f;
  const std::string z = f.ws + "/.zanu/";
  ASSERT_TRUE(writeFileDirect(z + "plain.json", "{}", 0644, false));
  ASSERT_EQ(::symlink(f.secret.c_str(), (z + "link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((z + "pipe.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/urandom", (z + "random.json").c_str()), 0);
  {
    UniqueFd big(::open((z + "sparse.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(big);
    ASSERT_EQ(::ftruncate(big.get(), 2ll << 30), 0);
  }
  ASSERT_EQ(::symlink(pathDir(f.secret).c_str(), (f.ws + "/linked").c_str()), 0);
  struct Case {
    std::string rel;
    std::optional<FileRefusal::Kind> refused;
  };
  const std::vector<Case> cases = {
      {".zanu/plain.json", std::nullopt},
      {".zanu/link.json", FileRefusal::Kind::NotRegular},
      {".zanu/pipe.json", FileRefusal::Kind::NotRegular},
      {".zanu/random.json", FileRefusal::Kind::NotRegular},
      {".zanu/sparse.json", FileRefusal::Kind::TooLarge},
      {".zanu/missing.json", FileRefusal::Kind::Missing},
      {"linked/authorized_keys", FileRefusal::Kind::NotRegular},
      {".zanu/../../.ssh/authorized_keys", FileRefusal::Kind::NotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto text = readForeignFile({f.ws, c.rel}, 1 << 20);
    if (!c.refused) {
      ASSERT_TRUE(text) << text.error().refusalText();
      EXPECT_EQ(*text, "{}");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, *c.refused) << text.error().refusalText();
    }
  }
  // A hard link to a listed secret is refused as one.
  const std::string keyLink = z + "key.json";
  ASSERT_TRUE(mkdirAll(f.home.home() + "/.codex", 0700));
  ASSERT_TRUE(writeFileDirect(f.home.home() + "/.codex/auth.json", "TOKEN", 0600, false));
  ASSERT_EQ(::link((f.home.home() + "/.codex/auth.json").c_str(), keyLink.c_str()), 0);
  auto key = readForeignFile({f.ws, ".zanu/key.json"}, 1 << 20);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, FileRefusal::Kind::Secret);
}

TEST_P(ForeignFiles, AppendsRefusePipesAndRenamesStayInTheFolder) {
  Fixture f;
  ASSERT_TRUE(mkdirAll(f.ws + "/logs"));
  ASSERT_EQ(::mkfifo((f.ws + "/logs/trace.log").c_str(), 0644), 0);
  // A reader on the pipe would make a plain open succeed; the append still refuses it.
  UniqueFd reader(::open((f.ws + "/logs/trace.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(appendForeignFile({f.ws, "logs/trace.log"}, "line\n"));
  ASSERT_EQ(::unlink((f.ws + "/logs/trace.log").c_str()), 0);
  ASSERT_TRUE(appendForeignFile({f.ws, "logs/trace.log"}, "one\n"));
  ASSERT_TRUE(appendForeignFile({f.ws, "logs/trace.log"}, "two\n"));
  EXPECT_EQ(readFile(f.ws + "/logs/trace.log").value_or(""), "one\ntwo\n");
  ASSERT_TRUE(renameForeign({f.ws, "logs/trace.log"}, "trace.log.1"));
  EXPECT_EQ(readFile(f.ws + "/logs/trace.log.1").value_or(""), "one\ntwo\n");
  EXPECT_FALSE(renameForeign({f.ws, "logs/trace.log.1"}, "../escaped"));
  // Removing a link removes the link, not its target.
  ASSERT_EQ(::symlink(f.secret.c_str(), (f.ws + "/logs/gone").c_str()), 0);
  ASSERT_TRUE(removeForeign({f.ws, "logs/gone"}));
  EXPECT_EQ(f.secretText(), "KEEP");
  EXPECT_FALSE(fileExists(f.ws + "/logs/gone"));
}

// A folder is kept open after its first use; what happens to it afterwards must be seen at the
// next use, with and without a scope: a kept folder never writes or reads where the path no
// longer leads link-free.
TEST_P(ForeignFiles, KeptFoldersServeOnlyWhileTheyStandWhereTheyWere) {
  enum class Change { MovedAndMadeAgain, LinkToSecretFolder, Removed };
  struct Case {
    Change change;
    bool scoped;        // the change happens inside one ForeignDirScope
    bool writeOk;       // the second write succeeds, and lands in ws/.zanu
  };
  const std::vector<Case> cases = {
      {Change::MovedAndMadeAgain, false, true},
      {Change::LinkToSecretFolder, false, false},
      {Change::Removed, false, true},
      {Change::Removed, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.change)) + (c.scoped ? " scoped" : ""));
    Fixture f;
    std::optional<ForeignDirScope> scope;
    if (c.scoped) scope.emplace();
    const ForeignPath p{f.ws, ".zanu/list.yaml"};
    ASSERT_TRUE(writeForeignFile(p, "ONE\n"));
    ASSERT_TRUE(readForeignFile(p, 1024));
    const std::string zanu = f.ws + "/.zanu";
    switch (c.change) {
      case Change::MovedAndMadeAgain:
        ASSERT_EQ(::rename(zanu.c_str(), (f.ws + "/.zanu-old").c_str()), 0);
        ASSERT_TRUE(mkdirAll(zanu));
        break;
      case Change::LinkToSecretFolder:
        ASSERT_EQ(::rename(zanu.c_str(), (f.ws + "/.zanu-old").c_str()), 0);
        ASSERT_EQ(::symlink(pathDir(f.secret).c_str(), zanu.c_str()), 0);
        ASSERT_TRUE(writeFileDirect(pathDir(f.secret) + "/list.yaml", "SECRET\n", 0600, false));
        break;
      case Change::Removed: std::filesystem::remove_all(zanu); break;
    }
    // A read finds what the path leads to now, never the folder kept from before.
    auto read = readForeignFile(p, 1024);
    if (c.change == Change::LinkToSecretFolder) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, FileRefusal::Kind::NotRegular);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, FileRefusal::Kind::Missing);
    }
    Status st = writeForeignFile(p, "TWO\n");
    Status app = appendForeignFile({f.ws, ".zanu/log.jsonl"}, "line\n");
    EXPECT_EQ(static_cast<bool>(st), c.writeOk);
    EXPECT_EQ(static_cast<bool>(app), c.writeOk);
    EXPECT_EQ(f.secretText(), "KEEP");
    EXPECT_EQ(readFile(pathDir(f.secret) + "/list.yaml").value_or("<none>"),
              c.change == Change::LinkToSecretFolder ? "SECRET\n" : "<none>");
    EXPECT_FALSE(fileExists(pathDir(f.secret) + "/log.jsonl"));
    if (c.writeOk) {
      EXPECT_EQ(readFile(zanu + "/list.yaml").value_or(""), "TWO\n");
      EXPECT_EQ(readFile(zanu + "/log.jsonl").value_or(""), "line\n");
    }
    // The folder moved away keeps what it had: nothing more is written there.
    if (c.change != Change::Removed) {
      EXPECT_EQ(readFile(f.ws + "/.zanu-old/list.yaml").value_or(""), "ONE\n");
    }
    EXPECT_FALSE(fileExists(f.ws + "/.zanu-old/log.jsonl"));
  }
}

// A file appended to is kept open for the next append, which goes through the kept descriptor
// only while the name still leads to that very file.
TEST_P(ForeignFiles, KeptAppendFilesServeOnlyWhileTheNameLeadsToThem) {
  enum class Change { None, MovedAndMadeAgain, LinkToSecret, HardLinkOutside, Pipe, ReplacedByAnother, FolderLinkedOutside };
  struct Case {
    Change change;
    bool appendOk;
    std::string after;  // what log.jsonl holds after the second append
  };
  const std::vector<Case> cases = {
      {Change::None, true, "one\ntwo\n"},
      {Change::MovedAndMadeAgain, true, "two\n"},
      {Change::LinkToSecret, false, ""},
      {Change::HardLinkOutside, false, "one\n"},
      {Change::Pipe, false, ""},
      {Change::ReplacedByAnother, true, "theirs\ntwo\n"},
      {Change::FolderLinkedOutside, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    Fixture f;
    const ForeignPath p{f.ws, ".zanu/log.jsonl"};
    const std::string file = f.ws + "/.zanu/log.jsonl";
    ASSERT_TRUE(appendForeignFile(p, "one\n"));
    switch (c.change) {
      case Change::None: break;
      case Change::MovedAndMadeAgain: ASSERT_EQ(::rename(file.c_str(), (file + ".old").c_str()), 0); break;
      case Change::LinkToSecret:
        ASSERT_EQ(::rename(file.c_str(), (file + ".old").c_str()), 0);
        ASSERT_EQ(::symlink(f.secret.c_str(), file.c_str()), 0);
        break;
      case Change::HardLinkOutside: ASSERT_EQ(::link(file.c_str(), (f.outside + "/log.jsonl").c_str()), 0); break;
      case Change::Pipe:
        ASSERT_EQ(::rename(file.c_str(), (file + ".old").c_str()), 0);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        break;
      case Change::ReplacedByAnother:
        ASSERT_EQ(::rename(file.c_str(), (file + ".old").c_str()), 0);
        ASSERT_TRUE(writeFileDirect(file, "theirs\n", 0644, false));
        break;
      case Change::FolderLinkedOutside:
        // The folder moved away (the kept file with it) and a link to a folder outside that
        // holds the very file kept open.
        ASSERT_EQ(::rename((f.ws + "/.zanu").c_str(), (f.outside + "/zanu").c_str()), 0);
        ASSERT_EQ(::symlink((f.outside + "/zanu").c_str(), (f.ws + "/.zanu").c_str()), 0);
        break;
    }
    EXPECT_EQ(static_cast<bool>(appendForeignFile(p, "two\n")), c.appendOk);
    EXPECT_EQ(f.secretText(), "KEEP");
    if (c.change == Change::FolderLinkedOutside) {
      EXPECT_EQ(readFile(f.outside + "/zanu/log.jsonl").value_or(""), "one\n");
    } else if (c.change != Change::LinkToSecret && c.change != Change::Pipe) {
      EXPECT_EQ(readFile(file).value_or("<none>"), c.after);
    }
    // The file moved away, or linked outside, holds only the first line.
    if (fileExists(file + ".old")) {
      EXPECT_EQ(readFile(file + ".old").value_or(""), "one\n");
    }
    if (c.change == Change::HardLinkOutside) {
      EXPECT_EQ(readFile(f.outside + "/log.jsonl").value_or(""), "one\n");
    }
  }
}

// A kept folder serves only while every element of its path leads to it without a link: after
// a turn's writes in ".zanu/history/chat/c1", one element of that path (".zanu" first) is moved
// outside the workspace and a link to it put in its place. The folder kept open is then reached
// through the link only: nothing is read, written or appended there any more. Each turn runs
// with or without a scope of its own; a scoped turn first writes in ".zanu", so the folders
// below are looked for from there.
TEST_P(ForeignFiles, KeptFoldersServeOnlyWhileNoElementOfTheirPathIsALink) {
  const std::vector<std::string> elems = {".zanu", "history", "chat", "c1"};
  for (size_t c = 0; c < 2 * elems.size(); c++) {
    const bool scoped = c >= elems.size();
    const size_t linked = c % elems.size();
    SCOPED_TRACE("link at " + elems[linked] + (scoped ? ", scoped" : ""));
    Fixture f;
    const std::string rel = ".zanu/history/chat/c1";
    const ForeignPath current{f.ws, rel + "/current.json"}, usage{f.ws, rel + "/usage.jsonl"},
        composition{f.ws, rel + "/composition.jsonl"};
    std::optional<ForeignDirScope> turn;
    if (scoped) turn.emplace();
    ASSERT_TRUE(appendForeignFile({f.ws, ".zanu/top.jsonl"}, "one\n"));
    ASSERT_TRUE(writeForeignFile(current, "ONE\n"));
    ASSERT_TRUE(appendForeignFile(usage, "one\n"));
    ASSERT_TRUE(appendForeignFile(composition, "one\n"));
    ASSERT_TRUE(readForeignFile(current, 1024));
    turn.reset();
    std::string at = f.ws;
    for (size_t i = 0; i <= linked; i++) at += "/" + elems[i];
    const std::string moved = f.outside + "/moved";
    ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), at.c_str()), 0);
    std::string outsideFolder = moved;
    for (size_t i = linked + 1; i < elems.size(); i++) outsideFolder += "/" + elems[i];
    // The path still leads to the very folder kept open, through the link.
    struct stat through{};
    ASSERT_EQ(::stat((f.ws + "/" + rel).c_str(), &through), 0);
    if (scoped) {
      turn.emplace();
      (void)appendForeignFile({f.ws, ".zanu/top.jsonl"}, "two\n");
    }

    EXPECT_FALSE(appendForeignFile(usage, "two\n"));
    EXPECT_FALSE(appendForeignFile(composition, "two\n"));
    EXPECT_FALSE(writeForeignFile(current, "TWO\n"));
    EXPECT_FALSE(createForeignFile({f.ws, rel + "/new.json"}, "NEW\n"));
    auto read = readForeignFile(current, 1024);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().kind, FileRefusal::Kind::NotRegular);
    }
    EXPECT_EQ(readFile(outsideFolder + "/usage.jsonl").value_or(""), "one\n");
    EXPECT_EQ(readFile(outsideFolder + "/composition.jsonl").value_or(""), "one\n");
    EXPECT_EQ(readFile(outsideFolder + "/current.json").value_or(""), "ONE\n");
    EXPECT_FALSE(fileExists(outsideFolder + "/new.json"));
  }
}

// A kept append file unused for a while is let go: a removed log's space is not held for good.
TEST(ForeignAppendKept, LetGoOnceUnused) {
  Fixture f;
  setForeignAppendIdleForTesting(std::chrono::milliseconds(50));
  const std::string file = f.ws + "/.zanu/gone.jsonl";
  auto heldOpen = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(file)) return true;
    }
    return false;
  };
  ASSERT_TRUE(appendForeignFile({f.ws, ".zanu/gone.jsonl"}, "line\n"));
  EXPECT_TRUE(heldOpen());
  ASSERT_EQ(::unlink(file.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // Any later append looks over the kept files.
  ASSERT_TRUE(appendForeignFile({f.ws, ".zanu/other.jsonl"}, "line\n"));
  EXPECT_FALSE(heldOpen());
  setForeignAppendIdleForTesting(std::chrono::seconds(10));
}

// Within one scope, two places whose trusted folder and path run together into the same text
// ("a" + "b" and "ab" + "") are two folders.
TEST(ForeignDirScopeKeys, RootAndPathAreNotRunTogether) {
  test::TempHome home;
  const std::string t = home.home();
  ASSERT_TRUE(mkdirAll(t + "/a/b"));
  ASSERT_TRUE(mkdirAll(t + "/ab"));
  ForeignDirScope scope;
  ASSERT_TRUE(writeForeignFile({t + "/a", "b/f.txt"}, "in a/b"));
  ASSERT_TRUE(writeForeignFile({t + "/ab", "f.txt"}, "in ab"));
  EXPECT_EQ(readFile(t + "/a/b/f.txt").value_or(""), "in a/b");
  EXPECT_EQ(readFile(t + "/ab/f.txt").value_or(""), "in ab");
}

TEST(ForeignPathSplit, BelowRootOnly) {
  auto p = foreignPathUnder("/home/u/ws/", "/home/u/ws/.zanu/todos.yaml");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root, "/home/u/ws");
  EXPECT_EQ(p->rel, ".zanu/todos.yaml");
  EXPECT_EQ(p->full(), "/home/u/ws/.zanu/todos.yaml");
  EXPECT_EQ(p->parent().rel, ".zanu");
  EXPECT_FALSE(foreignPathUnder("/home/u/ws", "/home/u/ws"));
  EXPECT_FALSE(foreignPathUnder("/home/u/ws", "/home/u/wsx/a"));
  EXPECT_FALSE(foreignPathUnder("/home/u/ws", "/home/u/ws/../x"));
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, ForeignFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Walk") : std::string("Openat2"); });

}  // namespace
}  // namespace zanu
