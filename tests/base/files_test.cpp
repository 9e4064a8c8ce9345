#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <dirent.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace zanu {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zanu-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST(PathClean, LikeGoPathClean) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},     {"./a", "a"},        {"a/./b", "a/b"},
      {"a/../b", "b"},     {"a/..", "."},       {"a/../..", ".."},   {"../a", "../a"},
      {"../../a/../b", "../../b"},               {"/../a", "/a"},     {"/a/b/../../..", "/"},
      {"/a/b/c/..", "/a/b"}, {"abc/def/../../..", ".."}, {"..a/b", "..a/b"}, {"a/...", "a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathClean(in), want) << in;
}

TEST(PathJoin, LikeGoPathJoin) {
  EXPECT_EQ(pathJoin({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(pathJoin({"a", "", "c"}), "a/c");
  EXPECT_EQ(pathJoin({"", "", ""}), "");
  EXPECT_EQ(pathJoin({}), "");
  EXPECT_EQ(pathJoin({"", "/x"}), "/x");
  EXPECT_EQ(pathJoin({"/home/u", "../etc"}), "/home/etc");
  EXPECT_EQ(pathJoin({"a/", "/b/"}), "a/b");

  std::vector<std::tuple<std::string, std::string, std::string>> parts = {
      // path, dir, base
      {"/a/b/c.txt", "/a/b", "c.txt"}, {"c.txt", ".", "c.txt"}, {"/c", "/", "c"},
      {"a/b/", "a/b", "b"},            {"/", "/", "/"},         {"", ".", "."},
  };
  for (const auto& [p, dir, base] : parts) {
    EXPECT_EQ(pathDir(p), dir) << p;
    EXPECT_EQ(pathBase(p), base) << p;
  }
  EXPECT_TRUE(pathIsAbs("/x"));
  EXPECT_FALSE(pathIsAbs("x/y"));
}

TEST_F(TempDir, WriteFileAtomicSetsModeAndLeavesNoTemp) {
  mode_t old = ::umask(077);  // the mode must hold whatever the umask
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(writeFileAtomic(p, "first", 0644));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_TRUE(writeFileAtomic(p, "second", 0600));
  ::umask(old);
  EXPECT_EQ(readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(writeFileAtomic(p, ""));
  EXPECT_EQ(readFile(p), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(TempDir, WriteFileAtomicFailureKeepsOldFile) {
  std::string p = dir_ + "/keep.txt";
  ASSERT_TRUE(writeFileAtomic(p, "old"));
  // Renaming a file over a non-empty folder fails: the target and folder stay as they were.
  std::string target = dir_ + "/sub";
  ASSERT_TRUE(mkdirAll(target + "/inner"));
  auto st = writeFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("rename"), std::string::npos) << st.error().message;
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"keep.txt", "sub"}));
  EXPECT_FALSE(writeFileAtomic(dir_ + "/missing/x.txt", "data"));
  EXPECT_EQ(readFile(p), "old");
}

TEST_F(TempDir, ReplaceBySwapActsAsRenameForEveryKindOfTarget) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> makeTarget;
    int wantErr;
  };
  std::vector<Case> cases = {
      {"absent", [](const std::string&) {}, 0},
      {"file", [](const std::string& t) { ASSERT_TRUE(writeFileAtomic(t, "old")); }, 0},
      {"link", [this](const std::string& t) {
         ASSERT_TRUE(writeFileAtomic(dir_ + "/linked", "linked"));
         ASSERT_EQ(::symlink("linked", t.c_str()), 0);
       }, 0},
      {"empty folder", [](const std::string& t) { ASSERT_TRUE(mkdirAll(t)); }, EISDIR},
      {"full folder", [](const std::string& t) { ASSERT_TRUE(mkdirAll(t + "/inner")); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir_ + "/target";
    std::filesystem::remove_all(target);
    c.makeTarget(target);
    std::string from = dir_ + "/new.tmp";
    ASSERT_TRUE(writeFileAtomic(from, "new"));
    int err = replaceBySwap(from, target);
    EXPECT_EQ(err, c.wantErr) << errnoText(err);
    if (c.wantErr == 0) {
      EXPECT_EQ(readFile(target), "new");
      EXPECT_FALSE(fileExists(from));
    } else {
      // Refused as rename refuses: the folder is where it was, from is untouched.
      EXPECT_TRUE(isDirectory(target));
      EXPECT_EQ(readFile(from), "new");
      ::unlink(from.c_str());
    }
  }
  // A link's own target is never written through.
  EXPECT_EQ(readFile(dir_ + "/linked"), "linked");
  EXPECT_EQ(replaceBySwap(dir_ + "/missing", dir_ + "/target2"), ENOENT);
}

TEST_F(TempDir, WriteNewFileDurableCreatesOnceAndLeavesNoPartialFile) {
  mode_t old = ::umask(077);
  std::string p = dir_ + "/evt_1.enc";
  ASSERT_TRUE(writeNewFileDurable(p, "sealed", 0640));
  ::umask(old);
  EXPECT_EQ(modeOf(p), 0640u);
  // Never replaces a file of the same name.
  EXPECT_FALSE(writeNewFileDurable(p, "other", 0600));
  EXPECT_EQ(readFile(p), "sealed");
  EXPECT_FALSE(writeNewFileDurable(dir_ + "/missing/x.enc", "data", 0600));

  // A write cut short (here by the file-size limit) takes the partial file away with it.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = writeNewFileDurable(dir_ + "/big.enc", std::string(64 << 10, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("write"), std::string::npos) << st.error().message;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"evt_1.enc"});
}

TEST_F(TempDir, AppendCreatesWithModeThenAppends) {
  std::string p = dir_ + "/log.txt";
  mode_t old = ::umask(0);
  ASSERT_TRUE(appendFile(p, "a\n", 0600));
  ::umask(old);
  ASSERT_TRUE(appendFile(p, "b\n"));
  EXPECT_EQ(readFile(p), "a\nb\n");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(TempDir, MkdirAllCreatesParentsWithExactMode) {
  mode_t old = ::umask(077);
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(mkdirAll(deep, 0755));
  ::umask(old);
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_TRUE(mkdirAll(deep, 0700));  // already there: fine, left alone
  EXPECT_EQ(modeOf(deep), 0755u);

  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "x"));
  auto st = mkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("not a directory"), std::string::npos) << st.error().message;
}

TEST_F(TempDir, ReadAndExists) {
  EXPECT_FALSE(readFile(dir_ + "/none").has_value());
  EXPECT_FALSE(readFile(dir_).has_value());
  EXPECT_FALSE(fileExists(dir_ + "/none"));
  ASSERT_EQ(::symlink("dangling-target", (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(fileExists(dir_ + "/link"));
  EXPECT_FALSE(isDirectory(dir_ + "/link"));
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(writeFileAtomic(dir_ + "/big", big));
  EXPECT_EQ(readFile(dir_ + "/big"), big);
}

TEST(HomeDir, EnvironmentFirst) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/custom/home", 1);
  EXPECT_EQ(homeDir(), "/custom/home");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(homeDir().empty());  // the passwd entry
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_TRUE(pathIsAbs(executablePath()));
}

}  // namespace
}  // namespace zanu
