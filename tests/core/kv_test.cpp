#include "core/kv.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/redis.h"
#include "support/file_mode.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class KVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KV_PATH", "SAAS_MODE", "MYSQL_DSN"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"KV_PATH", "SAAS_MODE", "MYSQL_DSN"}) ::unsetenv(v);
    kvStore().reset("");
  }
  std::string defaultFile() const { return home.stateRoot() + "/db/kv.json"; }

  test::TempHome home;
};

TEST_F(KVTest, CommandTable) {
  initKV();
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
  const std::vector<Step> steps = {
      {{"LPUSH", "q", "a"}, "OK"},
      {{"LPUSH", "q", "b"}, "OK"},
      {{"LRANGE", "q", "0", "-1"}, "b\na"},
      {{"RPOP", "q"}, "a"},
      {{"RPOP", "q"}, "b"},
      {{"RPOP", "q"}, ""},
      {{"GET", "q"}, "[]"},
      {{"RPOP", "never"}, ""},
      {{"lpush", "l", "x"}, "OK"},
      {{"LPUSH", "l", "y"}, "OK"},
      {{"Lpush", "l", "z", "ignored"}, "OK"},
      {{"lrange", "l", "0", "-1"}, "z\ny\nx"},
      {{"LRANGE", "l", "5", "10"}, ""},
      {{"LRANGE", "l", "3", "-1"}, ""},
      {{"LRANGE", "l", "-2", "-1"}, "y\nx"},
      {{"LRANGE", "l", "-100", "0"}, "z"},
      {{"LRANGE", "l", "1", "100"}, "y\nx"},
      {{"LRANGE", "l", "2", "1"}, ""},
      {{"LRANGE", "l", "abc", "0"}, "z"},
      {{"LRANGE", "l", "0"}, ""},
      {{"LRANGE", "missing", "0", "-1"}, ""},
      {{"SET", "k"}, ""},
      {{"GET", "k"}, ""},
      {{"set", "k", "v"}, "OK"},
      {{"get", "k"}, "v"},
      {{"DEL", "k", "l"}, "OK"},
      {{"GET", "k"}, ""},
      {{"LLEN", "l"}, ""},
      {{"DEL", "absent"}, "OK"},
      {{"GET"}, ""},
      {{}, ""},
      // A value that is not a list counts as an empty one.
      {{"SET", "s", "not a list"}, "OK"},
      {{"LPUSH", "s", "v"}, "OK"},
      {{"GET", "s"}, "[\"v\"]"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(kvDo(steps[i].args), steps[i].reply) << "step " << i;
  }
  // DEL removed only its first key.
  EXPECT_EQ(kvDo({"LRANGE", "l", "0", "-1"}), "z\ny\nx");
}

TEST_F(KVTest, FileHoldsTheWholeMapOwnerOnly) {
  initKV();
  EXPECT_EQ(kvBackendName(), "file:" + defaultFile());
  kvDo({"SET", "a", "1"});
  EXPECT_EQ(readFile(defaultFile()), std::optional<std::string>(R"({"a":"1"})"));
  EXPECT_EQ(test::fileMode(defaultFile()), 0600u);
  EXPECT_EQ(test::fileMode(home.stateRoot() + "/db"), 0700u);

  kvDo({"LPUSH", "l", "<x>"});
  kvDo({"SET", "B", "2"});
  EXPECT_EQ(readFile(defaultFile()),
            std::optional<std::string>(R"({"B":"2","a":"1","l":"[\"\\u003cx\\u003e\"]"})"));
  // Written through a temporary sibling: nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.stateRoot() + "/db"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kv.json"});

  // A new start reads it back.
  initKV();
  EXPECT_EQ(kvDo({"GET", "a"}), "1");
  EXPECT_EQ(kvDo({"RPOP", "l"}), "<x>");
}

TEST_F(KVTest, LoadKeepsStringMembersAndIgnoresBadFiles) {
  const std::string file = home.root() + "/store.json";
  ::setenv("KV_PATH", file.c_str(), 1);
  struct Case {
    std::string content;
    std::string a;
  };
  for (const Case& tc : {Case{R"({"a":"x","n":5})", "x"}, Case{"{not json", ""},
                         Case{R"(["a"])", ""}, Case{"", ""}}) {
    ASSERT_TRUE(writeFileAtomic(file, tc.content));
    initKV();
    EXPECT_EQ(kvDo({"GET", "a"}), tc.a) << tc.content;
    EXPECT_EQ(kvDo({"GET", "n"}), "") << tc.content;
  }
}

TEST_F(KVTest, FileChoice) {
  struct Case {
    std::string var, value;
    bool memory;
  };
  for (const Case& tc : {Case{"SAAS_MODE", "1", true}, Case{"MYSQL_DSN", "u:p@/x", true},
                         Case{"SAAS_MODE", "true", false}}) {
    ::setenv(tc.var.c_str(), tc.value.c_str(), 1);
    std::filesystem::remove_all(home.stateRoot());
    initKV();
    kvDo({"SET", "a", "1"});
    EXPECT_EQ(kvDo({"GET", "a"}), "1");
    EXPECT_EQ(kvBackendName() == "memory", tc.memory) << tc.var << "=" << tc.value;
    EXPECT_EQ(fileExists(defaultFile()), !tc.memory) << tc.var << "=" << tc.value;
    ::unsetenv(tc.var.c_str());
  }

  // KV_PATH wins over SAAS_MODE; its folder is not created, so saves fail without a word.
  ::setenv("SAAS_MODE", "1", 1);
  const std::string file = home.root() + "/custom/kv.json";
  ::setenv("KV_PATH", file.c_str(), 1);
  initKV();
  EXPECT_EQ(kvBackendName(), "file:" + file);
  kvDo({"SET", "a", "1"});
  EXPECT_EQ(kvDo({"GET", "a"}), "1");
  EXPECT_FALSE(fileExists(home.root() + "/custom"));
  std::filesystem::create_directories(home.root() + "/custom");
  kvDo({"SET", "b", "2"});
  EXPECT_EQ(readFile(file), std::optional<std::string>(R"({"a":"1","b":"2"})"));
}

}  // namespace
}  // namespace zanu
