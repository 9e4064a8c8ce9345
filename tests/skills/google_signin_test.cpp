#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/state_paths.h"
#include "skill_fixtures.h"
#include "skills/google_signin.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::skillcmd {
namespace {

using testing::putFile;

class GoogleSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("ZANU_GOOGLE_OAUTH_BASE", google.url());
    server = std::make_unique<test::TestServer>([](ResponseWriter& w, Request& r) {
      if (r.path == "/api/skill-config/google/callback") return handleGoogleSkillCallback(w, r);
      handleGoogleSkillConfig(w, r);
    });
  }
  void TearDown() override {
    unsetEnv("ZANU_GOOGLE_OAUTH_BASE");
    unsetEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID");
    setGoogleClock(nullptr);
  }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    return test::httpRequest(server->url(target), req);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  std::string queryOf(const std::string& url, const std::string& key) {
    size_t q = url.find('?');
    for (const auto& [k, v] : parseQuery(url.substr(q + 1))) {
      if (k == key) return v;
    }
    return "";
  }
  test::TempHome home;
  test::FakePeer google;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(GoogleSignInTest, NoClientConfigured) {
  EXPECT_EQ(call("GET", "/api/skill-config/google").body,
            "{\"connected\":false,\"authorized_email\":\"\",\"authorized_at\":\"\",\"has_shared_client\":false,"
            "\"client_source\":\"\"}\n");
  for (const char* path : {"/api/skill-config/google/connect", "/api/skill-config/google/device-connect"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r)["detail"].get<std::string>().rfind("no OAuth client configured \u2014 create ~/zanu-ai/db/", 0), 0u);
  }
  EXPECT_EQ(call("GET", "/api/skill-config/google/connect").status, 405);
  EXPECT_EQ(call("GET", "/api/skill-config/google/other").status, 404);
  putFile(googleOAuthClientFilePath(), R"({"client_id":"fromfile","client_secret":"s"})");
  EXPECT_EQ(json(call("GET", "/api/skill-config/google"))["client_source"], "db_file");
  setEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID", "cid");
  EXPECT_EQ(json(call("GET", "/api/skill-config/google"))["client_source"], "env");
}

TEST_F(GoogleSignInTest, WebFlowWithPKCE) {
  setEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID", "cid");
  setGoogleClock([] { return *parseRFC3339("2026-01-02T03:04:05Z"); });
  Json start = json(call("POST", "/api/skill-config/google/connect"));
  std::string url = start["auth_url"];
  std::string state = start["state"];
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(url.rfind(google.url() + "/o/oauth2/v2/auth?access_type=offline&client_id=cid&code_challenge=", 0), 0u) << url;
  EXPECT_EQ(queryOf(url, "code_challenge_method"), "S256");
  EXPECT_EQ(queryOf(url, "redirect_uri"), server->url("/api/skill-config/google/callback"));
  EXPECT_EQ(queryOf(url, "scope").substr(0, 25), "https://mail.google.com/ ");
  EXPECT_EQ(queryOf(url, "state"), state);

  google.reply("/token", 200, R"({"access_token":"at","refresh_token":"r","expires_in":3600})");
  google.reply("/v1/userinfo", 200, R"({"email":"a@b"})");
  auto page = call("GET", "/api/skill-config/google/callback?code=c1&state=" + state);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h1>Google connected</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("a@b"), std::string::npos);
  EXPECT_EQ(readFile(googleConfigPath()).value_or(""),
            "{\n  \"refresh_token\": \"r\",\n  \"authorized_email\": \"a@b\",\n  \"authorized_at\": "
            "\"2026-01-02T03:04:05Z\",\n  \"client_kind\": \"shared\",\n  \"client_id\": \"cid\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(googleConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string exchange;
  for (const auto& c : google.calls()) {
    if (c.path == "/token") exchange = c.body;
  }
  auto form = parseQuery(exchange);
  std::map<std::string, std::string> f(form.begin(), form.end());
  EXPECT_EQ(f["grant_type"], "authorization_code");
  EXPECT_EQ(f["code"], "c1");
  EXPECT_FALSE(f["code_verifier"].empty());
  EXPECT_EQ(f["redirect_uri"], queryOf(url, "redirect_uri"));
  Json status = json(call("GET", "/api/skill-config/google"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["authorized_email"], "a@b");

  auto again = call("GET", "/api/skill-config/google/callback?code=c1&state=" + state);
  EXPECT_NE(again.body.find("expired or unknown state \u2014 please retry"), std::string::npos);
  auto denied = call("GET", "/api/skill-config/google/callback?error=%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_NE(denied.body.find("Google denied: &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(denied.body.find("<script>alert"), std::string::npos);
}

TEST_F(GoogleSignInTest, StateExpiresAfterFiveMinutes) {
  setEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID", "cid");
  TimePoint now = nowTime();
  setGoogleClock([&] { return now; });
  std::string state = json(call("POST", "/api/skill-config/google/connect"))["state"];
  now += std::chrono::seconds(301);
  auto late = call("GET", "/api/skill-config/google/callback?code=c&state=" + state);
  EXPECT_NE(late.body.find("expired or unknown state"), std::string::npos);
  for (const auto& c : google.calls()) EXPECT_NE(c.path, "/token");
}

TEST_F(GoogleSignInTest, DeviceFlowPolls) {
  setEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID", "cid");
  google.reply("/device/code", 200,
               R"({"device_code":"dc","user_code":"AB-CD","verification_url":"https://g/device","expires_in":600})");
  Json start = json(call("POST", "/api/skill-config/google/device-connect"));
  EXPECT_EQ(start["interval"], 5);
  EXPECT_EQ(start["verification_url_complete"], "https://g/device?user_code=AB-CD");
  std::string poll = "/api/skill-config/google/device-poll?state=" + start["state"].get<std::string>();
  struct Step {
    std::string googleError, want;
  };
  const Step steps[] = {
      {"authorization_pending", R"({"pending":true,"interval":5})"},
      {"slow_down", R"({"pending":true,"interval":10,"error":"slow_down"})"},
      {"authorization_pending", R"({"pending":true,"interval":5})"},
      {"access_denied", R"({"error":"access_denied"})"},
  };
  for (const Step& s : steps) {
    google.reply("/token", 428, "{\"error\":\"" + s.googleError + "\"}");
    EXPECT_EQ(toJSON(json(call("POST", poll))), s.want) << s.googleError;
  }
  EXPECT_EQ(call("POST", poll).status, 410);
  EXPECT_EQ(call("POST", "/api/skill-config/google/device-poll").status, 400);

  Json second = json(call("POST", "/api/skill-config/google/device-connect"));
  google.reply("/token", 200, R"({"access_token":"at","refresh_token":"r"})");
  google.reply("/v1/userinfo", 200, R"({"email":"a@b"})");
  auto done = call("POST", "/api/skill-config/google/device-poll", "{\"state\":\"" + second["state"].get<std::string>() + "\"}");
  EXPECT_EQ(toJSON(json(done)), R"({"connected":true,"authorized_email":"a@b"})");

  google.reply("/device/code", 200, R"({"user_code":"x"})");
  auto noCode = call("POST", "/api/skill-config/google/device-connect");
  EXPECT_EQ(noCode.status, 502);
  EXPECT_EQ(json(noCode)["detail"], "parse device/code response: ");
}

TEST_F(GoogleSignInTest, DisconnectRevokesInTheBackground) {
  EXPECT_EQ(toJSON(json(call("DELETE", "/api/skill-config/google"))), R"({"ok":true})");
  EXPECT_TRUE(google.calls().empty());
  putFile(googleConfigPath(), R"({"refresh_token":"r","authorized_email":"a@b"})");
  google.reply("/revoke", 200, "{}");
  EXPECT_EQ(toJSON(json(call("DELETE", "/api/skill-config/google"))), R"({"ok":true})");
  EXPECT_FALSE(fileExists(googleConfigPath()));
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& c : google.calls()) {
      if (c.path == "/revoke" && c.body == "token=r") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace zanu::skillcmd
