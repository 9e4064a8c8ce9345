#include "panes/pane_status.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/kv.h"
#include "core/redis.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "core/db.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

std::string fixture(const std::string& name) {
  return std::string(test::sourceRootPath()) + "/tests/fixtures/" + name;
}

class PaneStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  // A pane of this server (its row, and a session) whose screen shows the fixture screen (cat
  // keeps the pane open on its terminal).
  void showScreen(const std::string& session, const std::string& fixtureName) {
    ASSERT_TRUE(db()->run("INSERT OR IGNORE INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {session + ":main.0"}));
    auto screen = readFile(fixture(fixtureName));
    ASSERT_TRUE(screen.has_value()) << fixtureName;
    auto r = test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "200", "-y", "40",
                      "cat", fixture(fixtureName), "-"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::string lastLine = trimSpace(splitString(trimSpace(*screen), "\n").back());
    ASSERT_TRUE(test::eventually([&] {
      auto shown = test::tmuxCli({"capture-pane", "-t", session + ":main.0", "-p"});
      return shown && containsStr(*shown, lastLine);
    })) << fixtureName;
  }

  test::TempHome home_;
};

Json withoutTimes(Json j) {
  for (const char* k : {"checkTime", "lastUpdateAt", "timeAgo"}) j[k] = 0;
  return j;
}

TEST_F(PaneStatusTest, MissingSessionGivesOnlyIdAndCheckTime) {
  int64_t before = unixSeconds(nowTime());
  paneSt s = checkPane("w-9999", {{"agent_type", "codex"}, {"role", "dev"}});
  int64_t after = unixSeconds(nowTime());
  ASSERT_GE(s.CheckT, before);
  ASSERT_LE(s.CheckT, after);
  std::string n = std::to_string(s.CheckT);
  EXPECT_EQ(toJSON(paneStToJSON(s)),
            R"({"pane_id":"w-9999","active":false,"agent_type":null,"status":null,)"
            R"("isThinking":null,"isWaitingAuth":null,"isCompacting":null,"isWaitStartup":null,)"
            R"("isIdle":null,"contextUsage":null,"credits":null,"elapsedTime":null,"raw":null,)"
            R"("currentTask":null,"guess":null,"lastUpdateAt":null,"checkTime":)" +
                n + R"(,"timeAgo":null,"title":null})");
}

TEST_F(PaneStatusTest, StatusReadOffTheScreen) {
  struct Case {
    const char* screen;
    const char* agentType;  // the caller's settings
    const char* status;
    const char* guess;
    std::optional<int64_t> ctx;
    bool thinking, waiting, idle;
  };
  const std::vector<Case> cases = {
      {"status/codex_idle.txt", "codex", "idle", "unknown", 63, false, false, true},
      {"screens/codex_busy.txt", "codex", "working", "unknown", std::nullopt, true, false, false},
      {"screens/codex_trust.txt", "codex", "wait_auth", "unknown", std::nullopt, false, true, false},
      {"status/kiro_idle.txt", "", "idle", "kiro-cli", 45, false, false, true},
      {"status/kiro_thinking.txt", "", "thinking", "kiro-cli", std::nullopt, false, false, false},
      {"status/claude_spinner_prompt.txt", "claude", "idle", "unknown", std::nullopt, true, false,
       true},
      {"status/claude_spinner.txt", "claude", "thinking", "unknown", std::nullopt, true, false,
       false},
      {"status/claude_allow.txt", "claude", "wait_auth", "unknown", std::nullopt, false, true, true},
      // A shell prompt wins over the settings: parsed with the general rules.
      {"status/shell_prompt.txt", "codex", "idle", "shell", std::nullopt, false, false, true},
  };
  int n = 2001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    std::string session = "w-" + std::to_string(n++);
    showScreen(session, c.screen);
    PaneSettings settings;
    if (*c.agentType) settings["agent_type"] = c.agentType;
    paneSt s = checkPane(session, settings);
    EXPECT_TRUE(s.Active);
    EXPECT_EQ(s.PaneID, session);
    EXPECT_EQ(s.Status, std::optional<std::string>(c.status));
    EXPECT_EQ(s.Guess, std::optional<std::string>(c.guess));
    EXPECT_EQ(s.CtxUsage, c.ctx);
    EXPECT_EQ(s.IsThink, std::optional<bool>(c.thinking));
    EXPECT_EQ(s.IsWait, std::optional<bool>(c.waiting));
    EXPECT_EQ(s.IsIdle, std::optional<bool>(c.idle));
    EXPECT_EQ(s.LogEx, std::optional<bool>(true));
    EXPECT_EQ(s.AgentType, *c.agentType ? std::optional<std::string>(c.agentType) : std::nullopt);
  }
}

TEST_F(PaneStatusTest, KiroFooterFigures) {
  showScreen("w-2101", "status/kiro_idle.txt");
  paneSt s = checkPane("w-2101");
  EXPECT_EQ(s.Credits, std::optional<double>(0.42));
  EXPECT_EQ(s.Elapsed, std::optional<int64_t>(7));
  EXPECT_EQ(s.Raw, std::optional<std::string>(
                       "I will run the following command: git log --oneline (using tool: "
                       "execute_bash)\n ● Completed in 0.12s\n Credits: 0.42 • Time: 7s\n45% >"));
}

TEST_F(PaneStatusTest, SessionNameAndTargetGiveTheSameRecord) {
  showScreen("w-1002", "status/codex_idle.txt");
  PaneSettings settings = {{"agent_type", "codex"}, {"title", "Docs"}, {"role", "writer"},
                           {"default_model", ""}, {"other", "ignored"}};
  Json bySession = paneStToJSON(checkPane("w-1002", settings));
  Json byTarget = paneStToJSON(checkPane("w-1002:main.0", settings));
  EXPECT_EQ(toJSON(withoutTimes(bySession)), toJSON(withoutTimes(byTarget)));
  EXPECT_EQ(bySession["pane_id"], "w-1002");
  EXPECT_EQ(bySession["title"], "Docs");
  EXPECT_EQ(bySession["role"], "writer");
  EXPECT_FALSE(bySession.contains("default_model"));  // empty settings are not copied
  EXPECT_FALSE(bySession.contains("trust_level"));
  EXPECT_EQ(bySession["timeAgo"], 0);  // read off the screen: updated now
}

TEST_F(PaneStatusTest, PipeLogIsReadCleanedAndPreferredOverTheScreen) {
  // The log sits in the state folder, whatever folder the server was started from.
  std::string pane = "w-p" + std::to_string(::getpid());
  std::string path = pipeLogPath(pane);
  ASSERT_EQ(path, home_.stateRoot() + "/pipe-logs/pipe-" + pane + "_main_0.log");
  ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/pipe-logs").has_value());
  EXPECT_EQ(readPipeLog(pane), "");
  EXPECT_EQ(pipeMtime(pane), std::nullopt);

  std::string raw =
      "\x1b[1;32mKiro\x1b[0m ready\r\n"
      "draft\rtyping 45% > \rredraw\n"
      "a\x07\xc2\x85"
      "b\tc\r\n"
      "last\rfinal";
  ASSERT_TRUE(writeFileAtomic(path, raw));
  EXPECT_EQ(readPipeLog(pane + ":main.0"), "Kiro ready\ntyping 45% > \nab\tc\nfinal");

  // Only the last 32 KiB are read.
  ASSERT_TRUE(writeFileAtomic(path, std::string(40000, 'x') + "\nend"));
  EXPECT_EQ(readPipeLog(pane), std::string(32768 - 4, 'x') + "\nend");

  // With the session live, the log is what the status is read from, dated by its mtime.
  ASSERT_TRUE(writeFileAtomic(path, "Completed in 1s\n50% > \n"));
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  showScreen(pane, "status/shell_prompt.txt");
  paneSt s = checkPane(pane);
  ::unlink(path.c_str());
  EXPECT_EQ(s.Guess, std::optional<std::string>("kiro-cli"));
  EXPECT_EQ(s.Status, std::optional<std::string>("idle"));
  EXPECT_EQ(s.CtxUsage, std::optional<int64_t>(50));
  EXPECT_EQ(s.LastUpd, std::optional<int64_t>(1700000000));
  EXPECT_EQ(s.TimeAgo, std::optional<int64_t>(s.CheckT - 1700000000));
}

// The pane's output steers what stands at a log's name: a link (as the file, or as the folder),
// a named pipe or a huge sparse file reads as no log or as its bounded tail, never blocking.
TEST_F(PaneStatusTest, PipeLogReadsNoLinkNoPipeAndABoundedTail) {
  const std::string pane = "w-q" + std::to_string(::getpid());
  const std::string dir = home_.stateRoot() + "/pipe-logs";
  const std::string outside = home_.home() + "/outside";
  ASSERT_TRUE(mkdirAll(outside).has_value());
  ASSERT_TRUE(writeFileAtomic(outside + "/secret", "outside text\n"));
  ASSERT_TRUE(writeFileAtomic(outside + "/pipe-" + pane + "_main_0.log", "outside log\n"));
  const std::string log = pipeLogPath(pane);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link as the file", [&] { ASSERT_EQ(::symlink((outside + "/secret").c_str(), log.c_str()), 0); }},
      {"link as the folder", [&] { ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    if (std::string(c.name) != "link as the folder") ASSERT_TRUE(mkdirAll(dir).has_value());
    c.plant();
    EXPECT_EQ(readPipeLog(pane), "");
    EXPECT_EQ(pipeMtime(pane), std::nullopt);
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(mkdirAll(dir).has_value());
  {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{300} << 20), 0);
    ASSERT_EQ(::pwrite(fd, "tail end", 8, (off_t{300} << 20) - 8), 8);
    ::close(fd);
  }
  EXPECT_EQ(readPipeLog(pane), "tail end");  // the zero bytes before it are control characters
  EXPECT_NE(pipeMtime(pane), std::nullopt);
}

TEST(PaneStatusParse, GuessAndGeneralRules) {
  struct Case {
    std::string text;
    const char* guess;
  };
  const std::vector<Case> guesses = {
      {"▣  Build · trinity-large\nready", "opencode"},
      {"  Ask ANYTHING... \n>", "opencode"},
      {"root@box:/#", "shell"},
      {"prompt $   ", "shell"},
      {"Purpose: list files\n$", "kiro-cli"},
      {"hello\n>", "unknown"},
  };
  for (const auto& c : guesses) {
    auto lines = splitString(c.text, "\n");
    EXPECT_EQ(guessAgent(c.text, lines), c.guess) << c.text;
  }

  // Compacting outranks a prompt; a context figure above 100 % left is held at 0.
  paneSt compact = parsePane("w-1", "claude", "", "Creating summary >", {"Creating summary >"});
  EXPECT_EQ(compact.Status, std::optional<std::string>("compacting"));
  EXPECT_EQ(compact.IsCompact, std::optional<bool>(true));
  EXPECT_EQ(compact.IsThink, std::optional<bool>(true));
  paneSt codex = parsePane("w-1", "codex", "", "", {"› ", "120% left"});
  EXPECT_EQ(codex.CtxUsage, std::optional<int64_t>(0));
  EXPECT_EQ(codex.Status, std::optional<std::string>("idle"));
  // Nothing recognised: the empty word, which is still a status.
  paneSt none = parsePane("w-1", "claude", "x", "x", {"x"});
  EXPECT_EQ(none.Status, std::optional<std::string>(""));
}

// Hooks stay registered for the life of the process: each test's hooks count only its pane.
struct HookCounts {
  std::mutex mu;
  std::multiset<std::string> calls;  // "hook:pane:old->new"
  void add(const std::string& c) {
    std::lock_guard lock(mu);
    calls.insert(c);
  }
  size_t count(const std::string& c) {
    std::lock_guard lock(mu);
    return calls.count(c);
  }
  size_t size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

std::string statusJSON(const char* status) {
  paneSt s;
  s.PaneID = "w-1";
  if (status) s.Status = status;
  return toJSON(paneStToJSON(s));
}

TEST(PaneStatusHooks, ChangedStatusRunsEachHookOnceAndAFaultIsContained) {
  test::LogCapture logs;
  auto counts = std::make_shared<HookCounts>();
  const std::string pane = "hook-pane-" + std::to_string(::getpid());
  for (const char* name : {"a", "b"}) {
    RegisterHook([counts, pane, name = std::string(name)](const std::string& p, paneSt o, paneSt n) {
      if (!p.starts_with(pane)) return;
      counts->add(name + ":" + p + ":" + o.Status.value_or("<none>") + "->" +
                  n.Status.value_or("<none>"));
    });
  }
  RegisterHook([pane](const std::string& p, paneSt, paneSt) {
    if (p == pane + "-fault") throw std::runtime_error("hook exploded");
  });

  // A status that disappears fires nothing; the later change shows when the hooks have run.
  diffStatus(pane + "-gone", statusJSON("thinking"), statusJSON(nullptr));
  diffStatus(pane + "-gone", statusJSON("idle"), "not json");
  diffStatus(pane + "-same", statusJSON("idle"), statusJSON("idle"));
  diffStatus(pane, statusJSON("thinking"), statusJSON("idle"));
  diffStatus(pane + "-fault", statusJSON(nullptr), statusJSON(""));

  ASSERT_TRUE(test::eventually([&] { return counts->size() >= 4; }));
  ASSERT_TRUE(test::eventually([&] { return logs.contains("[hook] panic: hook exploded"); }));
  EXPECT_EQ(counts->count("a:" + pane + ":thinking->idle"), 1u);
  EXPECT_EQ(counts->count("b:" + pane + ":thinking->idle"), 1u);
  EXPECT_EQ(counts->count("a:" + pane + "-fault:<none>->"), 1u);
  EXPECT_EQ(counts->count("b:" + pane + "-fault:<none>->"), 1u);
  EXPECT_EQ(counts->size(), 4u);
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KV_PATH", "SAAS_MODE", "MYSQL_DSN"}) ::unsetenv(v);
  }
  void TearDown() override {
    // Back to the file store for whatever runs next in this process.
    ::setenv("REDIS_PORT", std::to_string(test::freeLoopbackPort()).c_str(), 1);
    initRedis();
    ::unsetenv("REDIS_HOST");
    ::unsetenv("REDIS_PORT");
    kvStore().reset("");
  }
  test::TempHome home_;
};

TEST_F(WatcherTest, StartClearsTheStoredStatusMapInTheFileStore) {
  ::setenv("REDIS_PORT", std::to_string(test::freeLoopbackPort()).c_str(), 1);
  initKV();
  initRedis();
  ASSERT_FALSE(redisMode());
  redisDo({"SET", "pane_status_map", R"({"w-1001:main.0":{"status":"idle"}})"});
  redisDo({"SET", "other", "kept"});
  test::LogCapture logs;
  startWatcher();
  EXPECT_EQ(redisDo({"GET", "pane_status_map"}), "");
  EXPECT_EQ(redisDo({"GET", "other"}), "kept");
  EXPECT_EQ(readFile(home_.stateRoot() + "/db/kv.json"),
            std::optional<std::string>(R"({"other":"kept"})"));
  EXPECT_TRUE(logs.contains("[watcher] disabled\n"));
}

TEST_F(WatcherTest, StartClearsTheStoredStatusMapInRedis) {
  test::RedisServer server(home_.root());
  ASSERT_TRUE(server.running());
  initKV();
  initRedis();
  ASSERT_TRUE(redisMode());
  ASSERT_EQ(redisDo({"SET", "pane_status_map", "{}"}), "OK");
  startWatcher();
  EXPECT_EQ(redisDoRaw({"EXISTS", "pane_status_map"}), "0");
}

}  // namespace
}  // namespace zanu
