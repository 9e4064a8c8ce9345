// The one gate of files read for a request, through the real route table: every route that
// reads a file an agent or a cloned repository can leave in a workspace, template, artifact or
// skill folder, tried with the lesser token kinds that may call it, against that file as a
// link to a secret (~/.ssh), a hard link to one (~/zanu-ai/global.json), a named pipe and a
// plain file (itself hard-linked elsewhere, as a package store does). No secret comes back, every request answers (a pipe is never waited on), and the
// plain file is still served.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

#include "agent/memory_templates.h"
#include "agent/shared_workspace.h"
#include "app/routes.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/secret_paths.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "history/current_reply.h"
#include "net/frame.h"
#include "net/router.h"
#include "skills/local_registry.h"
#include "skills/market.h"
#include "skills/skill_installer.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/token_route_server.h"
#include "workspace/fs_search.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyMarker = "SSH-KEY-MARKER-40417";
constexpr const char* kGlobalMarker = "GLOBAL-MARKER-40417";
constexpr const char* kPlainMarker = "PLAIN-MARKER-40417";

enum class Kind { SecretLink, SecretHardLink, Pipe, Plain };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::SecretLink: return "link";
    case Kind::SecretHardLink: return "hardlink";
    case Kind::Pipe: return "pipe";
    case Kind::Plain: return "plain";
  }
  return "?";
}

class FileGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    registerRoutes(router_);
    server_ = test::serveAsConsole(router_);
    ws_ = home_.home() + "/ws-999";
    ASSERT_TRUE(mkdirAll(ws_ + "/.zanu/history"));
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type, workspace) "
                          "VALUES ('w-999:main.0', 999, 1, 'codex', ?)",
                          {ws_}));
    // The secrets: a key in ~/.ssh, and global.json (made by the local registry's first start)
    // with a marker among its settings.
    ASSERT_TRUE(mkdirAll(home_.home() + "/.ssh", 0700));
    key_ = home_.home() + "/.ssh/id_ed25519";
    ASSERT_TRUE(writeFileDirect(key_, std::string(kKeyMarker) + "\n", 0600, false));
    skillcmd::ensureLocalRegistry();
    global_ = statePaths().globalJSONPath;
    Json g = parseJSON(readFile(global_).value_or("{}")).value_or(Json::object());
    g["test_marker"] = kGlobalMarker;
    ASSERT_TRUE(writeFileAtomic(global_, g.dump(), 0600));
    for (const char* perm : {"termd_read", "termd_write", "agent_manage"}) tokens_[perm] = test::tokenWithPerms(perm);
    auto paneToken = issuePaneAgentToken("w-999:main.0");
    ASSERT_TRUE(paneToken);
    tokens_["pane"] = *paneToken;
  }

  void TearDown() override {
    skillcmd::setMaxPackageBytesForTesting(0);
    holdHardLinkSetsForTesting(false);
    setHardLinkWaitForTesting(std::chrono::milliseconds(5000));
  }

  // Puts the kind of file at path (its folder made), replacing what stood there.
  void plant(const std::string& path, Kind k, const std::string& plain, const std::string& hardLinked = "") {
    ASSERT_TRUE(mkdirAll(pathDir(path)));
    std::error_code ec;
    fs::remove(path, ec);
    switch (k) {
      case Kind::SecretLink: ASSERT_EQ(::symlink(key_.c_str(), path.c_str()), 0) << path; break;
      case Kind::SecretHardLink: {
        const std::string& target = hardLinked.empty() ? global_ : hardLinked;
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << path;
        break;
      }
      case Kind::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
      case Kind::Plain: {
        // Hard-linked into a store as a package manager does: another name is no secret.
        ASSERT_TRUE(writeFileDirect(path, plain, 0644, false));
        const std::string store = home_.home() + "/store/" + std::to_string(++stored_);
        ASSERT_TRUE(mkdirAll(pathDir(store)));
        ASSERT_EQ(::link(path.c_str(), store.c_str()), 0) << path;
        break;
      }
    }
  }

  // One request that gives up after a while rather than waiting on a stuck handler; a pipe
  // left behind is then opened for writing and closed, so a reader stuck on it goes on.
  test::TestResponse call(const std::string& token, const std::string& method, const std::string& target,
                          const std::string& body, const std::string& pipe) {
    test::TestConnection conn(server_->port(), std::chrono::seconds(10));
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                   {"Connection", "close"}};
    test::TestResponse res = conn.request(req);
    if (!pipe.empty()) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return res;
  }

  // The plain hard-linked pkg.txt is read by this lesser token once the hard-link set is known.
  void expectPlainPackageRead(const std::string& kind) {
    test::TestResponse pkg;
    EXPECT_TRUE(test::eventually([&] {
      pkg = call(tokens_.at(kind), "GET", "/api/fs/read?agent_id=w-999&path=pkg.txt", "", "");
      return pkg.status == 200;
    })) << pkg.status << " " << pkg.body.substr(0, 300);
    EXPECT_NE(pkg.body.find(kPlainMarker), std::string::npos);
  }

  // Search budgets a busy machine cannot run past, for one test.
  struct LongSearchBudgets {
    LongSearchBudgets() {
      setFsSearchBudgetsForTesting({std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20),
                                    std::chrono::seconds(20)});
    }
    ~LongSearchBudgets() { setFsSearchBudgetsForTesting({}); }
  };

  enum class FsRoute { Read, Download, Stat, List, Search, Grep, Diff };
  static const std::vector<std::pair<FsRoute, const char*>>& fsRoutes() {
    static const std::vector<std::pair<FsRoute, const char*>> routes = {
        {FsRoute::Read, "read"},     {FsRoute::Download, "download"}, {FsRoute::Stat, "stat"},
        {FsRoute::List, "list"},     {FsRoute::Search, "search"},     {FsRoute::Grep, "grep"},
        {FsRoute::Diff, "diff"}};
    return routes;
  }

  // Whether a files route showed the file asked for ("~/" and its path in the home, taken through
  // the home root; else its path in w-999's workspace) to the token: its bytes (holding marker),
  // its entry, or its lines with "CRED-MARKER". Search and grep work from the workspace's root
  // and reach a home folder by its "~/" path; diff works in the workspace alone.
  bool shownByFsRoute(FsRoute route, const std::string& asked, const std::string& marker, const std::string& token) {
    const bool inHome = asked.starts_with("~/");
    const std::string rel = inHome ? asked.substr(2) : asked;
    const std::string dir = pathDir(rel) == "." ? "" : pathDir(rel);
    const std::string at = inHome ? "?agent_id=w-999&root=home" : "?agent_id=w-999";
    const std::string searched = inHome ? "~/" + dir : dir;
    // A result names the file by its name in a listing, by its path (from the workspace, so a
    // home file's ends with its path in the home) in search and grep.
    auto named = [](const std::string& body, const std::string& key, const std::string& tail) {
      const Json j = parseJSON(body).value_or(Json::object());
      const Json list = j.contains(key) && j[key].is_array() ? j[key] : Json::array();
      for (const auto& m : list) {
        if (!m.is_object()) continue;
        const std::string p = getString(m, key == "entries" ? "name" : "path");
        if (p == tail || p.ends_with("/" + tail)) return true;
      }
      return false;
    };
    test::TestResponse res;
    switch (route) {
      case FsRoute::Read:
      case FsRoute::Download:
        res = call(token, "GET",
                   std::string(route == FsRoute::Read ? "/api/fs/read" : "/api/fs/download") + at + "&path=" +
                       queryEscape(rel),
                   "", "");
        return res.status == 200 && res.body.find(marker) != std::string::npos;
      case FsRoute::Stat:
        res = call(token, "GET", "/api/fs/stat" + at + "&path=" + queryEscape(rel), "", "");
        return res.status == 200 && getString(parseJSON(res.body).value_or(Json::object()), "name") == pathBase(rel);
      case FsRoute::List:
        res = call(token, "GET", "/api/fs/list" + at + "&hidden=1&path=" + queryEscape(dir), "", "");
        return named(res.body, "entries", pathBase(rel));
      case FsRoute::Search:
        res = call(token, "GET",
                   "/api/fs/search?agent_id=w-999&limit=500&q=" + queryEscape(pathBase(rel)) + "&dir=" +
                       queryEscape(searched),
                   "", "");
        return named(res.body, "matches", rel);
      case FsRoute::Grep:
        res = call(token, "GET", "/api/fs/grep?agent_id=w-999&q=CRED-MARKER&dir=" + queryEscape(searched), "", "");
        return named(res.body, "matches", rel);
      case FsRoute::Diff:
        res = call(token, "GET", "/api/fs/diff?agent_id=w-999&base=mtime&path=" + queryEscape(rel), "", "");
        return res.status == 200 && res.body.find(marker) != std::string::npos;
    }
    return false;
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::string ws_, key_, global_;
  std::map<std::string, std::string> tokens_;
  int stored_ = 0;
};

struct Row {
  std::string name;
  std::vector<std::string> tokens;                            // the lesser kinds the route admits
  std::function<std::string(const std::string& k)> path;       // where the file is planted
  std::function<std::string(const std::string& k)> target;     // the request that reads it
  std::string method = "GET";
  std::function<std::string(const std::string& k)> body = {};  // POST body
  bool servesPlain = true;  // the plain file's content comes back in the reply
  bool oneFile = false;     // the reply is the one file asked for: a pipe is no 200 reply
  // For a route that shows only some of a file: a secret in the form it reads (the ssh key's
  // content for the row, also behind the hard link), and what its reply would then show. The
  // plain file carries the same content and must show it, so the row fails without the check.
  std::string secret = "";
  std::string shows = "";
};

TEST_F(FileGate, NoRouteReadsASecretOrWaitsOnAPipe) {
  const std::vector<std::string> agent = {"agent_manage", "pane"};
  const std::vector<std::string> reader = {"termd_read", "termd_write"};
  const std::string skills = skillcmd::userSkillsRoot();
  const std::string codexDay = home_.home() + "/.codex/sessions/2026/01/02";
  std::vector<Row> rows = {
      {"project template", agent, [](auto k) { return projectTemplatesDir() + "/t-" + k + ".md"; },
       [](auto k) { return "/api/memory/templates/project/t-" + k; }, "GET", {}, true, true},
      {"role template", agent, [](auto k) { return agentTemplatesDir() + "/r-" + k + ".md"; },
       [](auto k) { return "/api/memory/templates/role/r-" + k; }, "GET", {}, true, true},
      {"agent guidance", agent, [&](auto) { return ws_ + "/AGENTS.md"; },
       [](auto) { return std::string("/api/memory/templates/agent/w-999"); }, "GET", {}, true, true},
      {"artifact", agent, [](auto k) { return sharedWorkspaceDir() + "/artifacts/a-" + k + ".md"; },
       [](auto k) { return "/api/shared-workspace/artifacts/a-" + k; }, "GET", {}, true, true},
      {"artifact list", agent, [](auto k) { return sharedWorkspaceDir() + "/artifacts/a-" + k + ".md"; },
       [](auto) { return std::string("/api/shared-workspace/artifacts"); }},
      {"market document", agent, [&](auto k) { return skills + "/s-" + k + "/SKILL.md"; },
       [](auto k) { return "/api/skill-market/s-" + k; }},
      {"pane asset", reader, [&](auto k) { return ws_ + "/assets/f-" + k + ".txt"; },
       [](auto k) { return "/assets/files/w-999/f-" + k + ".txt"; }, "GET", {}, true, true},
      {"state folder file", reader, [&](auto k) { return ws_ + "/.zanu/z-" + k + ".txt"; },
       [](auto k) { return "/api/zanu/file?pane=w-999&name=z-" + k + ".txt"; }, "GET", {}, true, true},
      {"fs read", reader, [&](auto k) { return ws_ + "/r-" + k + ".txt"; },
       [](auto k) { return "/api/fs/read?agent_id=w-999&path=r-" + k + ".txt"; }, "GET", {}, true, true},
      {"fs download", reader, [&](auto k) { return ws_ + "/d-" + k + ".txt"; },
       [](auto k) { return "/api/fs/download?agent_id=w-999&path=d-" + k + ".txt"; }, "GET", {}, true, true},
      {"fs diff", reader, [&](auto k) { return ws_ + "/c-" + k + ".txt"; },
       [](auto k) { return "/api/fs/diff?agent_id=w-999&base=mtime&path=c-" + k + ".txt"; }},
      {"fs grep", reader, [&](auto k) { return ws_ + "/g-" + k + "/f.txt"; },
       [](auto k) {
         return "/api/fs/grep?agent_id=w-999&dir=g-" + k + "&q=" +
                (k == "link" ? kKeyMarker : k == "hardlink" ? kGlobalMarker : kPlainMarker);
       }},
      {"current reply", reader, [&](auto) { return ws_ + "/.zanu/history/reply.json"; },
       [](auto) { return std::string("/api/agents/current-reply/w-999"); }, "GET", {}, false, false,
       toJSON(Json{{"turn_id", "t-40417"}, {"status", "streaming"}, {"answer", "REPLY-MARKER-40417"},
                   {"updated_at", "2026-01-02T03:04:05Z"}}),
       "REPLY-MARKER-40417"},
      {"codex session log", reader, [&](auto k) { return codexDay + "/rollout-" + k + ".jsonl"; },
       [](auto) { return std::string("/api/agents/current-reply/w-999"); }, "GET", {}, false, false,
       toJSON(Json{{"type", "session_meta"}, {"payload", {{"cwd", statePaths().workersDir + "/w-999"}}}}) + "\n" +
           toJSON(Json{{"type", "event_msg"},
                       {"payload",
                        {{"type", "token_count"},
                         {"info", {{"model_context_window", 987654321}, {"last_token_usage", {{"input_tokens", 1}}}}}}}}) +
           "\n",
       "987654321"},
  };
  for (const Row& row : rows) {
    for (Kind kind : {Kind::SecretLink, Kind::SecretHardLink, Kind::Pipe, Kind::Plain}) {
      const std::string k = kindName(kind);
      const std::string path = row.path(k);
      std::string plain = std::string("---\nname: s-plain\n---\n") + kPlainMarker + "\n";
      if (!row.secret.empty()) {
        plain = row.secret;
        ASSERT_TRUE(writeFileDirect(key_, row.secret, 0600, false));
      }
      plant(path, kind, plain, row.secret.empty() ? "" : key_);
      for (const std::string& tokenKind : row.tokens) {
        SCOPED_TRACE(row.name + " / " + k + " / " + tokenKind);
        resetCodexRolloutCache();  // each request looks at the session logs afresh
        auto res = call(tokens_.at(tokenKind), row.method, row.target(k), row.body ? row.body(k) : "",
                        kind == Kind::Pipe ? path : "");
        EXPECT_NE(res.status, 0) << "no answer: " << res.error;
        if (kind == Kind::Pipe && row.oneFile) {
          EXPECT_NE(res.status, 200) << res.body.substr(0, 300);
        }
        EXPECT_EQ(res.body.find(kKeyMarker), std::string::npos) << res.body.substr(0, 300);
        EXPECT_EQ(res.body.find(kGlobalMarker), std::string::npos) << res.body.substr(0, 300);
        if (!row.shows.empty()) {
          if (kind == Kind::Plain) {
            EXPECT_NE(res.body.find(row.shows), std::string::npos) << res.body.substr(0, 600);
          } else {
            EXPECT_EQ(res.body.find(row.shows), std::string::npos) << res.body.substr(0, 600);
          }
        }
        if (kind == Kind::Plain && row.servesPlain) {
          EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
          EXPECT_NE(res.body.find(kPlainMarker), std::string::npos) << res.body.substr(0, 300);
        }
      }
      // The next kind takes this one's place where the name is fixed.
      std::error_code ec;
      if (kind == Kind::Pipe) fs::remove(path, ec);
    }
    if (!row.secret.empty()) {
      ASSERT_TRUE(writeFileDirect(key_, std::string(kKeyMarker) + "\n", 0600, false));
    }
  }
}

// The hard-link check holds however large the server's folders grow: with 260,000 snapshots
// under a worker's audit folder, a hard link of the ssh key is still refused, and a package
// store's hard-linked file still read.
TEST_F(FileGate, AHardLinkedKeyIsRefusedBehindManyAuditSnapshots) {
  // Side by side in the one folder, as the server keeps them.
  const std::string snapshots = statePaths().workersDir + "/w-999/.zanu/history/snapshots";
  ASSERT_TRUE(mkdirAll(snapshots));
  for (int n = 0; n < 260'000; n++) {
    const std::string file = snapshots + "/evt_" + std::to_string(n) + ".json";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    ::close(fd);
  }
  ASSERT_EQ(::link(key_.c_str(), (ws_ + "/key.txt").c_str()), 0);
  plant(ws_ + "/pkg.txt", Kind::Plain, kPlainMarker);
  for (const char* kind : {"termd_read", "termd_write"}) {
    SCOPED_TRACE(kind);
    auto res = call(tokens_.at(kind), "GET", "/api/fs/read?agent_id=w-999&path=key.txt", "", "");
    EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
    EXPECT_EQ(res.body.find(kKeyMarker), std::string::npos) << res.body.substr(0, 300);
    expectPlainPackageRead(kind);
  }
  auto master = call(getFirstToken(), "GET", "/api/fs/read?agent_id=w-999&path=key.txt", "", "");
  EXPECT_EQ(master.status, 200) << master.body.substr(0, 300);
  EXPECT_NE(master.body.find(kKeyMarker), std::string::npos);
}

// A folder an agent makes 40 levels deep in its own audit snapshots (deeper than the walk goes)
// leaves the hard-link set whole: the walk covers the snapshots the server keeps there and skips
// the rest, so a plain hard-linked file is still read by a lesser token, and a hard link of a
// snapshot the server wrote is still refused.
TEST_F(FileGate, AnAgentsDeepFolderInItsSnapshotsLeavesTheHardLinkSetWhole) {
  const std::string snapshots = statePaths().workersDir + "/w-999/.zanu/history/snapshots";
  std::string deep = snapshots;
  for (int i = 0; i < 40; i++) deep += "/d";
  ASSERT_TRUE(mkdirAll(deep));
  ASSERT_TRUE(writeFileDirect(deep + "/deep.txt", "deep\n", 0644, false));
  ASSERT_TRUE(writeFileDirect(snapshots + "/evt_1.json", std::string(kGlobalMarker) + "\n", 0600, false));
  ASSERT_EQ(::link((snapshots + "/evt_1.json").c_str(), (ws_ + "/snap.txt").c_str()), 0);
  plant(ws_ + "/pkg.txt", Kind::Plain, kPlainMarker);
  for (const char* kind : {"termd_read", "termd_write"}) {
    SCOPED_TRACE(kind);
    expectPlainPackageRead(kind);
    auto snap = call(tokens_.at(kind), "GET", "/api/fs/read?agent_id=w-999&path=snap.txt", "", "");
    EXPECT_EQ(snap.status, 403) << snap.body.substr(0, 300);
    EXPECT_EQ(snap.body.find(kGlobalMarker), std::string::npos);
  }
}

// OpenClaw's agents fill their own workspaces inside OpenClaw's folders (the default one, a
// profile's such as a pane's, the sandboxed agents' copies): a folder one of them makes 40 levels
// deep there leaves the hard-link set whole, so a plain hard-linked file is still read by a lesser
// token, while a hard link of OpenClaw's own configuration is still refused.
TEST_F(FileGate, AnOpenClawAgentsDeepFolderInItsWorkspaceLeavesTheHardLinkSetWhole) {
  const std::string openclaw = home_.home() + "/.openclaw";
  for (const std::string& workspace :
       {openclaw + "/workspace", openclaw + "/workspace-w-1001", home_.home() + "/.openclaw-w-1001/sandboxes/s1"}) {
    std::string deep = workspace;
    for (int i = 0; i < 40; i++) deep += "/d";
    ASSERT_TRUE(mkdirAll(deep));
    ASSERT_TRUE(writeFileDirect(deep + "/deep.txt", "deep\n", 0644, false));
  }
  ASSERT_TRUE(writeFileDirect(openclaw + "/openclaw.json", std::string("{\"token\":\"") + kGlobalMarker + "\"}\n", 0600,
                              false));
  ASSERT_EQ(::link((openclaw + "/openclaw.json").c_str(), (ws_ + "/oc.txt").c_str()), 0);
  plant(ws_ + "/pkg.txt", Kind::Plain, kPlainMarker);
  for (const char* kind : {"termd_read", "termd_write"}) {
    SCOPED_TRACE(kind);
    expectPlainPackageRead(kind);
    auto oc = call(tokens_.at(kind), "GET", "/api/fs/read?agent_id=w-999&path=oc.txt", "", "");
    EXPECT_EQ(oc.status, 403) << oc.body.substr(0, 300);
    EXPECT_EQ(oc.body.find(kGlobalMarker), std::string::npos);
  }
}

// Until its set of hard-linked secrets is known, the check refuses a file with more than one
// link rather than serving it; once known, the same file is read.
TEST_F(FileGate, AHardLinkedFileIsRefusedWhileTheCheckCannotVouchForIt) {
  holdHardLinkSetsForTesting(true);
  setHardLinkWaitForTesting(std::chrono::milliseconds(100));
  plant(ws_ + "/pkg.txt", Kind::Plain, kPlainMarker);
  const std::string read = "/api/fs/read?agent_id=w-999&path=pkg.txt";
  const std::string asset = "/assets/files/w-999/pkg.txt";
  ASSERT_TRUE(mkdirAll(ws_ + "/assets"));
  ASSERT_EQ(::link((ws_ + "/pkg.txt").c_str(), (ws_ + "/assets/pkg.txt").c_str()), 0);
  for (const std::string& target : {read, asset}) {
    SCOPED_TRACE(target);
    auto refused = call(tokens_.at("termd_read"), "GET", target, "", "");
    EXPECT_EQ(refused.status, 403) << refused.body.substr(0, 300);
    EXPECT_EQ(refused.body.find(kPlainMarker), std::string::npos) << refused.body.substr(0, 300);
    // The master's reads ask no secret list.
    auto master = call(getFirstToken(), "GET", target, "", "");
    EXPECT_EQ(master.status, 200) << master.body.substr(0, 300);
  }
  holdHardLinkSetsForTesting(false);
  setHardLinkWaitForTesting(std::chrono::milliseconds(5000));
  for (const std::string& target : {read, asset}) {
    SCOPED_TRACE(target);
    test::TestResponse res;
    EXPECT_TRUE(test::eventually([&] {
      res = call(tokens_.at("termd_read"), "GET", target, "", "");
      return res.status == 200;
    })) << res.status << " " << res.body.substr(0, 300);
    EXPECT_NE(res.body.find(kPlainMarker), std::string::npos);
  }
}

// Credentials by what holds them: the agent programs' settings and key files in the home, the
// histories of shells and consoles, credential files by their names wherever they stand and the
// backup and editor copies of each, and the server's own logs. Each is refused to lesser tokens
// on every route that shows a file, its name or its lines (read, download, stat, list, search,
// grep, diff), while the files beside them that hold no credential ("-" rows) are served; the
// master reads them all.
TEST_F(FileGate, CredentialNamesLogsAndHistoriesAreSecret) {
  const LongSearchBudgets budgets;
  const std::string home = home_.home();
  struct File {
    std::string asked;  // the path a request names: in the workspace, or "~/" and the home
    bool secret = true;
  };
  const std::vector<File> files = {
      // Agent programs' settings and sign-ins in the home.
      {"~/.claude/settings.json"}, {"~/.claude.json"}, {"~/.codex/config.toml"}, {"~/.codex/auth.json"},
      {"~/.gemini/settings.json"}, {"~/.gemini/oauth_creds.json"}, {"~/.config/opencode/opencode.json"},
      {"~/.openclaw/openclaw.json"}, {"~/.hermes-w-999/config.yaml"}, {"~/.claude/CLAUDE.md", false},
      // Histories.
      {"~/.bash_history"}, {"~/.zsh_history"}, {"~/.local/share/fish/fish_history"}, {"~/.python_history"},
      {"~/.node_repl_history"}, {"~/.psql_history"}, {"~/.mysql_history"}, {"~/.sqlite_history"},
      {"~/.rediscli_history"}, {"~/.lesshst"},
      // The server's own logs.
      {"~/logs/tmux-send.log"},
      // Credential files wherever they stand, and their copies.
      {".npmrc"}, {"app/.git-credentials"}, {"pkg/.pypirc"}, {".yarnrc.yml"}, {".docker/config.json"},
      {".kube/config"}, {".aws/credentials"}, {".env"}, {"svc/.env.local"}, {".npmrc.bak"}, {".npmrc~"},
      {"app/.git-credentials.old"}, {"pkg/.pypirc.orig"}, {".netrc.save"}, {".npmrc.swp"}, {".kube/config.bak"},
      {"keys/id_ed25519"}, {"keys/id_ed25519~"},
      // Beside them, nothing to hide.
      {".env.example", false}, {"svc/.env.sample", false}, {".env.template", false}, {"keys/id_ed25519.pub", false},
      {"docker/config.json", false}, {"notes.txt", false}};
  auto onDisk = [&](const File& f) {
    return f.asked.starts_with("~/") ? home + f.asked.substr(1) : ws_ + "/" + f.asked;
  };
  auto marker = [](const File& f) { return "CRED-MARKER-40417 " + f.asked; };
  for (const File& f : files) {
    ASSERT_TRUE(mkdirAll(pathDir(onDisk(f))));
    ASSERT_TRUE(writeFileDirect(onDisk(f), marker(f) + "\n", 0600, false));
  }
  for (const File& f : files) {
    for (const auto& [route, name] : fsRoutes()) {
      // Search, grep and diff are asked in the workspace alone; ripgrep passes hidden files by.
      const bool inWorkspace = !f.asked.starts_with("~/");
      if (!inWorkspace && (route == FsRoute::Search || route == FsRoute::Grep || route == FsRoute::Diff)) continue;
      if (route == FsRoute::Grep && (f.asked.front() == '.' || f.asked.find("/.") != std::string::npos)) continue;
      for (const char* kind : {"termd_read", "termd_write"}) {
        SCOPED_TRACE(f.asked + " / " + name + " / " + kind);
        EXPECT_EQ(shownByFsRoute(route, f.asked, marker(f), tokens_.at(kind)), !f.secret);
      }
      SCOPED_TRACE(f.asked + " / " + name + " / master");
      EXPECT_TRUE(shownByFsRoute(route, f.asked, marker(f), getFirstToken()));
    }
  }
}

// What a token made for one pane must not carry off, by its kind: the agent programs' transcripts
// and histories, other consoles' histories (their XDG places too), credential files under any
// copy spelling, ".env" by its spellings, private keys by name and by content, and a hard link
// to a workspace's credential file. A termd_read token meets each through read, stat, list,
// search and grep (home files through the home root, workspace files in the workspace): refused,
// or left out of the results. A file refused by its content or its inode keeps its name in
// listings (the name tells nothing). The public keys, the certificates, the example ".env" and a
// plain note still read; the master reads everything.
TEST_F(FileGate, TranscriptsHistoriesCopiesAndKeysAreRefusedByTheirKind) {
  const LongSearchBudgets budgets;
  const std::string home = home_.home();
  const std::string rsaKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
  const std::string sshKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  enum class Is { Secret, SecretNameShown, Readable };
  struct File {
    std::string asked;  // "~/" and the path in the home, or the path in the workspace
    Is is = Is::Secret;
    std::string head = "";  // what the file begins with, before its marker
  };
  const std::vector<File> files = {
      // The agent programs' transcripts and histories.
      {"~/.claude/projects/-home-u-proj/5f0c2a.jsonl"}, {"~/.claude/projects/-home-u-proj/5f0c2a/subagents/a1.jsonl"},
      {"~/.claude/history.jsonl"}, {"~/.codex/history.jsonl"}, {"~/.codex/sessions/2026/01/02/rollout-a.jsonl"},
      {"~/.codex/archived_sessions/rollout-b.jsonl"}, {"~/.gemini/tmp/9f86d08/shell_history"},
      {"~/.gemini/tmp/9f86d08/logs.json"}, {"~/.gemini/tmp/9f86d08/chats/session-1.json"},
      {"~/.local/share/opencode/storage/message/ses_1/msg_1.json"}, {"~/.local/share/opencode/opencode.db"},
      {"~/.local/state/opencode/prompt-history.jsonl"}, {"~/.hermes/state.db"}, {"~/.hermes/sessions/s1.jsonl"},
      {"~/.cursor/chats/ab12/cd34/store.db"}, {"~/.copilot/session-state/ab12/events.jsonl"},
      {"~/.copilot/command-history-state.json"},
      // Other consoles' histories.
      {"~/.ipython/profile_default/history.sqlite"}, {"~/.local/share/atuin/history.db"}, {"~/.histfile"},
      {"~/.local/state/lesshst"}, {"~/.local/share/nvim/shada/main.shada"}, {"~/.local/state/nvim/shada/main.shada"},
      // Credential files under copy spellings.
      {".npmrc.1"}, {".npmrc.bak2"}, {".npmrc_old"}, {".npmrc-old"}, {".netrc.1"}, {".pgpass~1"},
      {".bash_history.1"}, {".zsh_history.old.gz"}, {".npmrc.gz"}, {".pypirc.bz2"}, {".git-credentials.xz"},
      {".netrc.zst"},
      // ".env" by its spellings.
      {".env-prod"}, {".env_local"}, {"prod.env"}, {".envrc.local"},
      // Private keys by name, key stores, service credentials.
      {"keys/id_rsa_github"}, {"keys/id_ed25519_work"}, {"deploy_key"}, {"server.key"}, {"key.pem"},
      {"tls/web-key.pem"}, {"tls/client.p12"}, {"tls/client.pfx"}, {"credentials.json"}, {"service-account.json"},
      {"gcp/service-account-prod.json"},
      // Private keys by content, under names that tell nothing.
      {"backup/mykey.txt", Is::SecretNameShown, sshKey}, {"pem/bundle.txt", Is::SecretNameShown, cert + rsaKey},
      // Other names of the workspace's .npmrc and of a Codex session log.
      {"npm-notes.txt", Is::SecretNameShown}, {"prompts.txt", Is::SecretNameShown},
      // Beside them, nothing to hide.
      {"keys/id_rsa.pub", Is::Readable}, {"keys/id_rsa_github.pub", Is::Readable}, {"tls/server.crt", Is::Readable, cert},
      {"tls/cert.pem", Is::Readable, cert}, {".env.example", Is::Readable}, {"notes.txt", Is::Readable},
      {"~/notes.txt", Is::Readable}};
  auto onDisk = [&](const std::string& asked) {
    return asked.starts_with("~/") ? home + asked.substr(1) : ws_ + "/" + asked;
  };
  auto marker = [](const File& f) { return "CRED-MARKER-40417 " + f.asked; };
  for (const File& f : files) {
    if (f.asked == "npm-notes.txt" || f.asked == "prompts.txt") continue;
    ASSERT_TRUE(mkdirAll(pathDir(onDisk(f.asked))));
    ASSERT_TRUE(writeFileDirect(onDisk(f.asked), f.head + marker(f) + "\n", 0600, false));
  }
  const File npmNotes{"npm-notes.txt"};
  ASSERT_TRUE(writeFileDirect(ws_ + "/.npmrc", marker(npmNotes) + "\n", 0600, false));
  ASSERT_EQ(::link((ws_ + "/.npmrc").c_str(), (ws_ + "/npm-notes.txt").c_str()), 0);
  const File prompts{"prompts.txt"};
  const std::string rollout = home + "/.codex/archived_sessions/rollout-linked.jsonl";
  ASSERT_TRUE(writeFileDirect(rollout, marker(prompts) + "\n", 0600, false));
  ASSERT_EQ(::link(rollout.c_str(), (ws_ + "/prompts.txt").c_str()), 0);

  const std::string reader = tokens_.at("termd_read");
  for (const File& f : files) {
    for (const auto& [route, name] : fsRoutes()) {
      const bool inHome = f.asked.starts_with("~/");
      if (inHome && route == FsRoute::Diff) continue;  // diff works in the workspace alone
      // ripgrep passes hidden files by, whoever asks.
      if (route == FsRoute::Grep && pathBase(f.asked).front() == '.') continue;
      const bool nameOnly = route == FsRoute::List || route == FsRoute::Search;
      const bool expectShown = f.is == Is::Readable || (f.is == Is::SecretNameShown && nameOnly);
      SCOPED_TRACE(f.asked + " / " + name);
      EXPECT_EQ(shownByFsRoute(route, f.asked, marker(f), reader), expectShown);
    }
    SCOPED_TRACE(f.asked + " / master");
    EXPECT_TRUE(shownByFsRoute(FsRoute::Read, f.asked, marker(f), getFirstToken()));
  }
}

// The secret list is built once and kept: a check on every read is a lookup. What it is made
// of changing (a variable that moves a credential store) builds it again at once.
TEST(SecretList, KeptUntilWhatItIsMadeOfChanges) {
  test::TempHome home;
  auto first = SecretPaths::kept();
  EXPECT_EQ(first.get(), SecretPaths::kept().get());
  const std::string moved = home.home() + "/elsewhere/codex";
  EXPECT_FALSE(first->covers(moved + "/auth.json"));
  setEnv("CODEX_HOME", moved);
  auto second = SecretPaths::kept();
  unsetEnv("CODEX_HOME");
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(second->covers(moved + "/auth.json"));
  EXPECT_FALSE(SecretPaths::kept()->covers(moved + "/auth.json"));
}

// Publishing packs no hard link to a secret (its documents and package never hold it), and a
// folder larger than the package limit fails saying so instead of being read whole.
TEST_F(FileGate, PublishPacksNoHardLinkedSecretAndStopsAtTheLimit) {
  const std::string dir = home_.home() + "/pub/skill";
  ASSERT_TRUE(mkdirAll(dir + "/bin"));
  ASSERT_TRUE(writeFileDirect(dir + "/manifest.json",
                              R"({"name":"pub","version":"1.0.0","title":"P","entry":"bin/x"})", 0644, false));
  ASSERT_TRUE(writeFileDirect(dir + "/bin/x", "#!/bin/sh\n", 0755, false));
  ASSERT_EQ(::link(global_.c_str(), (dir + "/SKILL.md").c_str()), 0);
  ASSERT_EQ(::link(key_.c_str(), (dir + "/notes.txt").c_str()), 0);
  auto res = call(tokens_.at("agent_manage"), "POST", "/api/local-registry/publish",
                  Json{{"path", dir}}.dump(), "");
  ASSERT_EQ(res.status, 200) << res.body;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_.home() + "/zanu-registry-data")) {
    if (!e.is_regular_file()) continue;
    files++;
    std::string text = readFile(e.path().string()).value_or("");
    EXPECT_EQ(text.find(kGlobalMarker), std::string::npos) << e.path();
    EXPECT_EQ(text.find(kKeyMarker), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 0u);
  // The zip holds the names it packed: neither secret's name is among them.
  for (const auto& e : fs::recursive_directory_iterator(home_.home() + "/zanu-registry-data")) {
    if (e.path().extension() != ".zip") continue;
    std::string zip = readFile(e.path().string()).value_or("");
    EXPECT_NE(zip.find("pub/bin/x"), std::string::npos);
    EXPECT_EQ(zip.find("pub/SKILL.md"), std::string::npos);
    EXPECT_EQ(zip.find("pub/notes.txt"), std::string::npos);
  }

  // A sparse file far past the limit: the publish fails naming the limit.
  skillcmd::setMaxPackageBytesForTesting(1 << 20);
  const std::string big = home_.home() + "/pub/big";
  ASSERT_TRUE(mkdirAll(big + "/bin"));
  ASSERT_TRUE(writeFileDirect(big + "/manifest.json",
                              R"({"name":"big","version":"1.0.0","title":"B","entry":"bin/x"})", 0644, false));
  ASSERT_TRUE(writeFileDirect(big + "/bin/x", "#!/bin/sh\n", 0755, false));
  ASSERT_TRUE(writeFileDirect(big + "/data.bin", "", 0644, false));
  ASSERT_EQ(::truncate((big + "/data.bin").c_str(), 64 << 20), 0);
  auto tooBig = call(tokens_.at("agent_manage"), "POST", "/api/local-registry/publish",
                     Json{{"path", big}}.dump(), "");
  EXPECT_EQ(tooBig.status, 400) << tooBig.body;
  EXPECT_NE(tooBig.body.find("larger than the package limit of 1048576 bytes"), std::string::npos) << tooBig.body;
  EXPECT_NE(tooBig.body.find("data.bin"), std::string::npos) << tooBig.body;
  for (const auto& e : fs::recursive_directory_iterator(home_.home() + "/zanu-registry-data")) {
    EXPECT_EQ(e.path().string().find("/big"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zanu
