#include "workspace/fs_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "core/secret_paths.h"
#include "platform/confined_fs.h"
#include "workspace/fs_fixture.h"
#include "workspace/fs_paths.h"
#include "workspace/fs_search.h"

namespace zanu {
namespace {

using test::TestResponse;

const std::string kA = "agent_id=w-5002";

std::string multipartBody(const std::string& boundary, const std::string& field, const std::string& fileName,
                          const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

class FsRoutes : public test::FsRoutesFixture {
 protected:
  TestResponse upload(const std::string& query, const std::string& fileName, const std::string& data,
                      const std::string& field = "file") {
    return call("POST", "/api/fs/upload?" + kA + query, multipartBody("BOUND", field, fileName, data),
                {{"Content-Type", "multipart/form-data; boundary=BOUND"}});
  }
};

TEST_F(FsRoutes, RootsListTheWorkspaceFirstAndOnlyExistingFolders) {
  auto r = json(get("/api/fs/roots?" + kA));
  EXPECT_EQ(r["roots"][0], (Json{{"id", "workspace"}, {"label", "Workspace"}, {"path", ws_}}));
  std::vector<std::string> ids;
  for (const auto& x : r["roots"]) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace", "zanu-ai", "home"}));  // no memory, no projects
  ASSERT_TRUE(mkdirAll(home_.home() + "/zanu-ai/memory").has_value());
  ASSERT_TRUE(mkdirAll(home_.home() + "/projects").has_value());
  r = json(get("/api/fs/roots?" + kA));
  ids.clear();
  for (const auto& x : r["roots"]) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace", "memory", "zanu-ai", "projects", "home"}));
}

TEST_F(FsRoutes, AgentRootAndMethodErrors) {
  ::rmdir((home_.home() + "/projects").c_str());
  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/api/fs/list", 400, "missing_agent_id"},
      {"GET", "/api/fs/list?agent_id=%20", 400, "missing_agent_id"},
      {"GET", "/api/fs/list?agent_id=w-9999", 404, "agent_workspace_unavailable"},
      {"GET", "/api/fs/list?" + kA + "&path=../../../etc", 403, "path_outside_workspace"},
      {"GET", "/api/fs/list?" + kA + "&root=projects", 400, "invalid_root"},
      {"GET", "/api/fs/list?" + kA + "&root=nope", 400, "invalid_root"},
      {"POST", "/api/fs/list?" + kA, 405, "method_not_allowed"},
      {"GET", "/api/fs/write?" + kA, 405, "method_not_allowed"},
      {"GET", "/api/fs/read?" + kA + "&path=missing.txt", 404, "not_found"},
      {"GET", "/api/fs/list?" + kA + "&path=a%00b", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }
  test::TestRequest req;
  req.target = "/api/fs/list?" + kA;
  auto anon = test::httpRequest(server_->url(req.target), req);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(json(anon), (Json{{"detail", "Not authenticated"}}));
}

TEST_F(FsRoutes, WorkspaceValueIsExpandedAndMustExist) {
  ::setenv("ZANU_TEST_WS_NAME", "ws", 1);
  addPane("w-5003:main.0", "  $HOME/${ZANU_TEST_WS_NAME}  ");
  EXPECT_EQ(get("/api/fs/list?agent_id=w-5003").status, 200);
  addPane("w-5004:main.0", "~/gone");
  EXPECT_EQ(detail(get("/api/fs/list?agent_id=w-5004")), "agent_workspace_unavailable");
  ::unsetenv("ZANU_TEST_WS_NAME");
}

// Crafted paths through every route: nothing outside the workspace and home is reached.
TEST_F(FsRoutes, CraftedPathsNeverReachOutside) {
  ASSERT_EQ(::symlink(outside_.c_str(), (ws_ + "/l").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (ws_ + "/lf").c_str()), 0);
  ASSERT_EQ(::symlink((ws_ + "/l").c_str(), (ws_ + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/none").c_str(), (ws_ + "/dangling").c_str()), 0);
  std::string longName(300, 'a');
  std::string longPath;
  while (longPath.size() < 5000) longPath += "dd/";
  std::vector<std::string> paths = {
      "../outside/secret.txt", "../../outside/secret.txt", "l/secret.txt", "lf", "chain/secret.txt",
      "chain/new.txt", "l/new.txt", "dangling", "dangling/x", "%2e%2e/%2e%2e/outside/secret.txt",
      outside_ + "/secret.txt", "~/../outside/secret.txt", "..\\..\\outside\\secret.txt",
      "a%00/../../outside/secret.txt", longName, longPath + "x", "/etc/passwd", "/", "~/../../",
  };
  for (const std::string& raw : paths) {
    std::string q = queryEscape(raw);
    if (raw.find('%') != std::string::npos) q = raw;  // sent as crafted
    for (const char* route : {"list", "read", "stat", "download"}) {
      auto r = get(std::string("/api/fs/") + route + "?" + kA + "&path=" + q);
      EXPECT_EQ(r.body.find("outside-secret"), std::string::npos) << route << " " << raw;
      if (r.status == 200 && std::string(route) == "list") {
        const Json listed = json(r);  // the loop must not run over a destroyed temporary
        for (const auto& e : listed["entries"]) EXPECT_NE(e["name"], "secret.txt") << raw;
      }
    }
    std::string path = pathUnescape(raw).value_or(raw);
    post("/api/fs/write?" + kA, Json{{"path", path}, {"content", "x"}});
    post("/api/fs/touch?" + kA, Json{{"path", path + "-t"}});
    post("/api/fs/mkdir?" + kA, Json{{"path", path + "-d"}});
    post("/api/fs/rename?" + kA, Json{{"from", path}, {"to", "moved"}});
    post("/api/fs/rename?" + kA, Json{{"from", "moved"}, {"to", path + "-r"}});
    post("/api/fs/delete?" + kA, Json{{"path", path}, {"recursive", true}});
    upload("&path=" + queryEscape(path), "u.bin", "up");
  }
  // The outside folder holds exactly what it held.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(readFile(outside_ + "/secret.txt").value_or(""), "outside-secret");
  EXPECT_TRUE(exists(ws_ + "/l"));
}

TEST_F(FsRoutes, LinkEscapesAreRefusedAlsoForNewFilesBelowThem) {
  ASSERT_EQ(::symlink(outside_.c_str(), (ws_ + "/l").c_str()), 0);
  EXPECT_EQ(detail(get("/api/fs/read?" + kA + "&path=l/secret.txt")), "path_symlink_escape");
  auto w = post("/api/fs/write?" + kA, Json{{"path", "l/x"}, {"content", "hi"}});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(detail(w), "path_symlink_escape");
  EXPECT_FALSE(exists(outside_ + "/x"));
  // A link that stays inside is followed: a new file below an absolute link into the workspace.
  ASSERT_TRUE(mkdirAll(ws_ + "/real").has_value());
  ASSERT_EQ(::symlink((ws_ + "/real").c_str(), (ws_ + "/in").c_str()), 0);
  EXPECT_EQ(post("/api/fs/write?" + kA, Json{{"path", "in/new.txt"}, {"content", "ok"}}).status, 200);
  EXPECT_EQ(readFile(ws_ + "/real/new.txt").value_or(""), "ok");
}

// A folder swapped for a link to outside while reads below it run: no read returns the
// outside file, with the kernel's confinement and with the no-link walk.
TEST_F(FsRoutes, FolderSwappedForLinkDuringReadsNeverLeaks) {
  for (bool walk : {false, true}) {
    forceConfinedWalkForTesting(walk);
    ASSERT_TRUE(mkdirAll(ws_ + "/d").has_value());
    ASSERT_TRUE(writeFileDirect(ws_ + "/d/secret.txt", "inside", 0644, false).has_value());
    ASSERT_TRUE(mkdirAll(ws_ + "/d-real").has_value());
    ASSERT_EQ(::rename((ws_ + "/d/secret.txt").c_str(), (ws_ + "/d-real/secret.txt").c_str()), 0);
    ASSERT_EQ(::rmdir((ws_ + "/d").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      std::string d = ws_ + "/d", tmpLink = ws_ + "/d.lnk", tmpDir = ws_ + "/d.dir";
      ::symlink(outside_.c_str(), tmpLink.c_str());
      ::symlink((ws_ + "/d-real").c_str(), tmpDir.c_str());
      while (!stop.load()) {
        ::symlink(outside_.c_str(), tmpLink.c_str());
        ::rename(tmpLink.c_str(), d.c_str());
        ::symlink((ws_ + "/d-real").c_str(), tmpDir.c_str());
        ::rename(tmpDir.c_str(), d.c_str());
      }
    });
    int inside = 0;
    for (int i = 0; i < 300; i++) {
      auto r = get("/api/fs/read?" + kA + "&path=d/secret.txt");
      ASSERT_EQ(r.body.find("outside-secret"), std::string::npos) << "walk=" << walk;
      if (r.status == 200) inside++;
    }
    stop = true;
    swapper.join();
    forceConfinedWalkForTesting(false);
    std::filesystem::remove_all(ws_ + "/d");
    std::filesystem::remove_all(ws_ + "/d.lnk");
    std::filesystem::remove_all(ws_ + "/d.dir");
    std::filesystem::remove_all(ws_ + "/d-real");
    (void)inside;
  }
}

TEST_F(FsRoutes, CredentialsNeedFullAccess) {
  ASSERT_TRUE(mkdirAll(home_.home() + "/.ssh").has_value());
  ASSERT_TRUE(writeFileDirect(home_.home() + "/.ssh/id_rsa", "PRIVATE KEY", 0600, false).has_value());
  std::string reader = tokenWith("termd_read");
  std::string writer = tokenWith("termd_write");
  for (const std::string& p : {std::string("~/zanu-ai/global.json"), std::string("~/.ssh/id_rsa"),
                               std::string("~/zanu-ai/db")}) {
    auto r = call("GET", "/api/fs/read?" + kA + "&path=" + queryEscape(p), "", {}, reader);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(json(r), (Json{{"detail", "permission_denied"}})) << p;
  }
  auto master = get("/api/fs/read?" + kA + "&path=" + queryEscape("~/zanu-ai/global.json"));
  EXPECT_EQ(master.status, 200);
  EXPECT_NE(master.body.find(token_), std::string::npos);
  EXPECT_EQ(get("/api/fs/read?" + kA + "&path=" + queryEscape("~/.ssh/id_rsa")).body, "PRIVATE KEY");
  // Nor may a writer carry them off by moving or deleting the folder holding them.
  auto del = call("POST", "/api/fs/delete?" + kA + "&root=home", R"({"path":"zanu-ai","recursive":true})", {}, writer);
  EXPECT_EQ(del.status, 403);
  auto mv = call("POST", "/api/fs/rename?" + kA + "&root=home", R"({"from":".ssh","to":"ssh2"})", {}, writer);
  EXPECT_EQ(mv.status, 403);
  EXPECT_TRUE(exists(home_.home() + "/.ssh/id_rsa"));
}

// The credential stores in the home of the agent programs the server launches and of the
// developer tools beside them: closed to a token without the master's rights on every route
// that reads a file's bytes or searches in it, left out of searches around them, open to the
// master.
TEST_F(FsRoutes, CredentialStoresInTheHomeNeedFullAccess) {
  const std::vector<std::string> stores = {
      ".claude/.credentials.json", ".claude.json", ".codex/auth.json", ".gemini/oauth_creds.json",
      ".gemini/.env", ".local/share/opencode/auth.json", ".copilot/config.json", ".hermes/.env",
      ".local/share/kiro-cli/data.sqlite3", ".config/cursor/auth.json", ".config/github-copilot/hosts.json",
      ".aws/credentials", ".aws/sso/cache/x.json", ".config/gcloud/application_default_credentials.json",
      ".azure/msal_token_cache.json", ".kube/config", ".docker/config.json", ".config/containers/auth.json",
      ".npmrc", ".yarnrc.yml", ".pypirc", ".config/pip/pip.conf", ".cargo/credentials.toml", ".gem/credentials",
      ".m2/settings.xml", ".cache/huggingface/token", ".git-credentials", ".config/git/credentials",
      ".config/gh/hosts.yml", ".netrc", ".gnupg/private-keys-v1.d/k.key", ".local/share/keyrings/login.keyring",
      ".password-store/mail.gpg", ".vault-token", ".pgpass"};
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string p = home_.home() + "/" + stores[i];
    ASSERT_TRUE(mkdirAll(pathDir(p), 0700).has_value());
    ASSERT_TRUE(writeFileDirect(p, "CRED-SECRET-" + std::to_string(i) + "\n", 0600, false).has_value());
  }
  const std::string reader = tokenWith("termd_read");
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string path = queryEscape("~/" + stores[i]);
    for (const std::string& target : {"/api/fs/read?" + kA + "&path=" + path, "/api/fs/download?" + kA + "&path=" + path,
                                      "/api/fs/stat?" + kA + "&path=" + path,
                                      "/api/fs/grep?" + kA + "&dir=" + path + "&q=CRED-SECRET",
                                      "/api/fs/search?" + kA + "&dir=" + path + "&q=" + queryEscape(pathBase(stores[i]))}) {
      auto r = call("GET", target, "", {}, reader);
      EXPECT_EQ(r.status, 403) << target << " -> " << r.body;
      EXPECT_EQ(r.body.find("CRED-SECRET"), std::string::npos) << target;
    }
    auto master = get("/api/fs/read?" + kA + "&path=" + path);
    EXPECT_EQ(master.status, 200) << stores[i];
    EXPECT_EQ(master.body, "CRED-SECRET-" + std::to_string(i) + "\n") << stores[i];
  }
  // A search by name in an agent's workspace that is the home itself lists the stores for the
  // master only.
  addPane("w-5003:main.0", "~");
  // The search's own short budget would cut it on a busy machine; the test waits for all of it.
  setFsSearchBudgetsForTesting({std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60),
                                std::chrono::seconds(60)});
  struct ResetBudgets {
    ~ResetBudgets() { setFsSearchBudgetsForTesting({}); }
  } resetBudgets;
  auto names = [&](const std::string& token) {
    std::set<std::string> out;
    auto r = json(call("GET", "/api/fs/search?agent_id=w-5003&q=credentials", "", {}, token));
    for (const auto& m : r["matches"]) out.insert(getString(m, "path"));
    return out;
  };
  const std::set<std::string> forMaster = names(token_), forReader = names(reader);
  for (const char* p : {".aws/credentials", ".git-credentials", ".gem/credentials", ".claude/.credentials.json"}) {
    EXPECT_TRUE(std::any_of(forMaster.begin(), forMaster.end(), [&](const std::string& m) { return m.ends_with(p); }))
        << p;
    EXPECT_FALSE(std::any_of(forReader.begin(), forReader.end(), [&](const std::string& m) { return m.ends_with(p); }))
        << p;
  }
}

// A pane's environment (its agent token, its proxy secret) as the pane start writes it.
TEST_F(FsRoutes, PaneEnvironmentsAreRefusedToLesserTokensOnEveryRoute) {
  const std::string run = home_.home() + "/zanu-ai/run";
  ASSERT_TRUE(mkdirAll(run, 0700).has_value());
  ASSERT_TRUE(writeFileDirect(run + "/w-993.env", "export ZANU_API_TOKEN='pane-token'\n", 0600, false).has_value());
  // Planted in the workspace: a link to the folder, and one to the file.
  ASSERT_EQ(::symlink(run.c_str(), (ws_ + "/run-link").c_str()), 0);
  ASSERT_EQ(::symlink((run + "/w-993.env").c_str(), (ws_ + "/env-link").c_str()), 0);
  const std::string reader = tokenWith("termd_read");
  const std::string writer = tokenWith("termd_write");
  const std::string home = kA + "&root=home";
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/fs/read?" + kA + "&path=" + queryEscape("~/zanu-ai/run/w-993.env"), ""},
      {"GET", "/api/fs/read?" + kA + "&path=env-link", ""},
      {"GET", "/api/fs/read?" + kA + "&path=run-link/w-993.env", ""},
      {"GET", "/api/fs/stat?" + kA + "&path=env-link", ""},
      {"GET", "/api/fs/download?" + kA + "&path=run-link/w-993.env", ""},
      {"GET", "/api/fs/list?" + kA + "&path=run-link", ""},
      {"GET", "/api/fs/list?" + home + "&path=zanu-ai/run", ""},
      {"GET", "/api/fs/diff?" + kA + "&path=env-link&base=mtime", ""},
      {"GET", "/api/fs/grep?" + kA + "&dir=run-link&q=TOKEN", ""},
      {"GET", "/api/fs/search?" + kA + "&dir=run-link&q=env", ""},
      {"POST", "/api/fs/write?" + kA, R"({"path":"env-link","content":"x"})"},
      {"POST", "/api/fs/write?" + kA, R"({"path":"run-link/new.env","content":"x"})"},
      {"POST", "/api/fs/mkdir?" + kA, R"({"path":"run-link/sub"})"},
      {"POST", "/api/fs/touch?" + kA, R"({"path":"run-link/t.env"})"},
      {"POST", "/api/fs/rename?" + home, R"({"from":"zanu-ai/run","to":"zanu-ai/run2"})"},
      {"POST", "/api/fs/rename?" + kA, R"({"from":"run-link/w-993.env","to":"stolen.env"})"},
      {"POST", "/api/fs/delete?" + kA, R"({"path":"run-link/w-993.env"})"},
      {"POST", "/api/fs/delete?" + home, R"({"path":"zanu-ai/run","recursive":true})"},
  };
  for (const auto& c : cases) {
    for (const std::string* t : {&reader, &writer}) {
      auto r = call(c.method, c.target, c.body, {}, *t);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
    }
  }
  auto up = call("POST", "/api/fs/upload?" + kA + "&path=run-link/up.env",
                 multipartBody("BB", "file", "up.env", "x"), {{"Content-Type", "multipart/form-data; boundary=BB"}}, writer);
  EXPECT_EQ(up.status, 403) << up.body;
  // Nothing moved, nothing was made in the folder.
  EXPECT_EQ(readFile(run + "/w-993.env").value_or(""), "export ZANU_API_TOKEN='pane-token'\n");
  EXPECT_FALSE(exists(home_.home() + "/zanu-ai/run2"));
  for (const char* made : {"/new.env", "/sub", "/t.env", "/up.env"}) EXPECT_FALSE(exists(run + made)) << made;
  EXPECT_TRUE(exists(ws_ + "/env-link"));
  // A planted link itself may go: deleting it never touches what it points to.
  EXPECT_EQ(call("POST", "/api/fs/delete?" + kA, R"({"path":"env-link"})", {}, writer).status, 200);
  EXPECT_FALSE(exists(ws_ + "/env-link"));
  EXPECT_TRUE(exists(run + "/w-993.env"));
  // A listing of the state folder leaves the secrets out for a lesser token, not for the master.
  const Json listed = json(call("GET", "/api/fs/list?" + home + "&path=zanu-ai&hidden=1", "", {}, reader));
  for (const auto& e : listed["entries"]) {
    EXPECT_NE(e["name"], "run");
    EXPECT_NE(e["name"], "global.json");
  }
  const Json wsList = json(call("GET", "/api/fs/list?" + kA + "&hidden=1", "", {}, reader));
  for (const auto& e : wsList["entries"]) EXPECT_NE(e["name"], "run-link");
  bool seen = false;
  const Json all = json(get("/api/fs/list?" + home + "&path=zanu-ai"));
  for (const auto& e : all["entries"]) seen = seen || e["name"] == "run";
  EXPECT_TRUE(seen) << all;
  // The master token reads it, directly and through the link.
  EXPECT_EQ(get("/api/fs/read?" + kA + "&path=run-link/w-993.env").body, "export ZANU_API_TOKEN='pane-token'\n");
  EXPECT_EQ(get("/api/fs/read?" + kA + "&path=" + queryEscape("~/zanu-ai/run/w-993.env")).status, 200);
}

// The list is one place, made from where the writers put their secrets.
TEST(SecretPaths, CoverTheWritersFilesAndNothingBeside) {
  test::TempHome home;
  const std::string h = home.home(), z = h + "/zanu-ai";
  const SecretPaths s = SecretPaths::current();
  for (const std::string& p :
       {z + "/global.json", z + "/.global.json.tmp-Ab12cd", z + "/global.json.tmp", z + "/db/data.db-wal",
        z + "/db/im-wechat-3.json", z + "/run/w-1002.env", z + "/mitm/proxy.key", z + "/audit/policy.json",
        z + "/autonomy/autonomy.json", z + "/registries.json", z + "/local-registry.json", z + "/zanu-node.json",
        z + "/workers/w-1002/.zanu/history/snapshots/e1.json", z + "/workers/w-1002/.zanu/history/audit.ndjson",
        z + "/workers/w-1002/.zanu/audit-overrides.json", h + "/.ssh/id_ed25519", h + "/projects/x/.zanu/a2a.json",
        h + "/.openclaw-w-1003/openclaw.json"}) {
    EXPECT_TRUE(s.covers(p)) << p;
  }
  for (const std::string& p : {z + "/workers/w-1002/notes.md", z + "/workers/w-1002/.zanu/history/current.json",
                               z + "/memory/global.md", z + "/runner", z + "/global.json5", h + "/projects/x/a2a.json",
                               h + "/.sshd/x"}) {
    EXPECT_FALSE(s.covers(p)) << p;
  }
  // Folders that would carry secrets off when moved.
  for (const std::string& p : {z, h, z + "/workers", z + "/workers/w-1002/.zanu", h + "/projects/x/.zanu"}) {
    EXPECT_TRUE(s.holds(p)) << p;
  }
  for (const std::string& p : {z + "/memory", h + "/projects/x", z + "/run/w-1.env"}) EXPECT_FALSE(s.holds(p)) << p;
}

TEST_F(FsRoutes, WriteCreatesChecksTimeAndLimits) {
  auto r = post("/api/fs/write?" + kA, Json{{"path", "a/b.txt"}, {"content", "hi"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json(r);
  EXPECT_EQ(j["size"], 2);
  EXPECT_TRUE(j["mtime"].is_number_integer());
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(readFile(ws_ + "/a/b.txt").value_or(""), "hi");
  for (const auto& e : std::filesystem::recursive_directory_iterator(ws_)) {
    EXPECT_EQ(e.path().string().find(".zanu-tmp-"), std::string::npos);
  }
  auto stale = post("/api/fs/write?" + kA, Json{{"path", "a/b.txt"}, {"content", "new"}, {"expected_mtime", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(detail(stale), "mtime_mismatch:" + std::to_string(j["mtime"].get<int64_t>()));
  EXPECT_EQ(readFile(ws_ + "/a/b.txt").value_or(""), "hi");
  auto fresh = post("/api/fs/write?" + kA, Json{{"path", "a/b.txt"}, {"content", "new"}, {"expected_mtime", j["mtime"]}});
  EXPECT_EQ(fresh.status, 200);

  for (const char* p : {".git/config", "node_modules/x", "a/.git/y", "x.zanu-tmp-abc", "y.zanu-tmp"}) {
    auto f = post("/api/fs/write?" + kA, Json{{"path", p}, {"content", "x"}});
    EXPECT_EQ(f.status, 403) << p;
    EXPECT_EQ(detail(f), "path_write_forbidden") << p;
  }
  EXPECT_EQ(post("/api/fs/write?" + kA, Json{{"path", ".github/x"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(post("/api/fs/write?" + kA, Json{{"path", "my_node_modules/x"}, {"content", "x"}}).status, 200);

  EXPECT_EQ(post("/api/fs/write?" + kA, Json{{"path", "big"}, {"content", std::string(5242880, 'a')}}).status, 200);
  auto big = post("/api/fs/write?" + kA, Json{{"path", "big2"}, {"content", std::string(5242881, 'a')}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail(big), "file_too_large");
  ASSERT_TRUE(mkdirAll(ws_ + "/dir").has_value());
  EXPECT_EQ(detail(post("/api/fs/write?" + kA, Json{{"path", "dir"}, {"content", "x"}})), "file_not_regular");
  EXPECT_EQ(detail(call("POST", "/api/fs/write?" + kA, R"({"path":5})")), "invalid_body");
  EXPECT_EQ(detail(call("POST", "/api/fs/write?" + kA, "nope")), "invalid_body");
}

TEST_F(FsRoutes, ReadReturnsTextOrBase64) {
  put("t.txt", "héllo");
  put("empty.txt", "");
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  put("p.png", png);
  auto t = get("/api/fs/read?" + kA + "&path=t.txt");
  EXPECT_EQ(t.body, "héllo");
  EXPECT_EQ(t.headers.get("X-File-Encoding"), "utf-8");
  EXPECT_EQ(t.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.headers.get("X-File-Size"), "6");
  auto e = get("/api/fs/read?" + kA + "&path=empty.txt");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.headers.get("X-File-Encoding"), "utf-8");
  auto p = get("/api/fs/read?" + kA + "&path=p.png");
  EXPECT_EQ(p.headers.get("X-File-Mime"), "image/png");
  EXPECT_EQ(p.headers.get("X-File-Encoding"), "base64");
  EXPECT_EQ(p.body, "iVBORw0KGgoAAAANSUhEUg==");
  ASSERT_TRUE(mkdirAll(ws_ + "/sub").has_value());
  EXPECT_EQ(detail(get("/api/fs/read?" + kA + "&path=sub")), "file_not_regular");
  ::setenv("ZANU_FS_READ_MAX_BYTES", "3", 1);
  EXPECT_EQ(get("/api/fs/read?" + kA + "&path=t.txt").status, 413);
  ::unsetenv("ZANU_FS_READ_MAX_BYTES");
  ::mkfifo((ws_ + "/fifo").c_str(), 0644);
  EXPECT_EQ(detail(get("/api/fs/read?" + kA + "&path=fifo")), "file_not_regular");  // never blocks
}

TEST_F(FsRoutes, ListSortsHidesTruncatesAndDescribesLinks) {
  put("b.txt", "1");
  put("A.txt", "22");
  put(".hidden", "");
  ASSERT_TRUE(mkdirAll(ws_ + "/zdir").has_value());
  ASSERT_EQ(::symlink((ws_ + "/zdir").c_str(), (ws_ + "/ldir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (ws_ + "/dead").c_str()), 0);
  auto j = json(get("/api/fs/list?" + kA));
  std::vector<std::string> names;
  for (const auto& e : j["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ldir", "zdir", "A.txt", "b.txt", "dead"}));
  EXPECT_EQ(j["path"], "");
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_EQ(j["entries"][0]["is_dir"], true);
  EXPECT_EQ(j["entries"][0]["is_symlink"], true);
  EXPECT_EQ(j["entries"][0]["mode"].get<std::string>().front(), 'L');
  EXPECT_EQ(j["entries"][1]["mode"].get<std::string>().front(), 'd');
  EXPECT_FALSE(j["entries"][1].contains("is_symlink"));
  EXPECT_EQ(j["entries"][2]["size"], 2);
  EXPECT_EQ(j["entries"][2]["mode"], "-rw-r--r--");
  EXPECT_EQ(j["entries"][4]["is_dir"], false);
  EXPECT_EQ(j["entries"][4]["is_symlink"], true);

  auto h = json(get("/api/fs/list?" + kA + "&hidden=1"));
  EXPECT_EQ(h["entries"].size(), 6u);
  EXPECT_EQ(json(get("/api/fs/list?" + kA + "&hidden=true"))["entries"].size(), 5u);

  std::filesystem::remove_all(ws_);
  ASSERT_TRUE(mkdirAll(ws_).has_value());
  put("x", "");
  put("y", "");
  ::setenv("ZANU_FS_LIST_MAX_ENTRIES", "2", 1);
  auto t = json(get("/api/fs/list?" + kA));
  ::unsetenv("ZANU_FS_LIST_MAX_ENTRIES");
  EXPECT_EQ(t["truncated"], true);
  EXPECT_EQ(t["entries"].size(), 2u);
  EXPECT_EQ(detail(get("/api/fs/list?" + kA + "&path=x")), "not_a_directory");
}

TEST_F(FsRoutes, StatDescribesFilesAndTheRoot) {
  put("s/t.md", "# hi");
  auto j = json(get("/api/fs/stat?" + kA + "&path=s/t.md"));
  EXPECT_EQ(j["name"], "t.md");
  EXPECT_EQ(j["path"], "s/t.md");
  EXPECT_EQ(j["is_dir"], false);
  EXPECT_EQ(j["size"], 4);
  EXPECT_EQ(j["mime"], "text/plain; charset=utf-8");
  auto root = json(get("/api/fs/stat?" + kA));
  EXPECT_EQ(root["path"], "");
  EXPECT_EQ(root["name"], "ws");
  EXPECT_EQ(root["is_dir"], true);
  EXPECT_FALSE(root.contains("mime"));
}

TEST_F(FsRoutes, DeleteRenameMkdirTouchTable) {
  put("full/x", "1");
  ASSERT_TRUE(mkdirAll(ws_ + "/target").has_value());
  put("target/keep", "k");
  ASSERT_EQ(::symlink((ws_ + "/target").c_str(), (ws_ + "/tl").c_str()), 0);
  put("src.txt", "s");
  put("dst.txt", "d");
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"delete", {{"path", "full"}}, 409, "directory_not_empty"},
      {"delete", {{"path", "."}}, 403, "path_outside_workspace"},
      {"delete", {{"path", ""}}, 403, "path_outside_workspace"},
      {"delete", {{"path", "sub/.."}}, 403, "path_symlink_escape"},
      {"delete", {{"path", "tl"}}, 200, ""},
      {"delete", {{"path", "nothing"}}, 404, "not_found"},
      {"rename", {{"from", "src.txt"}, {"to", "dst.txt"}}, 409, "destination_exists"},
      {"rename", {{"from", ""}, {"to", "x"}}, 400, "cannot_rename_root"},
      {"rename", {{"from", "src.txt"}, {"to", "."}}, 400, "cannot_rename_root"},
      {"rename", {{"from", "nothing"}, {"to", "y"}}, 404, "not_found"},
      {"rename", {{"from", "src.txt"}, {"to", ".git/src"}}, 403, "path_write_forbidden"},
      {"touch", {{"path", "src.txt"}}, 409, "exists"},
      {"touch", {{"path", ""}}, 400, "path_required"},
      {"mkdir", {{"path", "target"}}, 200, ""},
      {"mkdir", {{"path", "src.txt"}}, 500, "internal_error"},
      {"mkdir", {{"path", "node_modules"}}, 403, "path_write_forbidden"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/fs/" + c.route + "?" + kA, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.route << " " << c.body;
    }
  }
  EXPECT_TRUE(exists(ws_ + "/full/x"));
  EXPECT_FALSE(exists(ws_ + "/tl"));
  EXPECT_EQ(readFile(ws_ + "/target/keep").value_or(""), "k");
  EXPECT_EQ(readFile(ws_ + "/dst.txt").value_or(""), "d");

  EXPECT_EQ(json(post("/api/fs/delete?" + kA, Json{{"path", "full"}, {"recursive", true}})),
            (Json{{"success", true}, {"path", "full"}}));
  EXPECT_FALSE(exists(ws_ + "/full"));
  EXPECT_EQ(json(post("/api/fs/rename?" + kA, Json{{"from", "src.txt"}, {"to", "n/e/w.txt"}})),
            (Json{{"success", true}, {"from", "src.txt"}, {"to", "n/e/w.txt"}}));
  EXPECT_EQ(readFile(ws_ + "/n/e/w.txt").value_or(""), "s");
  EXPECT_EQ(json(post("/api/fs/touch?" + kA, Json{{"path", "t/u.txt"}})), (Json{{"success", true}, {"path", "t/u.txt"}}));
  EXPECT_TRUE(exists(ws_ + "/t/u.txt"));
  EXPECT_EQ(json(post("/api/fs/mkdir?" + kA, Json{{"path", "m/n"}})), (Json{{"success", true}, {"path", "m/n"}}));
}

TEST_F(FsRoutes, DownloadServesRangesAndConditions) {
  put("a.bin", "0123456789");
  auto r = get("/api/fs/download?" + kA + "&path=a.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"a.bin\"");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r.headers.has("ETag"));
  std::string lm = r.headers.get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  auto one = get("/api/fs/download?" + kA + "&path=a.bin", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "0");
  EXPECT_EQ(one.headers.get("Content-Range"), "bytes 0-0/10");
  auto two = get("/api/fs/download?" + kA + "&path=a.bin", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.headers.get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(two.body.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos);
  EXPECT_NE(two.body.find("\r\n\r\n56\r\n"), std::string::npos);
  EXPECT_EQ(std::to_string(two.body.size()), two.headers.get("Content-Length"));
  auto beyond = get("/api/fs/download?" + kA + "&path=a.bin", {{"Range", "bytes=99999-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.get("Content-Range"), "bytes */10");
  EXPECT_EQ(get("/api/fs/download?" + kA + "&path=a.bin", {{"If-Modified-Since", lm}}).status, 304);
  EXPECT_EQ(get("/api/fs/download?" + kA + "&path=a.bin", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 412);
  // If-Range with another date: the whole file.
  auto ir = get("/api/fs/download?" + kA + "&path=a.bin", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(ir.status, 200);
  EXPECT_EQ(ir.body.size(), 10u);

  put("x.png", "\x89PNG\r\n\x1a\n");
  auto in = get("/api/fs/download?" + kA + "&path=x.png&inline=1");
  EXPECT_EQ(in.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(in.headers.get("Content-Disposition"), "inline; filename=\"x.png\"");
  EXPECT_EQ(in.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(in.headers.get("Content-Security-Policy"),
            "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'");
  put("t.txt", "text");
  EXPECT_EQ(get("/api/fs/download?" + kA + "&path=t.txt&inline=1").headers.get("Content-Type"), "text/plain; charset=utf-8");
  put("q\"u\\o.txt", "q");
  auto quoted = get("/api/fs/download?" + kA + "&path=" + queryEscape("q\"u\\o.txt"));
  EXPECT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(quoted.headers.get("Content-Disposition"), "attachment; filename=\"q_u_o.txt\"");
}

TEST_F(FsRoutes, UploadStoresChecksAndLimits) {
  auto r = upload("", "pic.png", "PNGDATA");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json(r);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["path"], "pic.png");
  EXPECT_EQ(j["size"], 7);
  EXPECT_TRUE(j["mtime"].is_number_integer());
  EXPECT_EQ(readFile(ws_ + "/pic.png").value_or(""), "PNGDATA");
  EXPECT_EQ(detail(upload("", "pic.png", "again")), "exists");
  EXPECT_EQ(upload("&overwrite=1", "pic.png", "again").status, 200);
  EXPECT_EQ(readFile(ws_ + "/pic.png").value_or(""), "again");
  EXPECT_EQ(json(upload("&path=d/", "pic.png", "x"))["path"], "d/pic.png");
  EXPECT_EQ(json(upload("&path=named.bin", "pic.png", "x"))["path"], "named.bin");
  EXPECT_EQ(detail(upload("", "", "x")), "path_required");
  EXPECT_EQ(detail(upload("", "pic.png", "x", "other")), "missing_file_field");
  EXPECT_EQ(detail(upload("&path=.git/", "pic.png", "x")), "path_write_forbidden");
  EXPECT_EQ(detail(call("POST", "/api/fs/upload?" + kA, "garbage", {{"Content-Type", "multipart/form-data; boundary=B"}})),
            "invalid_multipart");

  ::setenv("ZANU_FS_WRITE_MAX_BYTES", "10", 1);
  auto over = upload("&path=big.bin", "big.bin", std::string(11, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(detail(over), "file_too_large");
  EXPECT_EQ(upload("&path=ok.bin", "ok.bin", std::string(10, 'x')).status, 200);
  auto huge = upload("&path=huge.bin", "huge.bin", std::string(10 + 1048576, 'x'));
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(detail(huge), "invalid_multipart");
  ::unsetenv("ZANU_FS_WRITE_MAX_BYTES");
  EXPECT_FALSE(exists(ws_ + "/big.bin"));
  EXPECT_FALSE(exists(ws_ + "/huge.bin"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(ws_)) {
    EXPECT_EQ(e.path().string().find(".zanu-tmp-"), std::string::npos);
  }
}

TEST_F(FsRoutes, RuntimeFlagsReadTheSwitches) {
  struct Case {
    const char* value;
    bool native;
  } cases[] = {{nullptr, true}, {"No ", false}, {"0", false}, {"OFF", false}, {"false", false}, {"disabled", true}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("ZANU_USE_NATIVE_FILES", c.value, 1);
    else ::unsetenv("ZANU_USE_NATIVE_FILES");
    EXPECT_EQ(json(get("/api/runtime/flags")), (Json{{"use_native_files", c.native}, {"audit_enabled", false}}))
        << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZANU_USE_NATIVE_FILES");
  ASSERT_TRUE(db()->exec("INSERT OR REPLACE INTO global_vars (key_name, value) VALUES ('global_settings', ?)",
                         {R"({"audit_enabled":true})"})
                  .has_value());
  EXPECT_EQ(json(get("/api/runtime/flags"))["audit_enabled"], true);
}

TEST(FsPaths, EnvInt64AndProtectedPaths) {
  ::setenv("ZANU_TEST_LIMIT", " 42 ", 1);
  EXPECT_EQ(envInt64("ZANU_TEST_LIMIT", 7), 42);
  for (const char* bad : {"0", "-3", "abc", "", "1e3"}) {
    ::setenv("ZANU_TEST_LIMIT", bad, 1);
    EXPECT_EQ(envInt64("ZANU_TEST_LIMIT", 7), 7) << bad;
  }
  ::unsetenv("ZANU_TEST_LIMIT");
  EXPECT_FALSE(isProtectedWritePath("/w", "/w"));
  EXPECT_TRUE(isProtectedWritePath("/w", "/w/a/.git"));
  EXPECT_FALSE(isProtectedWritePath("/w", "/w/..notes"));
  EXPECT_EQ(fsModeText(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(fsModeText(S_IFREG | S_ISUID | 0644), "urw-r--r--");
  EXPECT_EQ(fsModeText(S_IFCHR | 0600), "Dcrw-------");
  std::string s = fsTempSuffix();
  EXPECT_EQ(s.size(), std::string(".zanu-tmp-").size() + 12);
  EXPECT_NE(s, fsTempSuffix());
  EXPECT_TRUE(fsOutside("/a/b", "/a/bc"));
  EXPECT_FALSE(fsOutside("/a/b", "/a/b/..c"));
  EXPECT_EQ(workspaceRel("/a/b", "/a/c"), "../c");
}

}  // namespace
}  // namespace zanu
