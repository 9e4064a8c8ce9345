#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/bind_route.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/router.h"
#include "net/server.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::httpRequest;
using test::TestRequest;
using test::TestResponse;

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    registerAuthRoutes(router_);
    // As the app serves it: the routes' token checks run before a body is read.
    ServerOptions opts;
    opts.beforeBody = globalCORS(withGzip(router_.guardHandler()));
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())), opts);
    master_ = getFirstToken();
  }
  void TearDown() override { ::unsetenv("ZANU_API_TOKEN"); }

  TestResponse call(const std::string& method, const std::string& target, const std::string& bearer,
                    const std::string& body = "") {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
    return httpRequest(server_->url(target), req);
  }
  Json json(const TestResponse& r) { return parseJSON(r.body).value_or(Json("<not json>")); }

  // Inserts a row directly; returns the token.
  std::string insertRow(const std::string& token, const std::string& perms,
                        std::optional<std::string> expires = std::nullopt) {
    auto st = db()->withConn([&](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO tokens (token, perms, note, expires_at) VALUES (?,?,'',?)");
      q.bind(1, token);
      q.bind(2, perms);
      if (expires) q.bind(3, *expires);
      else q.bind(3);
      q.exec();
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return token;
  }
  // Creates a row through the API with the given creator; returns the reply.
  TestResponse create(const std::string& creator, const Json& body) {
    return call("POST", "/api/auth/tokens", creator, toJSON(body));
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::string master_;
};

TEST_F(Tokens, MasterTokenCreatedSavedAndKept) {
  EXPECT_THAT(master_, ::testing::MatchesRegex("zanu_[0-9a-f]{32}"));
  auto cfg = readGlobalJSONConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["api_token"], master_);
  struct stat st {};
  ASSERT_EQ(::stat(statePaths().globalJSONPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(getFirstToken(), master_);
  // Exact comparison: a trailing space is another token.
  EXPECT_TRUE(verifyToken(master_));
  EXPECT_FALSE(verifyToken(master_ + " "));
  EXPECT_FALSE(verifyToken(""));
}

TEST_F(Tokens, EnvironmentTokenIsSavedKeepingOtherKeys) {
  const std::string path = statePaths().globalJSONPath;
  ASSERT_TRUE(writeFileAtomic(path, "{\"x\":1}", 0600));
  ::setenv("ZANU_API_TOKEN", " abc ", 1);
  EXPECT_EQ(getFirstToken(), "abc");
  EXPECT_EQ(readFile(path), "{\n  \"api_token\": \"abc\",\n  \"x\": 1\n}\n");
  ::unsetenv("ZANU_API_TOKEN");
  EXPECT_TRUE(verifyToken("abc"));
  // Blank file: treated as empty and given a token.
  ASSERT_TRUE(writeFileAtomic(path, "  \n", 0600));
  std::string t = getFirstToken();
  EXPECT_THAT(t, ::testing::MatchesRegex("zanu_[0-9a-f]{32}"));
  EXPECT_EQ((*readGlobalJSONConfig())["api_token"], t);
  // A stored token with blanks around it is the master token without them.
  ASSERT_TRUE(writeFileAtomic(path, "{\"api_token\":\"  zz  \"}", 0600));
  EXPECT_TRUE(verifyToken("zz"));
}

// A global.json that does not parse is never overwritten; the run still has a master token:
// "ZANU_API_TOKEN" when set, else a new one kept in memory that the token check accepts.
TEST_F(Tokens, DamagedFileIsNeverOverwritten) {
  const std::string path = statePaths().globalJSONPath;
  ASSERT_TRUE(writeFileAtomic(path, "{nope", 0600));
  EXPECT_FALSE(ensureGlobalAPIToken(path));

  ::setenv("ZANU_API_TOKEN", "from-env", 1);
  EXPECT_EQ(ensureStartupToken(), "from-env");
  ::unsetenv("ZANU_API_TOKEN");

  test::LogCapture logs;
  const std::string fresh = ensureStartupToken();
  EXPECT_THAT(fresh, ::testing::MatchesRegex("zanu_[0-9a-f]{32}"));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("[startup] global.json is unreadable ("));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("); it is left as it is"));
  EXPECT_TRUE(verifyToken(fresh));
  EXPECT_EQ(getFirstToken(), fresh);
  EXPECT_FALSE(verifyToken(master_));
  EXPECT_EQ(readFile(path), "{nope");
  // Once the file is mended its token serves again.
  ASSERT_TRUE(writeFileAtomic(path, "{\"api_token\":\"mended\"}", 0600));
  EXPECT_TRUE(verifyToken("mended"));
  EXPECT_FALSE(verifyToken(fresh));
}

TEST_F(Tokens, TokenCheckSources) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, "", 401},
      {{{"Authorization", "Bearer " + master_}}, "", 200},
      {{}, "?token=" + master_, 200},
      // An invalid bearer wins over a valid query token.
      {{{"Authorization", "Bearer wrong"}}, "?token=" + master_, 401},
      // A lower-case scheme is no bearer token: the query is used.
      {{{"Authorization", "bearer wrong"}}, "?token=" + master_, 200},
      {{{"Authorization", "Bearer "}}, "?token=" + master_, 200},
  };
  for (const auto& c : cases) {
    TestRequest req;
    req.target = "/api/auth/tokens" + c.query;
    req.headers = c.headers;
    auto r = httpRequest(server_->url(req.target), req);
    EXPECT_EQ(r.status, c.status) << req.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"detail\":\"Not authenticated\"}\n");
    }
  }
}

TEST_F(Tokens, HandEditOfTheFileTokenIsSeenOnTheNextRequest) {
  const std::string path = statePaths().globalJSONPath;
  const std::string first = "tok_" + std::string(28, 'a');
  ASSERT_TRUE(writeFileAtomic(path, "{\"api_token\":\"" + first + "\"}", 0600));
  // Past the file-time tick of the write, so the parsed copy is kept and reused below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto list = [&](const std::string& bearer) { return call("GET", "/api/auth/tokens", bearer).status; };
  ASSERT_EQ(list(first), 200);
  ASSERT_EQ(list(first), 200);
  EXPECT_EQ(readGlobalJSONConfigShared(path), readGlobalJSONConfigShared(path));

  // Same length, same file, written in place (an editor that saves over the file), then a
  // save that replaces the file, then one that changes only the length.
  struct Edit {
    std::string token;
    bool inPlace;
  };
  std::string previous = first;
  for (const Edit& e : {Edit{"tok_" + std::string(28, 'b'), true},
                        Edit{"tok_" + std::string(28, 'c'), false},
                        Edit{"tok_" + std::string(29, 'c'), true}}) {
    std::string text = "{\"api_token\":\"" + e.token + "\"}";
    if (e.inPlace) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    } else {
      ASSERT_TRUE(writeFileAtomic(path, text, 0600));
    }
    EXPECT_EQ(list(previous), 401) << e.token;
    EXPECT_EQ(list(e.token), 200) << e.token;
    previous = e.token;
  }
  // A write through the module is what the next read gives.
  Json cfg = Json::object();
  cfg["api_token"] = "tok_written";
  ASSERT_TRUE(writeGlobalJSONConfig(cfg));
  EXPECT_EQ(list("tok_written"), 200);
  EXPECT_EQ(list(previous), 401);
  // The environment's token still wins over the file's.
  ::setenv("ZANU_API_TOKEN", "tok_env", 1);
  EXPECT_EQ(list("tok_env"), 200);
  EXPECT_EQ(list("tok_written"), 401);
}

// Within the file-time tick of a write the kept parse cannot be trusted by its stamp: the
// file's bytes decide, so an unchanged file is not parsed again and a same-size edit shows.
TEST(GlobalConfigCache, FreshFileJudgedByItsBytes) {
  ::unsetenv("ZANU_API_TOKEN");
  test::TempHome home;
  const std::string path = statePaths().globalJSONPath;
  ASSERT_TRUE(mkdirAll(pathDir(path), 0755));
  ASSERT_TRUE(writeFileAtomic(path, R"({"api_token":"tok_1111"})", 0600));
  auto first = readGlobalJSONConfigShared(path);
  ASSERT_TRUE(*first);
  EXPECT_EQ((**first)["api_token"], "tok_1111");
  EXPECT_EQ(readGlobalJSONConfigShared(path), first);

  // In place, same length: the stamp may well be the same one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"api_token":"tok_2222"})";
  auto edited = readGlobalJSONConfigShared(path);
  ASSERT_TRUE(*edited);
  EXPECT_EQ((**edited)["api_token"], "tok_2222");
  EXPECT_EQ(loadAPIToken(), "tok_2222");

  // A damaged file is an error until mended, and the mend shows.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"api_token":"tok_3333")";
  EXPECT_FALSE(*readGlobalJSONConfigShared(path));
  EXPECT_FALSE(*readGlobalJSONConfigShared(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"api_token":"tok_3333"})";
  auto mended = readGlobalJSONConfigShared(path);
  ASSERT_TRUE(*mended);
  EXPECT_EQ((**mended)["api_token"], "tok_3333");

  // What the module writes is kept; a removed file reads as empty.
  ASSERT_TRUE(writeGlobalJSONConfig(Json{{"api_token", "tok_4444"}}));
  EXPECT_EQ((**readGlobalJSONConfigShared(path))["api_token"], "tok_4444");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto gone = readGlobalJSONConfigShared(path);
  ASSERT_TRUE(*gone);
  EXPECT_EQ(**gone, Json::object());
}

TEST_F(Tokens, CreateListDelete) {
  auto created = create(master_, Json{{"perms", Json::array({"prompt", 5})}, {"note", "n"}});
  ASSERT_EQ(created.status, 200) << created.body;
  Json c = json(created);
  EXPECT_EQ(c["id"], 1);
  EXPECT_THAT(c["token"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(created.body.find("\"token\""), 1u);  // {"token":...,"id":...}

  auto list = call("GET", "/api/auth/tokens", master_);
  ASSERT_EQ(list.status, 200);
  Json rows = json(list)["tokens"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["perms"], "prompt");
  EXPECT_EQ(rows[0]["note"], "n");
  EXPECT_EQ(rows[0]["token_prefix"], c["token"].get<std::string>().substr(0, 8) + "...");
  EXPECT_TRUE(rows[0]["group_id"].is_null());
  EXPECT_EQ(list.body.find(c["token"].get<std::string>()), std::string::npos);

  auto del = call("DELETE", "/api/auth/tokens/1", master_);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"success\":true,\"message\":\"Token 1 deleted\"}\n");
  auto again = call("DELETE", "/api/auth/tokens/1", master_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"detail\":\"Token not found\"}\n");
  EXPECT_EQ(call("GET", "/api/auth/tokens/1", master_).status, 405);
  EXPECT_EQ(call("PUT", "/api/auth/tokens", master_).status, 405);

  // No body: a row with empty perms and note.
  auto bare = call("POST", "/api/auth/tokens", master_, "");
  ASSERT_EQ(bare.status, 200);
  Json rows2 = json(call("GET", "/api/auth/tokens", master_))["tokens"];
  ASSERT_EQ(rows2.size(), 1u);
  EXPECT_EQ(rows2[0]["perms"], "");
  EXPECT_EQ(rows2[0]["note"], "");
}

TEST_F(Tokens, NonsenseBodiesCreateNothing) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"{", "invalid JSON body"},
      {"[1,2]", "invalid JSON body"},
      {"\"prompt\"", "invalid JSON body"},
      {R"({"perms":["prompt, api_full"]})", "unknown permission: prompt, api_full"},
      {R"({"perms":["prompt","root"]})", "unknown permission: root"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/auth/tokens", master_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(json(call("GET", "/api/auth/tokens", master_))["tokens"].size(), 0u);
  // Known names in any number still make a row.
  EXPECT_EQ(create(master_, Json{{"perms", {"prompt", "termd_read"}}}).status, 200);
}

TEST_F(Tokens, UnauthenticatedUploadIsRefusedWithoutReadingIt) {
  for (const std::string& bearer : {std::string(), std::string("wrong")}) {
    test::TestConnection c(server_->port());
    std::string head = "POST /api/auth/tokens HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n";
    if (!bearer.empty()) head += "Authorization: Bearer " + bearer + "\r\n";
    ASSERT_TRUE(c.sendRaw(head + "\r\n"));  // and not a byte of the 60 MB
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 401) << r.error;
    EXPECT_EQ(r.body, "{\"detail\":\"Not authenticated\"}\n");
    EXPECT_TRUE(c.peerClosed());
  }
  EXPECT_EQ(json(call("GET", "/api/auth/tokens", master_))["tokens"].size(), 0u);
  // A row without the route's permission is refused the same way.
  insertRow("prompt-only", "prompt");
  test::TestConnection c(server_->port());
  ASSERT_TRUE(c.sendRaw("POST /api/auth/tokens HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                        "Authorization: Bearer prompt-only\r\n\r\n"));
  EXPECT_EQ(c.readResponse().status, 403);
}

TEST_F(Tokens, ExpiryValidation) {
  EXPECT_EQ(create(master_, Json{{"perms", {"prompt"}}, {"expires_at", "tomorrow"}}).status, 400);
  EXPECT_EQ(create(master_, Json{{"expires_at", "2099-01-01 00:00:00"}}).status, 200);
  EXPECT_EQ(create(master_, Json{{"expires_at", "2099-01-01T00:00:00+02:00"}}).status, 200);
  insertRow("old", "api_full", "2000-01-01 00:00:00");
  insertRow("future", "api_full", "2200-01-01T00:00:00Z");
  insertRow("garbled", "api_full", "soon");
  insertRow("forever", "api_full");
  EXPECT_FALSE(verifyToken("old"));
  EXPECT_FALSE(verifyToken("garbled"));
  EXPECT_TRUE(verifyToken("future"));
  EXPECT_TRUE(verifyToken("forever"));
  EXPECT_EQ(call("GET", "/api/auth/tokens", "old").status, 401);
  auto verify = call("GET", "/api/auth/verify", "old");
  EXPECT_EQ(verify.body, "{\"valid\":false}\n");
}

// The checks keep what they read until the next write; a write by another program must count
// on the very next request all the same.
TEST_F(Tokens, ChangesByAnotherProcessCountOnTheNextRequest) {
  const std::string file = home_.stateRoot() + "/db/data.db";
  auto cli = [&](const std::string& sql) {
    auto r = runProcess({"sqlite3", file, sql}, {.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(r.ok()) << r.error << r.err;
  };
  auto listed = [&] { return json(call("GET", "/api/auth/tokens", master_))["tokens"].size(); };

  size_t before = listed();
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(call("GET", "/api/auth/tokens", "outside").status, 401);
  cli("INSERT INTO tokens (token, perms, note) VALUES ('outside', 'api_full', 'cli')");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "outside").status, 200);
  EXPECT_EQ(listed(), before + 1);
  cli("UPDATE tokens SET perms='prompt' WHERE token='outside'");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "outside").status, 403);
  // A checkpoint starts the log over: the next write must still count.
  cli("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "outside").status, 403);
  cli("DELETE FROM tokens WHERE token='outside'");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "outside").status, 401);
  EXPECT_EQ(listed(), before);

  // An expiry is judged at each request, though nothing is written when it passes.
  cli("INSERT INTO tokens (token, perms, note, expires_at) "
      "VALUES ('brief', 'api_full', '', datetime('now', '+3 seconds'))");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "brief").status, 200);
  EXPECT_TRUE(test::eventually([&] { return call("GET", "/api/auth/tokens", "brief").status == 401; },
                               std::chrono::seconds(10)));
}

TEST_F(Tokens, VerifyRoutes) {
  insertRow("abcde", "prompt, termd_read");
  insertRow("emptyperms", " , ,");
  auto v = call("GET", "/api/auth/verify", "abcde");
  EXPECT_EQ(v.body,
            "{\"valid\":true,\"auth_type\":\"token\",\"token\":\"abcde...\",\"perms\":[\"prompt\","
            "\"termd_read\"],\"group_id\":null}\n");
  EXPECT_TRUE(verifyToken("emptyperms"));
  EXPECT_EQ(call("GET", "/api/auth/verify", "emptyperms").body, "{\"valid\":false}\n");
  // Only the bearer header counts here.
  EXPECT_EQ(call("GET", "/api/auth/verify?token=abcde", "").body, "{\"valid\":false}\n");
  auto m = json(call("GET", "/api/auth/verify", master_));
  EXPECT_EQ(m["perms"].size(), 11u);
  EXPECT_EQ(m["perms"][0], "api_full");

  auto bad = call("POST", "/api/auth/verify-token", "", "{\"token\":5}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"detail\":\"token required\"}\n");
  auto vt = call("POST", "/api/auth/verify-token", "", "{\"token\":\"abcde\"}");
  EXPECT_EQ(vt.body,
            "{\"valid\":true,\"perms\":[\"prompt\",\"termd_read\"],\"token\":\"abcde\",\"group_id\":null}\n");
}

TEST_F(Tokens, PermissionsAreDenyByDefault) {
  insertRow("prompt-row", "prompt");
  insertRow("full-row", "api_full");
  insertRow("pane-row", "pane_manage");
  auto denied = create("prompt-row", Json{{"perms", {"prompt"}}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "{\"detail\":\"permission denied\"}\n");
  EXPECT_EQ(call("GET", "/api/auth/tokens", "prompt-row").status, 403);
  EXPECT_EQ(create("full-row", Json{{"perms", {"prompt"}}}).status, 200);
  EXPECT_EQ(create("pane-row", Json{{"perms", {"api_full"}}}).status, 403);
  EXPECT_EQ(call("DELETE", "/api/auth/tokens/1", "pane-row").status, 403);
}

TEST_F(Tokens, PaneAgentTokenReplacedOnEachStartAndRevoked) {
  auto first = issuePaneAgentToken("w-1002:main.0");
  ASSERT_TRUE(first.has_value());
  auto second = issuePaneAgentToken("w-1002:main.0");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(issuePaneAgentToken("w-1003:main.0").has_value());
  EXPECT_THAT(*second, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*first, *second);
  EXPECT_NE(*second, master_);

  Json rows = json(call("GET", "/api/auth/tokens", master_))["tokens"];
  int forPane = 0;
  for (const auto& row : rows) {
    if (row["pane_id"] != "w-1002:main.0") continue;
    ++forPane;
    EXPECT_EQ(row["perms"], "prompt,agent_manage");
    EXPECT_EQ(row["note"], "pane-agent");
    EXPECT_TRUE(row["expires_at"].is_null()) << toJSON(row);
  }
  EXPECT_EQ(forPane, 1) << toJSON(rows);

  // An agent may not mint tokens; a replaced token no longer works.
  EXPECT_EQ(create(*second, Json{{"perms", Json::array({"prompt"})}}).status, 403);
  EXPECT_EQ(create(*first, Json{{"perms", Json::array({"prompt"})}}).status, 401);

  ASSERT_TRUE(revokePaneAgentToken("w-1002:main.0").has_value());
  EXPECT_EQ(create(*second, Json{{"perms", Json::array({"prompt"})}}).status, 401);
  EXPECT_FALSE(getTokenPerms(*second).perms.has_value());
  EXPECT_EQ(json(call("GET", "/api/auth/tokens", master_))["tokens"].size(), 1u);  // w-1003 stays
  EXPECT_TRUE(revokePaneAgentToken("w-404:main.0").has_value());
}

TEST(PermissionTable, RulesAndCoverage) {
  RoutePermission send = routePermission("/api/tmux/send");
  EXPECT_TRUE(permsAllow({"prompt"}, send, "POST"));
  EXPECT_FALSE(permsAllow({"termd_read"}, send, "POST"));
  EXPECT_TRUE(permsAllow({"api_full"}, routePermission("/no/entry"), "POST"));
  EXPECT_FALSE(permsAllow({"prompt", "pane_manage"}, routePermission("/no/entry"), "GET"));
  RoutePermission panes = routePermission("/api/panes/");
  EXPECT_TRUE(permsAllow({"termd_read"}, panes, "GET"));
  EXPECT_FALSE(permsAllow({"termd_read"}, panes, "DELETE"));
  EXPECT_TRUE(permsAllow({"pane_manage"}, panes, "DELETE"));
  EXPECT_TRUE(permsCover({"api_full"}, {"api_full", "prompt"}));
  EXPECT_FALSE(permsCover({"pane_manage"}, {"api_full"}));
  EXPECT_TRUE(permsCover({"prompt", "termd_read"}, {"prompt"}));
}

}  // namespace
}  // namespace zanu
