#include "workspace/fs_search.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "hub/chat_client.h"
#include "hub/chat_hub.h"
#include "support/eventually.h"
#include "support/ws_test_client.h"
#include "workspace/fs_favorites.h"
#include "workspace/fs_fixture.h"
#include "workspace/fs_watch.h"

namespace zanu {
namespace {

using test::TestResponse;
const std::string kAgentQuery = "agent_id=w-5002";

class FsSearch : public test::FsRoutesFixture {
 protected:
  void SetUp() override {
    FsRoutesFixture::SetUp();
    savedPath_ = getEnv("PATH").value_or("");
    // Generous budgets, the start's room too: the suite runs on a busy machine, where a search
    // program may take seconds to start. The deadline tests set their own.
    setFsSearchBudgetsForTesting({std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20),
                                  std::chrono::seconds(20)});
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    setFsSearchBudgetsForTesting({});
  }
  // PATH holding only links to these programs (by the name given, to the real program).
  void onlyPrograms(const std::vector<std::pair<std::string, std::string>>& progs) {
    std::string bin = home_.root() + "/bin-" + std::to_string(++bins_);
    ASSERT_TRUE(mkdirAll(bin).has_value());
    ::setenv("PATH", savedPath_.c_str(), 1);
    for (const auto& [name, real] : progs) {
      std::string target = lookPath(real);
      ASSERT_FALSE(target.empty()) << real;
      ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + name).c_str()), 0);
    }
    ::setenv("PATH", bin.c_str(), 1);
  }
  std::vector<std::string> paths(const Json& j) {
    std::vector<std::string> out;
    for (const auto& m : j["matches"]) out.push_back(m["path"]);
    return out;
  }
  std::string savedPath_;
  int bins_ = 0;
};

TEST(FsSearchScoring, ScoresNamesBeforePathsAndTiesByPath) {
  auto m = scoreAndSort({"/w/notes/reader.txt", "/w/docs/read.md", "/w/lib/read/x.txt", "/w/zzz", "/other/read"}, "Read", "/w");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].path, "docs/read.md");
  EXPECT_NEAR(m[0].score, 1 - 7.0 / 4096, 1e-12);
  EXPECT_EQ(m[1].path, "notes/reader.txt");
  EXPECT_NEAR(m[1].score, 1 - 10.0 / 4096, 1e-12);
  EXPECT_EQ(m[2].path, "lib/read/x.txt");
  EXPECT_NEAR(m[2].score, 0.4 - 4.0 / 15 - 14.0 / 4096, 1e-12);
  EXPECT_EQ(m[3].path, "zzz");  // no match: kept, score 0, last
  EXPECT_EQ(m[3].score, 0);
  auto t = scoreAndSort({"/w/a.txt", "/w/B.txt"}, ".txt", "/w");
  EXPECT_EQ(t[0].path, "B.txt");
  EXPECT_EQ(escapeFindGlob("a*b?[c]"), "a[*]b[?][[]c]");
  EXPECT_EQ(splitLines("a\n \nb\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST_F(FsSearch, FindsFilesWithEachBackend) {
  put("notes/reader.txt", "");
  put("docs/read.md", "");
  put("lib/read/x.txt", "");
  put(".git/read.cfg", "");
  put("node_modules/read.js", "");
  put("a*b.txt", "");
  put("axb.txt", "");
  auto j = json(get("/api/fs/search?" + kAgentQuery + "&q=read"));
  EXPECT_EQ(j["backend"], "fd");
  auto p = paths(j);
  ASSERT_GE(p.size(), 2u) << j;
  EXPECT_EQ(p[0], "docs/read.md");
  EXPECT_EQ(p[1], "notes/reader.txt");
  EXPECT_NEAR(j["matches"][0]["score"].get<double>(), 1 - 7.0 / 4096, 1e-12);
  for (const auto& x : p) {
    EXPECT_FALSE(x.starts_with(".git/")) << x;
    EXPECT_FALSE(x.starts_with("node_modules/")) << x;
  }
  onlyPrograms({{"fdfind", "fdfind"}});
  EXPECT_EQ(json(get("/api/fs/search?" + kAgentQuery + "&q=reader"))["backend"], "fd");
  onlyPrograms({{"find", "find"}});
  auto f = json(get("/api/fs/search?" + kAgentQuery + "&q=a*"));
  EXPECT_EQ(f["backend"], "find");
  EXPECT_EQ(paths(f), std::vector<std::string>{"a*b.txt"});
}

TEST_F(FsSearch, QueryLimitsAndFolders) {
  EXPECT_EQ(json(get("/api/fs/search?q=%20")), (Json{{"matches", Json::array()}, {"elapsed_ms", 0}, {"backend", "noop"}}));
  for (int i = 0; i < 130; i++) put("many/f" + std::to_string(i) + ".txt", "");
  for (const char* limit : {"0", "-5", "501", "x"}) {
    auto j = json(get("/api/fs/search?" + kAgentQuery + "&q=.txt&limit=" + limit));
    EXPECT_EQ(j["matches"].size(), 100u) << limit;
    EXPECT_EQ(j["truncated"], true) << limit;
  }
  EXPECT_EQ(json(get("/api/fs/search?" + kAgentQuery + "&q=f1&limit=500&dir=many"))["matches"].size(), 41u);
  EXPECT_EQ(detail(get("/api/fs/search?" + kAgentQuery + "&q=x&dir=../../x")), "path_outside_workspace");
  EXPECT_EQ(detail(get("/api/fs/search?q=x")), "missing_agent_id");
}

// Every core busy (twice over) and the default budgets: the search still finds its file.
TEST_F(FsSearch, FindsAFileWhileEveryCoreIsBusy) {
  put("notes/tracked-notes.txt", "");
  put("other/readme.md", "");
  setFsSearchBudgetsForTesting({});
  std::atomic<bool> spin{true};
  std::vector<std::jthread> busy;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); i++) {
    busy.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int i = 0; i < 3; i++) {
    auto j = json(get("/api/fs/search?" + kAgentQuery + "&q=tracked"));
    EXPECT_EQ(paths(j), std::vector<std::string>{"notes/tracked-notes.txt"}) << j;
    EXPECT_FALSE(j.contains("truncated")) << j;
  }
  spin = false;
}

// A budget that ends answers the files found until then, whole lines only, marked truncated.
TEST_F(FsSearch, SearchCutByItsBudgetAnswersWhatItFoundMarkedTruncated) {
  // Output well over a pipe's buffer, so the search cannot have finished when it is cut.
  const std::string dir = "deep-" + std::string(200, 'd');
  std::set<std::string> all;
  for (int i = 0; i < 400; i++) {
    std::string rel = dir + "/hit-" + std::to_string(i) + "-" + std::string(100, 'n') + ".txt";
    put(rel, "");
    all.insert(rel);
  }
  auto whole = json(get("/api/fs/search?" + kAgentQuery + "&q=hit&limit=500"));
  EXPECT_EQ(whole["matches"].size(), all.size());
  EXPECT_FALSE(whole.contains("truncated"));

  // No time at all once results flow: the answer is what the first read brought.
  setFsSearchBudgetsForTesting({.search = std::chrono::milliseconds(0), .searchStart = std::chrono::seconds(60)});
  auto cut = json(get("/api/fs/search?" + kAgentQuery + "&q=hit&limit=500"));
  EXPECT_EQ(cut["truncated"], true) << cut;
  EXPECT_GT(cut["matches"].size(), 0u);
  EXPECT_LT(cut["matches"].size(), all.size());
  for (const auto& p : paths(cut)) EXPECT_TRUE(all.contains(p)) << p;

  // Nothing written within the start room: an empty answer, marked truncated, and no child left.
  std::string bin = home_.root() + "/slow-bin";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  std::string pidFile = home_.root() + "/fd.pid";
  ASSERT_TRUE(writeFileDirect(bin + "/fd", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 30\n", 0755, false)
                  .has_value());
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  setFsSearchBudgetsForTesting({.search = std::chrono::seconds(20), .searchStart = std::chrono::milliseconds(300)});
  auto none = json(get("/api/fs/search?" + kAgentQuery + "&q=hit"));
  EXPECT_EQ(none["matches"], Json::array());
  EXPECT_EQ(none["truncated"], true);
  auto pid = parseInt64(trimSpace(readFile(pidFile).value_or("")));
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(test::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
}

TEST_F(FsSearch, GrepReadsRipgrepMatches) {
  put("a.txt", "first\nsome Needle here\n");
  put("long.txt", std::string(600, 'x') + "needle" + std::string(394, 'y') + "\n");
  put(".git/hit.txt", "needle\n");
  put("node_modules/hit.txt", "needle\n");
  auto j = json(get("/api/fs/grep?" + kAgentQuery + "&q=needle"));
  ASSERT_EQ(j["matches"].size(), 2u) << j;
  EXPECT_FALSE(j.contains("truncated"));
  Json byPath;
  for (const auto& m : j["matches"]) byPath[m["path"].get<std::string>()] = m;
  EXPECT_EQ(byPath["a.txt"]["line"], 2);
  EXPECT_EQ(byPath["a.txt"]["col"], 6);
  EXPECT_EQ(byPath["a.txt"]["text"], "some Needle here");
  EXPECT_EQ(byPath["long.txt"]["col"], 601);
  EXPECT_EQ(byPath["long.txt"]["text"], std::string(400, 'x') + "\u2026");
  EXPECT_EQ(json(get("/api/fs/grep?" + kAgentQuery + "&q=needle&case=1"))["matches"].size(), 1u);
  EXPECT_EQ(json(get("/api/fs/grep?" + kAgentQuery + "&q=N..dle"))["matches"].size(), 0u);
  EXPECT_EQ(json(get("/api/fs/grep?" + kAgentQuery + "&q=N..dle&regex=1"))["matches"].size(), 2u);

  for (int f = 0; f < 30; f++) {
    std::string text;
    for (int i = 0; i < 10; i++) text += "match line\n";
    put("bulk/f" + std::to_string(f) + ".txt", text);
  }
  auto cut = json(get("/api/fs/grep?" + kAgentQuery + "&q=match%20line&limit=250"));
  EXPECT_EQ(cut["matches"].size(), 250u);
  EXPECT_EQ(cut["truncated"], true);
  auto whole = json(get("/api/fs/grep?" + kAgentQuery + "&q=match%20line&limit=1000"));
  EXPECT_EQ(whole["matches"].size(), 300u);
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_EQ(json(get("/api/fs/grep?" + kAgentQuery + "&q=match%20line&limit=1001"))["matches"].size(), 200u);
  EXPECT_EQ(json(get("/api/fs/grep?" + kAgentQuery + "&q=%20")), (Json{{"matches", Json::array()}, {"elapsed_ms", 0}}));

  onlyPrograms({});
  auto none = get("/api/fs/grep?q=");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(detail(none), "ripgrep_not_installed");
}

TEST_F(FsSearch, GrepStoppedByTheDeadlineSaysTruncatedAndLeavesNoProcess) {
  std::string bin = home_.root() + "/slow-bin";
  ASSERT_TRUE(mkdirAll(bin).has_value());
  std::string pidFile = home_.root() + "/rg.pid";
  ASSERT_TRUE(writeFileDirect(bin + "/rg",
                              "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 30\n", 0755, false)
                  .has_value());
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  setFsSearchBudgetsForTesting({std::chrono::seconds(20), std::chrono::milliseconds(500), std::chrono::seconds(20)});
  auto j = json(get("/api/fs/grep?" + kAgentQuery + "&q=x"));
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["matches"], Json::array());
  auto pid = parseInt64(trimSpace(readFile(pidFile).value_or("")));
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(test::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));

  // What arrived before the deadline is answered; a line cut in half is not.
  const std::string match = toJSON(Json{{"type", "match"},
                                        {"data", {{"path", {{"text", ws_ + "/a.txt"}}},
                                                  {"lines", {{"text", "found x\n"}}},
                                                  {"line_number", 3}}}});
  ASSERT_TRUE(writeFileDirect(bin + "/rg", "#!/bin/sh\nprintf '%s\\n{\"type\":\"ma' '" + match + "'\nexec sleep 30\n", 0755, false)
                  .has_value());
  auto some = json(get("/api/fs/grep?" + kAgentQuery + "&q=x"));
  EXPECT_EQ(some["truncated"], true);
  ASSERT_EQ(some["matches"].size(), 1u) << some;
  EXPECT_EQ(some["matches"][0]["path"], "a.txt");
  EXPECT_EQ(some["matches"][0]["line"], 3);
}

TEST_F(FsSearch, GrepLeavesCredentialsOutForLesserTokens) {
  addPane("w-5009:main.0", "~");
  std::string reader = tokenWith("termd_read");
  auto r = call("GET", "/api/fs/grep?agent_id=w-5009&q=api_token", "", {}, reader);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json grepped = json(r);  // loops must not run over a destroyed temporary
  for (const auto& m : grepped["matches"]) EXPECT_NE(m["path"], "zanu-ai/global.json");
  auto s = call("GET", "/api/fs/search?agent_id=w-5009&q=global.json", "", {}, reader);
  const Json searched = json(s);
  for (const auto& m : searched["matches"]) EXPECT_NE(m["path"], "zanu-ai/global.json");
  auto full = json(get("/api/fs/grep?agent_id=w-5009&q=api_token"));
  bool seen = false;
  for (const auto& m : full["matches"]) seen = seen || m["path"] == "zanu-ai/global.json";
  EXPECT_TRUE(seen) << full;
  auto d = call("GET", "/api/fs/diff?agent_id=w-5009&path=zanu-ai/global.json&base=mtime", "", {}, reader);
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(detail(d), "permission_denied");
}

using test::git;
using test::gitOut;

TEST_F(FsSearch, DiffAgainstHeadIndexAndTime) {
  git(ws_, {"init", "-q"});
  put("c.txt", "committed\n");
  git(ws_, {"add", "c.txt"});
  git(ws_, {"commit", "-q", "-m", "c"});
  put("c.txt", "changed\n");
  put("new.txt", "fresh\n");
  EXPECT_EQ(json(get("/api/fs/diff?" + kAgentQuery + "&path=c.txt&base=head")),
            (Json{{"a", "committed\n"}, {"b", "changed\n"}, {"mode", "head"}}));
  EXPECT_EQ(json(get("/api/fs/diff?" + kAgentQuery + "&path=c.txt"))["mode"], "head");
  EXPECT_EQ(json(get("/api/fs/diff?" + kAgentQuery + "&path=new.txt&base=index")),
            (Json{{"a", ""}, {"b", "fresh\n"}, {"mode", "index"}}));
  EXPECT_EQ(json(get("/api/fs/diff?" + kAgentQuery + "&path=c.txt&base=mtime")),
            (Json{{"a", "changed\n"}, {"b", ""}, {"mode", "mtime"}}));
  EXPECT_EQ(detail(get("/api/fs/diff?" + kAgentQuery + "&path=c.txt&base=HEAD")), "unknown_base");
  ::setenv("ZANU_FS_READ_MAX_BYTES", "3", 1);
  EXPECT_EQ(json(get("/api/fs/diff?" + kAgentQuery + "&path=c.txt"))["b"], "");
  ::unsetenv("ZANU_FS_READ_MAX_BYTES");
  // A workspace below the repository's top diffs its own file.
  put("sub/s.txt", "in sub\n");
  git(ws_, {"add", "sub/s.txt"});
  git(ws_, {"commit", "-q", "-m", "s"});
  put("sub/s.txt", "edited\n");
  addPane("w-5010:main.0", ws_ + "/sub");
  EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5010&path=s.txt"))["a"], "in sub\n");
}

// A repository with "f.txt" committed and another text of it staged.
void stagedRepo(const std::string& dir) {
  ASSERT_TRUE(mkdirAll(dir).has_value());
  git(dir, {"init", "-q"});
  ASSERT_TRUE(writeFileDirect(dir + "/f.txt", "committed\n", 0644, false).has_value());
  git(dir, {"add", "f.txt"});
  git(dir, {"commit", "-q", "-m", "c"});
  ASSERT_TRUE(writeFileDirect(dir + "/f.txt", "staged\n", 0644, false).has_value());
  git(dir, {"add", "f.txt"});
  ASSERT_TRUE(writeFileDirect(dir + "/f.txt", "working\n", 0644, false).has_value());
}

// The repository is the agent's: a program its configuration names never runs, whether the
// configuration is in ".git" or in a git folder a ".git" file names, and the texts still come.
TEST_F(FsSearch, DiffRunsNothingTheRepositoryNames) {
  const std::string marker = home_.root() + "/ran";
  const std::string script = home_.root() + "/program.sh";
  ASSERT_TRUE(writeFileDirect(script, "#!/bin/sh\ntouch '" + marker + "'\necho x\n", 0755, false).has_value());
  struct Case {
    std::string name;
    bool dotGitFile;
    std::vector<std::vector<std::string>> config;
  };
  const std::vector<Case> cases = {
      {"fsmonitor in .git", false, {{"core.fsmonitor", script}}},
      {"fsmonitor through a .git file", true, {{"core.fsmonitor", script}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home_.home() + "/repo" + std::to_string(++n);
    stagedRepo(dir);
    if (c.dotGitFile) {
      std::filesystem::rename(dir + "/.git", dir + "/repo2");
      ASSERT_TRUE(writeFileDirect(dir + "/.git", "gitdir: repo2\n", 0644, false).has_value());
    }
    for (const auto& kv : c.config) git(dir, {"config", kv[0], kv[1]});
    const std::string pane = "w-53" + std::to_string(10 + n);
    addPane(pane + ":main.0", dir);
    EXPECT_EQ(json(get("/api/fs/diff?agent_id=" + pane + "&path=f.txt&base=index")),
              (Json{{"a", "staged\n"}, {"b", "working\n"}, {"mode", "index"}}));
    EXPECT_EQ(json(get("/api/fs/diff?agent_id=" + pane + "&path=f.txt&base=head"))["a"], "committed\n");
    EXPECT_FALSE(exists(marker));
    ::unlink(marker.c_str());
  }
}

// A ".git" that leads out of the workspace, by a file, a link, or links inside it, shows nothing
// of the repository it leads to.
TEST_F(FsSearch, DiffShowsNothingOfARepositoryOutsideTheWorkspace) {
  const std::string other = outside_ + "/repo";
  stagedRepo(other);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {".git file naming it", [&](const std::string& d) {
         ASSERT_TRUE(writeFileDirect(d + "/.git", "gitdir: " + other + "/.git\n", 0644, false).has_value());
       }},
      {".git file naming it relatively", [&](const std::string& d) {
         auto rel = std::filesystem::relative(other + "/.git", d).string();
         ASSERT_TRUE(writeFileDirect(d + "/.git", "gitdir: " + rel + "\n", 0644, false).has_value());
       }},
      {".git a link to it", [&](const std::string& d) {
         ASSERT_EQ(::symlink((other + "/.git").c_str(), (d + "/.git").c_str()), 0);
       }},
      {"index and objects links into it", [&](const std::string& d) {
         git(d, {"init", "-q"});
         std::filesystem::remove_all(d + "/.git/objects");
         ASSERT_EQ(::symlink((other + "/.git/objects").c_str(), (d + "/.git/objects").c_str()), 0);
         ASSERT_EQ(::symlink((other + "/.git/index").c_str(), (d + "/.git/index").c_str()), 0);
         ASSERT_TRUE(writeFileDirect(d + "/.git/HEAD", gitOut(other, {"rev-parse", "HEAD"}), 0644, false).has_value());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home_.home() + "/ws-out" + std::to_string(++n);
    ASSERT_TRUE(mkdirAll(dir).has_value());
    ASSERT_TRUE(writeFileDirect(dir + "/f.txt", "mine\n", 0644, false).has_value());
    c.plant(dir);
    const std::string pane = "w-54" + std::to_string(10 + n);
    addPane(pane + ":main.0", dir);
    for (const std::string base : {"index", "head"}) {
      EXPECT_EQ(json(get("/api/fs/diff?agent_id=" + pane + "&path=f.txt&base=" + base)),
                (Json{{"a", ""}, {"b", "mine\n"}, {"mode", base}}));
    }
  }
}

// What git keeps is read in each form git writes it: loose and packed objects, deltas by
// offset and by name, packed refs, a detached HEAD, index versions 2 to 4, a git folder a ".git"
// file names inside the workspace; each text is the one git itself shows.
TEST_F(FsSearch, DiffReadsWhatGitKeepsInEachForm) {
  const std::string dir = home_.home() + "/forms";
  ASSERT_TRUE(mkdirAll(dir + "/deep/er").has_value());
  git(dir, {"init", "-q"});
  std::string text;
  for (int i = 0; i < 400; i++) text += "line " + std::to_string(i) + " of a text long enough to be stored as a delta\n";
  for (int v = 0; v < 4; v++) {
    text += "version " + std::to_string(v) + "\n";
    ASSERT_TRUE(writeFileDirect(dir + "/deep/er/f.txt", text, 0644, false).has_value());
    ASSERT_TRUE(writeFileDirect(dir + "/top.txt", std::to_string(v), 0644, false).has_value());
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "v" + std::to_string(v)});
  }
  ASSERT_TRUE(writeFileDirect(dir + "/deep/er/f.txt", text + "staged\n", 0644, false).has_value());
  git(dir, {"add", "deep/er/f.txt"});
  const std::string branch = trimSpace(gitOut(dir, {"symbolic-ref", "HEAD"}));
  addPane("w-5501:main.0", dir);
  addPane("w-5502:main.0", dir + "/deep");
  struct Step {
    std::string name;
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<Step> steps = {
      {"loose", {}},
      // HEAD detached at an older commit, whose texts a pack keeps as deltas.
      {"packed by offset", {{"gc", "-q", "--aggressive"}, {"update-ref", "--no-deref", "HEAD", "HEAD~2"}}},
      {"packed by name", {{"-c", "repack.useDeltaBaseOffset=false", "repack", "-q", "-adf"}}},
      {"index version 4 and packed refs", {{"update-index", "--index-version", "4"}, {"symbolic-ref", "HEAD", branch},
                                           {"pack-refs", "--all"}}},
      {"index version 3", {{"update-index", "--index-version", "3"}, {"add", "-N", "new.txt"}}},
  };
  ASSERT_TRUE(writeFileDirect(dir + "/new.txt", "not yet added\n", 0644, false).has_value());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& cmd : step.commands) git(dir, cmd);
    for (const std::string base : {"head", "index"}) {
      const std::string object = (base == "head" ? "HEAD" : "") + std::string(":deep/er/f.txt");
      EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5501&path=deep/er/f.txt&base=" + base))["a"],
                gitOut(dir, {"show", object})) << base;
      EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5502&path=er/f.txt&base=" + base))["a"],
                gitOut(dir, {"show", object})) << base;
    }
    EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5501&path=top.txt"))["a"], gitOut(dir, {"show", "HEAD:top.txt"}));
  }
  EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5501&path=new.txt&base=index"))["a"], "");
  // A git folder named by a ".git" file inside the workspace is the repository's.
  std::filesystem::rename(dir + "/.git", dir + "/deep/gitdir");
  ASSERT_TRUE(writeFileDirect(dir + "/.git", "gitdir: deep/gitdir\n", 0644, false).has_value());
  EXPECT_EQ(json(get("/api/fs/diff?agent_id=w-5501&path=deep/er/f.txt&base=index"))["a"], text + "staged\n");
}

class FsFavorites : public test::FsRoutesFixture {};

TEST_F(FsFavorites, AddDuplicateRemoveAndLegacy) {
  auto add = post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "./src/a.go"}});
  ASSERT_EQ(add.status, 200) << add.body;
  auto j = json(add);
  EXPECT_EQ(j["success"], true);
  ASSERT_EQ(j["favorites"]["items"].size(), 1u);
  EXPECT_EQ(j["favorites"]["items"][0]["path"], "src/a.go");
  EXPECT_EQ(j["favorites"]["items"][0]["name"], "a.go");
  EXPECT_NEAR(j["favorites"]["items"][0]["added"].get<double>(), static_cast<double>(::time(nullptr)), 5);
  std::string file = ws_ + "/.zanu/favorites.json";
  std::string before = readFile(file).value_or("");
  EXPECT_FALSE(before.ends_with("\n"));
  EXPECT_EQ(parseJSON(before).value_or(Json()), j["favorites"]);
  auto dup = json(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "src/a.go"}, {"name", "other"}}));
  EXPECT_EQ(dup["duplicate"], true);
  EXPECT_EQ(dup["favorites"], j["favorites"]);
  EXPECT_EQ(readFile(file).value_or(""), before);
  EXPECT_EQ(detail(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "."}})), "cannot_favorite_root");
  EXPECT_EQ(json(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "b"}, {"name", "  Bee "}}))["favorites"]["items"][1]["name"], "Bee");
  auto rm = json(post("/api/fs/favorites/remove?" + kAgentQuery, Json{{"path", "./src/a.go"}}));
  EXPECT_EQ(rm["favorites"]["items"].size(), 2u);  // not removed: stored without "./"
  rm = json(post("/api/fs/favorites/remove?" + kAgentQuery, Json{{"path", "src/a.go"}}));
  EXPECT_EQ(rm["favorites"]["items"].size(), 1u);
  EXPECT_EQ(json(get("/api/fs/favorites/list?" + kAgentQuery)), rm["favorites"]);
  EXPECT_EQ(detail(call("POST", "/api/fs/favorites/add?" + kAgentQuery, "[1]")), "invalid_body");
  EXPECT_EQ(detail(get("/api/fs/favorites/add?" + kAgentQuery)), "method_not_allowed");

  // A legacy-only workspace lists its items; the first add moves them.
  std::filesystem::remove_all(ws_ + "/.zanu");
  put(".zanu-favorites.json", R"({"items":[{"path":"old.txt","name":"old","added":5}]})");
  EXPECT_EQ(json(get("/api/fs/favorites/list?" + kAgentQuery))["items"][0]["path"], "old.txt");
  auto moved = json(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "new.txt"}}));
  EXPECT_EQ(moved["favorites"]["items"].size(), 2u);
  EXPECT_FALSE(exists(ws_ + "/.zanu-favorites.json"));
  EXPECT_TRUE(exists(file));

  // A damaged file is kept aside before the next save replaces it.
  put(".zanu/favorites.json", "{not json");
  EXPECT_EQ(json(get("/api/fs/favorites/list?" + kAgentQuery)), (Json{{"items", Json::array()}}));
  EXPECT_EQ(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "x"}}).status, 200);
  EXPECT_EQ(readFile(file + ".bak").value_or(""), "{not json");
}

// A planted ".zanu" link is not followed: favourites are neither read nor written through it.
TEST_F(FsFavorites, PlantedStateFolderLinkIsNotFollowed) {
  const std::string run = home_.home() + "/zanu-ai/run";
  ASSERT_TRUE(mkdirAll(run, 0700).has_value());
  ASSERT_TRUE(writeFileDirect(run + "/favorites.json", R"({"items":[{"path":"secret","name":"s","added":1}]})", 0600,
                              false)
                  .has_value());
  ASSERT_EQ(::symlink(run.c_str(), (ws_ + "/.zanu").c_str()), 0);
  auto listed = get("/api/fs/favorites/list?" + kAgentQuery);
  EXPECT_EQ(listed.status, 403);
  EXPECT_EQ(detail(listed), "path_symlink_escape");
  auto add = post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "x"}});
  EXPECT_EQ(add.status, 403) << add.body;
  EXPECT_EQ(detail(add), "path_symlink_escape");
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run, ec), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(readFile(run + "/favorites.json").value_or("").find("\"x\""), std::string::npos);
}

// The favourites file as an agent may leave it: a link to a secret, a named pipe, a 2 GB sparse
// file. The read answers at once with an error, serves nothing of the secret and reads no more
// than the bound; a plain file still works afterwards.
TEST_F(FsFavorites, LinksPipesAndGiantsAreRefusedAtOnce) {
  const std::string secret = home_.home() + "/.codex/auth.json";
  ASSERT_TRUE(mkdirAll(pathDir(secret), 0700).has_value());
  ASSERT_TRUE(writeFileDirect(secret, R"({"items":[{"path":"TOKEN","name":"t","added":1}]})", 0600, false).has_value());
  const std::string file = ws_ + "/.zanu/favorites.json";
  for (const char* kind : {"link", "pipe", "sparse"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(mkdirAll(ws_ + "/.zanu").has_value());
    ::unlink(file.c_str());
    if (std::string(kind) == "link") { ASSERT_EQ(::symlink(secret.c_str(), file.c_str()), 0); }
    if (std::string(kind) == "pipe") { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }
    if (std::string(kind) == "sparse") {
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::ftruncate(fd.get(), 2ll << 30), 0);
    }
    auto listed = get("/api/fs/favorites/list?" + kAgentQuery);
    EXPECT_NE(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.body.find("TOKEN"), std::string::npos);
  }
  ::unlink(file.c_str());
  EXPECT_EQ(post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "x"}}).status, 200);
  EXPECT_EQ(json(get("/api/fs/favorites/list?" + kAgentQuery))["items"].size(), 1u);
}

TEST_F(FsFavorites, ConcurrentAddsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([this, i] { post("/api/fs/favorites/add?" + kAgentQuery, Json{{"path", "f" + std::to_string(i)}}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(json(get("/api/fs/favorites/list?" + kAgentQuery))["items"].size(), 8u);
}

class FsSendPath : public test::FsRoutesFixture {
 protected:
  void TearDown() override { theChatHub().resetForTests(); }
  // The next "code.send_path" frame queued for the client. Tasks left by earlier tests in this
  // process may still push other frames to the same agent; those are passed over.
  static Json next(chatClient& c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ChatFrame f;
    while (c.send.take(f, until) == ChatFrameQueue::Took::Frame) {
      Json frame = parseJSON(*f).value_or(Json());
      if (frame.is_object() && frame.value("type", "") == "code.send_path") return frame;
    }
    ADD_FAILURE() << "no code.send_path frame reached the client";
    return Json();
  }
};

TEST_F(FsSendPath, BroadcastsOrAddressesOneClient) {
  put("src/a.go", "package a\n");
  auto client = std::make_shared<chatClient>(nullptr, "w-5002", "page-1");
  client->perms = {"api_full"};
  ASSERT_TRUE(theChatHub().registerClient(client));
  // A page opened with a lesser token is never sent to, whichever id it took.
  auto reader = std::make_shared<chatClient>(nullptr, "w-5002", "page-read");
  reader->perms = {"termd_read", "prompt"};
  ASSERT_TRUE(theChatHub().registerClient(reader));
  Json range{{"startLine", 3}, {"startCharacter", 1}, {"endLine", 4}, {"endCharacter", 2}};
  auto r = post("/api/fs/send-path?" + kAgentQuery, Json{{"path", "src/a.go"}, {"range", range}, {"selection_text", "sel"},
                                                 {"file_name", " a.go "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), (Json{{"success", true}, {"path", ws_ + "/src/a.go:3:1-4:2"}}));
  Json frame = next(*client);
  EXPECT_EQ(frame["type"], "code.send_path");
  EXPECT_EQ(frame["data"], (Json{{"path", ws_ + "/src/a.go:3:1-4:2"}, {"fileName", "a.go"}, {"selectionText", "sel"},
                                     {"range", range}, {"page_client_id", ""}}));
  range["startLine"] = 0;
  EXPECT_EQ(json(post("/api/fs/send-path?" + kAgentQuery, Json{{"path", "src/a.go"}, {"range", range}}))["path"], ws_ + "/src/a.go");
  EXPECT_EQ(next(*client)["data"]["range"], range);
  EXPECT_EQ(post("/api/fs/send-path?" + kAgentQuery, Json{{"path", "src/a.go"}, {"page_client_id", "page-1"}}).status, 200);
  EXPECT_EQ(next(*client)["data"]["page_client_id"], "page-1");
  for (const char* id : {"nope", "page-read"}) {
    auto nope = post("/api/fs/send-path?" + kAgentQuery, Json{{"path", "src/a.go"}, {"page_client_id", id}});
    EXPECT_EQ(nope.status, 404) << id;
    EXPECT_EQ(detail(nope), "page_client_not_connected") << id;
  }
  // It saw the broadcasts to the agent's pages, and nothing addressed to it.
  ChatFrame f;
  while (reader->send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
    EXPECT_EQ(parseJSON(*f).value_or(Json())["data"]["page_client_id"], "") << *f;
  }

  put("../elsewhere.txt", "x");  // in home, outside the workspace
  EXPECT_EQ(detail(post("/api/fs/send-path?" + kAgentQuery, Json{{"path", home_.home() + "/elsewhere.txt"}})), "path_outside_workspace");
  EXPECT_EQ(post("/api/fs/send-path?" + kAgentQuery, Json{{"path", "~/elsewhere.txt"}}).status, 200);
  EXPECT_EQ(detail(post("/api/fs/send-path?" + kAgentQuery, Json{{"path", " "}})), "missing_path");
}

class FsWatch : public test::FsRoutesFixture {
 protected:
  void TearDown() override { setFsWatchTimingsForTesting(FsWatchTimings{}); }
  std::unique_ptr<test::WsTestClient> open(const std::string& query = kAgentQuery) {
    auto c = test::WsTestClient::dial("ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/fs/watch?" + query +
                                      "&token=" + token_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }
  // Subscribes and waits until the watch is in place (a ping answered after it).
  void subscribe(test::WsTestClient& c, const std::string& path) {
    c.send(toJSON(Json{{"type", "subscribe"}, {"path", path}}));
    size_t pongs = c.framesOfType("pong").size();
    c.send(R"({"type":"ping"})");
    ASSERT_TRUE(c.waitType("pong", pongs + 1));
  }
  static bool hasEvent(const std::vector<Json>& frames, const std::string& path, const std::string& type) {
    for (const auto& f : frames) {
      if (f.is_object() && getString(f, "path") == path && getString(f, "type") == type) return true;
    }
    return false;
  }
};

TEST_F(FsWatch, ReportsChangesOfSubscribedFolders) {
  auto noAgent = get("/api/fs/watch");
  EXPECT_EQ(noAgent.status, 400);
  EXPECT_EQ(detail(noAgent), "missing_agent_id");
  auto c = open();
  ASSERT_TRUE(c);
  subscribe(*c, "");
  put("a.txt", "1");
  ASSERT_TRUE(c->waitFrames([](const std::vector<Json>& f) { return hasEvent(f, "a.txt", "created"); }));
  // A write through the files API: events for the target only, never its temporary file.
  ASSERT_EQ(post("/api/fs/write?" + kAgentQuery, Json{{"path", "w.txt"}, {"content", "x"}}).status, 200);
  ASSERT_TRUE(c->waitFrames([](const std::vector<Json>& f) { return hasEvent(f, "w.txt", "created"); }))
      << joinStrings(c->rawFrames(), "\n");
  ::chmod((ws_ + "/a.txt").c_str(), 0600);
  ASSERT_EQ(::rename((ws_ + "/a.txt").c_str(), (ws_ + "/b.txt").c_str()), 0);
  ASSERT_TRUE(c->waitFrames([](const std::vector<Json>& f) { return hasEvent(f, "b.txt", "created"); }));
  ASSERT_EQ(::unlink((ws_ + "/b.txt").c_str()), 0);
  ASSERT_TRUE(c->waitFrames([](const std::vector<Json>& f) { return hasEvent(f, "b.txt", "deleted"); }));
  std::vector<std::string> seen;
  for (const auto& f : c->frames()) {
    if (f.contains("path")) seen.push_back(getString(f, "path") + " " + getString(f, "type"));
  }
  for (const auto& s : seen) EXPECT_EQ(s.find(".zanu-tmp-"), std::string::npos) << s;
  // The rename: "renamed" for the old name before "created" for the new one; chmod alone: nothing.
  auto renamed = std::find(seen.begin(), seen.end(), "a.txt renamed");
  auto created = std::find(seen.begin(), seen.end(), "b.txt created");
  ASSERT_NE(renamed, seen.end());
  EXPECT_LT(renamed, created);
  size_t aEvents = 0;
  for (auto it = seen.begin(); it != renamed; ++it) aEvents += it->starts_with("a.txt ");
  EXPECT_EQ(std::count(seen.begin(), renamed, "a.txt created"), 1);
  EXPECT_EQ(aEvents, static_cast<size_t>(std::count(seen.begin(), renamed, "a.txt created") +
                                         std::count(seen.begin(), renamed, "a.txt modified")));
}

// A lesser token cannot watch a secret folder, directly or through a planted link, nor hear
// the changes of a secret inside a watched folder.
TEST_F(FsWatch, SecretsAreNotWatchedForLesserTokens) {
  const std::string run = home_.home() + "/zanu-ai/run";
  ASSERT_TRUE(mkdirAll(run, 0700).has_value());
  ASSERT_EQ(::symlink(run.c_str(), (ws_ + "/run-link").c_str()), 0);
  ASSERT_TRUE(mkdirAll(ws_ + "/.zanu").has_value());
  const std::string reader = tokenWith("termd_read");
  auto c = test::WsTestClient::dial("ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/fs/watch?" +
                                    kAgentQuery + "&token=" + reader);
  ASSERT_TRUE(c.has_value());
  (*c)->send(R"({"type":"subscribe","path":"~/zanu-ai/run"})");
  (*c)->send(R"({"type":"subscribe","path":"run-link"})");
  subscribe(**c, ".zanu");
  auto errors = (*c)->framesOfType("error");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e["error"], "subscribe_invalid_path:permission_denied");
  put(".zanu/a2a.json", R"({"agent_key":"k"})");
  put(".zanu/notes.txt", "n");
  ASSERT_TRUE((*c)->waitFrames([](const std::vector<Json>& f) { return hasEvent(f, ".zanu/notes.txt", "created"); }));
  for (const auto& f : (*c)->frames()) EXPECT_NE(getString(f, "path"), ".zanu/a2a.json") << f;
}

// The upgrade and origin rule of the event hub's channel: a page of another site is refused
// before the upgrade even with a valid token; the server's own pages, loopback pages and
// clients that send no Origin are served.
TEST_F(FsWatch, OriginRuleOfTheServersChannels) {
  const std::string port = std::to_string(server_->port());
  const std::string url = "ws://127.0.0.1:" + port + "/api/fs/watch?" + kAgentQuery + "&token=" + token_;
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "http://evil.example:" + port,
                                                             "null", "http://127.0.0.1.evil.example:" + port}) {
    test::WsTestOptions o;
    o.origin = origin;
    auto c = test::WsTestClient::dial(url, o);
    EXPECT_FALSE(c.has_value()) << origin;
  }
  // The refusal is an ordinary reply, given before any upgrade.
  test::TestRequest req;
  req.target = "/api/fs/watch?" + kAgentQuery + "&token=" + token_;
  req.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Origin", "http://evil.example"}};
  auto refused = test::httpRequest(server_->url(req.target), req);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail(refused), "origin not allowed");

  for (const std::string& origin :
       std::vector<std::string>{"", "http://127.0.0.1:" + port, "http://localhost:5173", "http://[::1]:9"}) {
    test::WsTestOptions o;
    o.origin = origin;
    auto c = test::WsTestClient::dial(url, o);
    ASSERT_TRUE(c.has_value()) << origin << ": " << c.error().message;
    (*c)->send(R"({"type":"ping"})");
    EXPECT_TRUE((*c)->waitType("pong")) << origin;
  }
}

TEST_F(FsWatch, ErrorsPingsAndClosing) {
  auto c = open();
  ASSERT_TRUE(c);
  c->send(R"({"type":"subscribe","path":"missing"})");
  c->send(R"({"type":"subscribe","path":"../../etc"})");
  c->send(R"({"type":"whatever"})");
  c->send(R"({"type":"ping"})");
  ASSERT_TRUE(c->waitType("pong"));
  auto errors = c->framesOfType("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(getString(errors[0], "error").starts_with("watch_add_failed:")) << errors[0];
  EXPECT_EQ(errors[1]["error"], "subscribe_invalid_path:path_outside_workspace");
  EXPECT_FALSE(c->ended());

  auto big = open();
  big->send(std::string(9000, ' ') + "{}");
  EXPECT_TRUE(big->waitEnded());
  auto junk = open();
  junk->send("not json");
  EXPECT_TRUE(junk->waitEnded());

  // No pongs (no pings sent at all here): the read deadline closes the channel, though the
  // client keeps sending "ping" messages.
  setFsWatchTimingsForTesting(FsWatchTimings{std::chrono::milliseconds(300), std::chrono::hours(1), std::chrono::seconds(5)});
  auto quiet = open();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(test::eventually([&] {
    quiet->send(R"({"type":"ping"})");
    return quiet->ended();
  }));
}

}  // namespace
}  // namespace zanu
