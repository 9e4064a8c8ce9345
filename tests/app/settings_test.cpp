#include "app/settings.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "support/fake_openai.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }

  test::TestResponse call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    return test::httpRequest(server_.url(target), req);
  }
  Json getSettings() {
    auto r = call("GET", "/api/settings");
    EXPECT_EQ(r.status, 200);
    return parseJSON(r.body).value_or(Json());
  }

  test::TempHome home_;
  test::TestServer server_{[](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/api/settings")) return handleSettings(w, r);
    if (r.path == "/api/file-exists") return handleFileExists(w, r);
    if (r.path == "/api/correctEnglish") return handleCorrectEnglish(w, r);
    handleTranslateText(w, r);
  }};
};

TEST_F(Settings, FreshGetHasDefaultsAndModes) {
  Json s = getSettings();
  EXPECT_EQ(s["favor"], Json::parse(R"({"dir":[],"cmd":[]})"));
  EXPECT_EQ(s["helper_model"], "");
  EXPECT_EQ(s["public_url"], "");
  EXPECT_EQ(s["home"], home_.home());
  EXPECT_TRUE(s["agents"].is_array());
  EXPECT_FALSE(s["agents"].empty());
  for (const char* mode : {"dev", "lab_mode", "preview", "hot", "cdn", "helper_mode"}) {
    EXPECT_TRUE(s[mode].is_boolean()) << mode;
  }
}

TEST_F(Settings, PostReplacesTheObjectAndKeepsThePublicURLInGlobalJSON) {
  auto r = call("POST", "/api/settings", R"({"public_url":"  http://h:1 ","a":1,"home":"/x"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parseJSON(r.body).value_or(Json()), Json::parse(R"({"success":true})"));
  auto cfg = readGlobalJSONConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["public_url"], "http://h:1");
  auto row = db()->queryRow("SELECT value FROM global_vars WHERE key_name='global_settings'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(parseJSON((*row)->text(0)).value_or(Json()), Json::parse(R"({"a":1})"));
  Json s = getSettings();
  EXPECT_EQ(s["public_url"], "http://h:1");
  EXPECT_EQ(s["home"], home_.home());
  EXPECT_FALSE(s.contains("favor"));

  // The second object replaces the first whole; an empty URL leaves global.json.
  ASSERT_EQ(call("POST", "/api/settings/global", R"({"b":2,"public_url":""})").status, 200);
  s = getSettings();
  EXPECT_FALSE(s.contains("a"));
  EXPECT_EQ(s["b"], 2);
  EXPECT_FALSE(readGlobalJSONConfig()->contains("public_url"));
}

TEST_F(Settings, BadBodiesAndFailingStoreWriteNothing) {
  ASSERT_EQ(call("POST", "/api/settings", R"({"keep":true})").status, 200);
  Json before = getSettings();
  for (const char* body : {"x", "[1]", "null", "\"s\"", ""}) {
    auto r = call("POST", "/api/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parseJSON(r.body).value_or(Json()), Json::parse(R"({"detail":"invalid JSON body"})"))
        << body;
  }
  EXPECT_EQ(getSettings(), before);

  auto put = call("PUT", "/api/settings", "{}");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");

  ASSERT_TRUE(db()->run("DROP TABLE global_vars"));
  EXPECT_EQ(call("POST", "/api/settings", R"({"a":1})").status, 500);
}

// A public address that is no absolute http(s) address with a host is refused with 400, and
// nothing of that body is kept: neither the address in global.json nor the other settings.
TEST_F(Settings, PublicURLMustBeAnAddress) {
  ASSERT_EQ(call("POST", "/api/settings", R"({"public_url":"https://kept.example.com","keep":1})").status, 200);
  struct Row {
    const char* value;
    bool accepted;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"not a url", false},
           {"kept.example.com", false},
           {"ftp://files.example.com", false},
           {"https://", false},
           {"http://host:99999", false},
           {"https://a.example.com/x y", false},
           {"javascript:alert(1)", false},
           {"  https://zanu.example.com:8443/base  ", true},
           {"http://192.168.1.5:8008", true},
           {"", true},
       }) {
    Json body = {{"public_url", row.value}, {"other", row.value}};
    auto r = call("POST", "/api/settings", toJSON(body));
    auto cfg = readGlobalJSONConfig();
    ASSERT_TRUE(cfg);
    Json s = getSettings();
    if (row.accepted) {
      EXPECT_EQ(r.status, 200) << row.value << " " << r.body;
      EXPECT_EQ(s["public_url"], trimSpace(row.value)) << row.value;
      EXPECT_EQ(s["other"], row.value);
    } else {
      EXPECT_EQ(r.status, 400) << row.value;
      std::string detail = parseJSON(r.body).value_or(Json::object()).value("detail", "");
      EXPECT_NE(detail.find("public_url must be an http:// or https:// address"), std::string::npos) << detail;
      EXPECT_NE(detail.find(quoteQ(row.value)), std::string::npos) << detail;
      EXPECT_EQ((*cfg)["public_url"], "https://kept.example.com") << row.value;
      EXPECT_EQ(s["public_url"], "https://kept.example.com") << row.value;
      EXPECT_EQ(s["keep"], 1) << row.value;
      EXPECT_FALSE(s.contains("other")) << row.value;
    }
    // Back to the first state for the next row.
    ASSERT_EQ(call("POST", "/api/settings", R"({"public_url":"https://kept.example.com","keep":1})").status, 200);
  }
}

TEST_F(Settings, FileExistsExpandsHome) {
  auto r = call("GET", "/api/file-exists?path=~/");
  EXPECT_EQ(parseJSON(r.body).value_or(Json()),
            (Json{{"exists", true}, {"path", home_.home() + "/"}}));
  r = call("GET", "/api/file-exists?path=" + home_.home() + "/nope");
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["exists"], false);
}

class Translation : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    Json cfg = {{"ai", {{"provider", {{"defaultOpenAi", {{"apiKey", "k-123"}, {"apiUrl", fake_.baseURL()}}}}}}}};
    ASSERT_TRUE(writeGlobalJSONConfig(cfg));
  }
  test::FakeOpenAI fake_;
};

TEST_F(Translation, CallsTheProviderOnceThenTheCache) {
  fake_.replyContent("  你好  ");
  auto r = call("POST", "/api/utils/translateText", R"({"text":"hello","target":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body).value_or(Json()), Json::parse(R"({"success":true,"text":"你好"})"));
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].authorization, "Bearer k-123");
  EXPECT_EQ(calls[0].body["model"], "deepseek-v4-pro");
  EXPECT_EQ(calls[0].body["temperature"], 0.2);
  EXPECT_EQ(calls[0].body["messages"][1]["content"], "hello");
  EXPECT_FALSE(calls[0].body.contains("metadata"));
  EXPECT_TRUE(fs::exists(translateCachePath("hello", "")));

  // Blanks around the text or the target do not count: answered from the cache.
  r = call("POST", "/api/correctEnglish", R"({"text":"  hello \n","target":"  "})");
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["text"], "你好");
  EXPECT_EQ(fake_.calls().size(), 1u);

  r = call("POST", "/api/utils/translateText", R"({"text":"   ","target":"zh"})");
  EXPECT_EQ(parseJSON(r.body).value_or(Json()), Json::parse(R"({"success":true,"text":""})"));
  EXPECT_EQ(fake_.calls().size(), 1u);

  // A target adds metadata but the instruction stays Simplified Chinese.
  fake_.replyContent("世界");
  r = call("POST", "/api/utils/translateText", R"({"text":"world","target":" ja "})");
  ASSERT_EQ(fake_.calls().size(), 2u);
  EXPECT_EQ(fake_.calls()[1].body["metadata"], Json::parse(R"({"target_language":" ja "})"));
}

TEST_F(Translation, Failures) {
  struct Case {
    std::string endpoint, body;
    int status;
    std::string reply;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/utils/translateText", R"({"text":"a"})", 500, " boom \n",
            "translation failed: boom"},
           {"/api/correctEnglish", R"({"text":"b"})", 500, "boom", "translation failed: boom"},
           {"/api/utils/translateText", R"({"text":"c"})", 200, R"({"choices":[]})",
            "translation empty"},
           {"/api/utils/translateText", R"(not json)", 200, "", "invalid request body"},
           // The parser's own text, which says where the reply went wrong.
           {"/api/utils/translateText", R"({"text":"d"})", 200, "<html>busy</html>",
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
           {"/api/utils/translateText", R"({"text":"e"})", 200, "[1]", "provider reply is not a JSON object: [1]"},
       }) {
    fake_.replyRaw(c.status, c.reply);
    auto r = call("POST", c.endpoint, c.body);
    EXPECT_EQ(r.status, c.detail == "invalid request body" ? 400 : 500) << c.detail;
    EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], c.detail);
  }
}

TEST_F(Settings, TranslationWithoutProvider) {
  auto r = call("POST", "/api/utils/translateText", R"({"text":"a"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], "translation provider not configured");
}

}  // namespace
}  // namespace zanu
