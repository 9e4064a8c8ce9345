// The providers routes over HTTP, against a real global.json and pane rows in a real database.
#include "gateway/providers_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/providers_seed.h"
#include "support/token_route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class ProvidersAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::TokenRouteServer>(registerGatewayRoutes, "agent_manage");
  }
  void TearDown() override { unsetEnv("ZANU_AI_GATEWAY_LLM_API_KEY"); }

  std::string path() const { return home_.stateRoot() + "/global.json"; }
  std::string fileText() const { return readFile(path()).value_or(""); }
  Json file() const { return Json::parse(fileText(), nullptr, false); }
  void writeFile(const Json& cfg) { ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value()); }

  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_->call(method, target, body);
  }
  static Json json(const test::TestResponse& r) { return Json::parse(r.body, nullptr, false); }

  void addPane(const std::string& pane, const std::string& config) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, config) VALUES (?, 1, 'codex', ?)",
                           {pane, config})
                    .has_value());
  }

  test::TempHome home_;
  std::unique_ptr<test::TokenRouteServer> server_;
};

TEST_F(ProvidersAPI, ListsTheSeededProvidersWithMaskedKeys) {
  setEnv("ZANU_AI_GATEWAY_LLM_API_KEY", "sk-test-1234567890");
  ensureDefaultProviders();
  applyGatewayEnvToDefaultProviders();
  ASSERT_NE(fileText().find("sk-test-1234567890"), std::string::npos);

  for (const char* target : {"/api/providers", "/api/providers/"}) {
    auto r = call("GET", target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("1234567890"), std::string::npos) << r.body;
    Json got = json(r);
    EXPECT_EQ(got["source"], "global_json");
    EXPECT_TRUE(got["source_path"].get<std::string>().ends_with("/zanu-ai/global.json")) << got["source_path"];
    EXPECT_EQ(toJSON(got["agent_type_slots"]), R"(["claude","zanu","codex","gemini","opencode"])");
    ASSERT_EQ(got["items"].size(), 2u);
    for (const Json& item : got["items"]) EXPECT_EQ(item["apiKey"], "****7890") << toJSON(item);
    EXPECT_EQ(got["defaults"]["codex"], "defaultOpenAi");
    EXPECT_EQ(got["defaults"]["claude"], "defaultAnthropic");
  }
}

TEST_F(ProvidersAPI, ListNormalisesDefaultsAndSkipsOtherElements) {
  writeFile(Json::parse(R"({"providers":{"default":{" Codex ":" p1 ","zanu":5},
      "items":["junk",{"key":"p1","apiKey":"short","url":"u","protocol":"openai"},7]}})"));
  Json got = json(call("GET", "/api/providers"));
  EXPECT_EQ(toJSON(got["defaults"]), R"({"codex":"p1"})");
  ASSERT_EQ(got["items"].size(), 1u);
  // Free-form maps are written in ascending key order, whatever order the file holds (a file
  // edited by hand keeps its own).
  ASSERT_TRUE(writeFileAtomic(path(), R"({"providers":{"default":{"zanu":"p1","claude":"p1"},"items":[
      {"url":"u","key":"p1","protocol":"openai","modelMapping":{"z*":"a","a*":"z"},"name":"P"}]}})",
                              0600)
                  .has_value());
  std::string body = call("GET", "/api/providers").body;
  EXPECT_NE(body.find(R"("defaults":{"claude":"p1","zanu":"p1"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"key":"p1","modelMapping":{"a*":"z","z*":"a"},"name":"P","protocol":"openai","url":"u"})"),
            std::string::npos)
      << body;
  EXPECT_EQ(call("GET", "/api/providers/p1").body,
            R"({"provider":{"key":"p1","modelMapping":{"a*":"z","z*":"a"},"name":"P","protocol":"openai","url":"u"}})"
            "\n");
  writeFile(Json::parse(R"({"providers":{"default":{" Codex ":" p1 ","zanu":5},
      "items":["junk",{"key":"p1","apiKey":"short","url":"u","protocol":"openai"},7]}})"));
  EXPECT_EQ(got["items"][0]["apiKey"], "****");
  // Elements that are no objects stay in the file.
  EXPECT_EQ(file()["providers"]["items"].size(), 3u);
}

TEST_F(ProvidersAPI, CreateValidatesAndStoresTheCleanItem) {
  writeFile(Json::parse(R"({"keep":true})"));
  auto created = call("POST", "/api/providers",
                      R"({"key":"My.Prov","url":"https://x.example/v1//","protocol":" OpenAI ","apiKey":"secretkey123"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // A provider item is a free-form map: its members go out in ascending key order.
  EXPECT_EQ(created.body,
            R"({"success":true,"provider":{"apiKey":"****y123","defaultModel":"","key":"My.Prov","name":"My.Prov",)"
            R"("protocol":"openai","url":"https://x.example/v1"}})"
            "\n");
  Json stored = file();
  EXPECT_EQ(stored["keep"], true);
  ASSERT_EQ(stored["providers"]["items"].size(), 1u);
  EXPECT_EQ(stored["providers"]["items"][0]["apiKey"], "secretkey123");

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {R"({"key":"my.prov","url":"https://y","protocol":"openai"})", 409, "provider key already exists: my.prov"},
      {R"({"key":"g","url":"https://y","protocol":"gemini"})", 400, "provider protocol must be openai or anthropic"},
      {R"({"key":"-x","url":"https://y","protocol":"openai"})", 400,
       "provider key must match ^[A-Za-z0-9][A-Za-z0-9_.-]*$"},
      {R"({"key":"a b","url":"https://y","protocol":"openai"})", 400,
       "provider key must match ^[A-Za-z0-9][A-Za-z0-9_.-]*$"},
      {R"({"key":"  ","url":"https://y","protocol":"openai"})", 400, "provider key is required"},
      {R"({"key":5,"url":"https://y","protocol":"openai"})", 400, "provider key is required"},
      {R"({"key":"ok","url":" / ","protocol":"openai"})", 400, "provider url is required"},
      {R"({"key":"ok","url":"https://y"})", 400, "provider protocol must be openai or anthropic"},
      {"null", 400, "provider body required"},
      {"[1]", 400, "invalid request body"},
      {"{bad", 400, "invalid request body"},
      {"", 400, "invalid request body"},
  };
  const std::string before = fileText();
  for (const Case& c : refused) {
    auto r = call("POST", "/api/providers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(fileText(), before);

  // Lists: models and the two maps are cleaned; a wrong type stores an empty value.
  auto full = call("POST", "/api/providers/", R"({"key":"Full","url":"http://f","protocol":"anthropic",
      "models":[" m1 ",2,"","m2"],"defaultModels":{" CODEX ":" gpt ","x":" ","":"y"},
      "modelMapping":{" Big* ":" small ","k":3},"name":" Shown ","extra":"dropped"})");
  ASSERT_EQ(full.status, 200) << full.body;
  Json item = file()["providers"]["items"][1];
  EXPECT_EQ(toJSON(item["models"]), R"(["m1","m2"])");
  EXPECT_EQ(toJSON(item["defaultModels"]), R"({"codex":"gpt"})");
  EXPECT_EQ(toJSON(item["modelMapping"]), R"({"Big*":"small"})");
  EXPECT_EQ(item["name"], "Shown");
  EXPECT_FALSE(item.contains("extra"));
  auto wrongTypes = call("POST", "/api/providers", R"({"key":"W","url":"http://w","protocol":"openai",
      "models":"m","defaultModels":[1],"modelMapping":null})");
  ASSERT_EQ(wrongTypes.status, 200) << wrongTypes.body;
  Json w = json(wrongTypes)["provider"];
  EXPECT_EQ(toJSON(w["models"]), "[]");
  EXPECT_EQ(toJSON(w["defaultModels"]), "{}");
  EXPECT_EQ(toJSON(w["modelMapping"]), "{}");
}

TEST_F(ProvidersAPI, UpdateMergesKeepsTheKeyAndItsSpelling) {
  writeFile(Json::parse(R"({"providers":{"default":{"codex":"defaultOpenAi"},"items":[
      {"key":"defaultOpenAi","name":"ZaNuAi","url":"https://z","protocol":"openai","apiKey":"zk-0000000001",
       "defaultModel":"d","models":["a"],"custom":{"x":1}},
      {"key":"My.Prov","name":"My.Prov","url":"https://x.example/v1","protocol":"openai","apiKey":"secretkey123",
       "defaultModel":""}]}})"));

  auto kept = call("PUT", "/api/providers/My.Prov", R"({"apiKey":"****y123","defaultModel":"m1"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(json(kept)["provider"]["apiKey"], "****y123");
  Json item = file()["providers"]["items"][1];
  EXPECT_EQ(item["apiKey"], "secretkey123");
  EXPECT_EQ(item["defaultModel"], "m1");
  EXPECT_EQ(item["url"], "https://x.example/v1");

  auto changed = call("PATCH", "/api/providers/my.prov", R"({"key":"Other"})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(json(changed)["detail"], "provider key cannot be changed");
  auto sameInOtherCase = call("PATCH", "/api/providers/my.prov", R"({"key":"MY.PROV","apiKey":""})");
  ASSERT_EQ(sameInOtherCase.status, 200) << sameInOtherCase.body;
  item = file()["providers"]["items"][1];
  EXPECT_EQ(item["key"], "My.Prov");
  EXPECT_EQ(item["apiKey"], "");  // an empty key clears it

  // Capitals in the path neither rename the item nor drop its other keys.
  auto upper = call("PATCH", "/api/providers/DEFAULTOPENAI", R"({"defaultModel":"d2"})");
  ASSERT_EQ(upper.status, 200) << upper.body;
  Json first = file()["providers"]["items"][0];
  EXPECT_EQ(first["key"], "defaultOpenAi");
  EXPECT_EQ(first["apiKey"], "zk-0000000001");
  EXPECT_EQ(first["defaultModel"], "d2");
  EXPECT_EQ(toJSON(first["custom"]), R"({"x":1})");
  EXPECT_EQ(toJSON(first["models"]), R"(["a"])");

  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {"PUT", "/api/providers/nope", "{}", 404, "provider not found: nope"},
      {"PUT", "/api/providers/My.Prov", "null", 400, "provider body required"},
      {"PUT", "/api/providers/My.Prov", "[1]", 400, "invalid request body"},
      {"PUT", "/api/providers/My.Prov", R"({"url":""})", 400, "provider url is required"},
      {"PUT", "/api/providers/My.Prov", R"({"protocol":"gemini"})", 400, "provider protocol must be openai or anthropic"},
  };
  const std::string before = fileText();
  for (const Case& c : refused) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " -> " << r.body;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(fileText(), before);
}

TEST_F(ProvidersAPI, DispatchBelowThePrefix) {
  ensureDefaultProviders();
  ASSERT_EQ(call("POST", "/api/providers", R"({"key":"test","url":"http://t","protocol":"openai"})").status, 200);
  struct Case {
    std::string method, target;
    int status;
    std::string detail;  // "" when the reply is no error
  };
  const std::vector<Case> cases = {
      {"GET", "/api/providers/nope", 404, "provider not found: nope"},
      {"GET", "/api/providers/a/b", 404, "not found"},
      {"DELETE", "/api/providers/defaults", 405, "method not allowed"},
      {"GET", "/api/providers/test", 405, "method not allowed"},
      {"DELETE", "/api/providers", 405, "method not allowed"},
      {"POST", "/api/providers/defaultOpenAi", 405, "method not allowed"},
      {"DELETE", "/api/providers/defaultopenai", 403, "provider is protected and cannot be deleted: defaultopenai"},
      {"DELETE", "/api/providers/defaultAnthropic", 403, "provider is protected and cannot be deleted: defaultAnthropic"},
      {"GET", "/api/providers/DefaultOpenAI/", 200, ""},
      {"GET", "/api/providers/%20defaultAnthropic%20", 200, ""},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " -> " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json(r)["detail"], c.detail) << c.target;
    }
  }
  // The one named "test" is listed but cannot be reached by its key.
  EXPECT_NE(call("GET", "/api/providers").body.find(R"("key":"test")"), std::string::npos);
  Json one = json(call("GET", "/api/providers/DefaultOpenAI"));
  EXPECT_EQ(one["provider"]["key"], "defaultOpenAi");
}

TEST_F(ProvidersAPI, DeleteRefusesWhileReferencedThenRemovesInPlace) {
  writeFile(Json::parse(R"({"providers":{"default":{"codex":" p2 ","claude":"defaultAnthropic"},"items":[
      {"key":"p1","url":"http://1","protocol":"openai"},{"key":"P2","url":"http://2","protocol":"openai"},
      {"key":"p3","url":"http://3","protocol":"openai"}]}})"));
  addPane("w-1003:main.0", R"({"runtime_ai":{"provider_name":"P2"}})");
  addPane("w-1004:main.0", R"({"runtime_ai":{"provider_name":"p1"}})");
  addPane("w-1005:main.0", "");

  const std::string before = fileText();
  auto refused = call("DELETE", "/api/providers/P2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body,
            R"({"detail":"provider is still referenced; remove the references first",)"
            R"("references":["pane w-1003","providers.default.codex"]})"
            "\n");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(panesReferencingProvider(" P1 "), std::vector<std::string>{"w-1004"});
  EXPECT_TRUE(panesReferencingProvider(" ").empty());

  auto missing = call("DELETE", "/api/providers/p9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing)["detail"], "provider not found: p9");

  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = '{}' WHERE pane_id = 'w-1003:main.0'").has_value());
  ASSERT_EQ(call("PUT", "/api/providers/defaults", R"({"codex":""})").status, 200);
  auto removed = call("DELETE", "/api/providers/p2");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"success\":true}\n");
  Json items = file()["providers"]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["key"], "p1");
  EXPECT_EQ(items[1]["key"], "p3");
}

TEST_F(ProvidersAPI, DefaultsCheckProtocolsAndStoreTheItemsKey) {
  ensureDefaultProviders();
  ASSERT_EQ(call("POST", "/api/providers", R"({"key":"Mine","url":"http://m","protocol":"openai"})").status, 200);
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {R"({"claude":"defaultOpenAi"})", 400,
       R"(agent type "claude" requires a anthropic provider, but "defaultOpenAi" uses openai)"},
      {R"({"x":"nope"})", 400, R"(unknown provider key "nope" for agent type "x")"},
      {R"({"default":{"Codex":"defaultAnthropic"}})", 400,
       R"(agent type "codex" requires a openai provider, but "defaultAnthropic" uses anthropic)"},
      {R"({"codex":"mine","zanu-claude":"Mine"})", 400,
       R"(agent type "zanu-claude" requires a anthropic provider, but "Mine" uses openai)"},
      {R"({"a\"b":"x\ny"})", 400, R"(unknown provider key "x\ny" for agent type "a\"b")"},
      {"[1]", 400, "invalid request body"},
  };
  const std::string before = fileText();
  for (const Case& c : refused) {
    auto r = call("PUT", "/api/providers/defaults", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(fileText(), before);  // the first failure writes nothing, not even earlier entries

  auto nested = call("POST", "/api/providers/defaults/", R"({"default":{"gemini":"defaultAnthropic","codex":""}})");
  ASSERT_EQ(nested.status, 200) << nested.body;
  Json defaults = file()["providers"]["default"];
  EXPECT_EQ(defaults["gemini"], "defaultAnthropic");
  EXPECT_FALSE(defaults.contains("codex"));
  EXPECT_EQ(defaults["claude"], "defaultAnthropic");  // not named: unchanged
  EXPECT_EQ(json(nested)["defaults"], defaults);

  auto spelled = call("PUT", "/api/providers/defaults", R"({" CODEX ":" defaultopenai ","hermes":"MINE"})");
  ASSERT_EQ(spelled.status, 200) << spelled.body;
  defaults = file()["providers"]["default"];
  EXPECT_EQ(defaults["codex"], "defaultOpenAi");
  EXPECT_EQ(defaults["hermes"], "Mine");
}

TEST_F(ProvidersAPI, DamagedFileIsLeftAloneAndListsEmpty) {
  ASSERT_TRUE(mkdirAll(home_.stateRoot()).has_value());
  const std::string damaged = R"({"providers": {"items": [ )";
  ASSERT_TRUE(writeFileAtomic(path(), damaged).has_value());
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> changes = {
      {"POST", "/api/providers", R"({"key":"a","url":"http://a","protocol":"openai"})"},
      {"PUT", "/api/providers/a", R"({"defaultModel":"m"})"},
      {"DELETE", "/api/providers/a", ""},
      {"PUT", "/api/providers/defaults", R"({"codex":"a"})"},
  };
  for (const Case& c : changes) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target << " -> " << r.body;
    EXPECT_TRUE(json(r)["detail"].get<std::string>().starts_with("failed to persist providers: ")) << r.body;
  }
  EXPECT_EQ(fileText(), damaged);
  auto list = call("GET", "/api/providers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(toJSON(json(list)["items"]), "[]");
  EXPECT_EQ(call("GET", "/api/providers/a").status, 404);
}

// Concurrent changes never lose each other's edits.
TEST_F(ProvidersAPI, ConcurrentCreatesAllLand) {
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = call("POST", "/api/providers",
                      fmt::format(R"({{"key":"k{}-{}","url":"http://h","protocol":"openai"}})", t, i));
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file()["providers"]["items"].size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ProviderKeys, PatternAndProtection) {
  struct Case {
    std::string key;
    bool valid;
  };
  const std::vector<Case> cases = {{"a", true},   {"A.b_c-9", true}, {"9x", true}, {"_x", false},
                                   {".x", false}, {"x/y", false},    {"é", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(providerKeyValid(c.key), c.valid) << c.key;
  EXPECT_TRUE(providerKeyProtected(" DEFAULTANTHROPIC "));
  EXPECT_TRUE(providerKeyProtected("defaultopenai"));
  EXPECT_FALSE(providerKeyProtected("defaultOpenAi2"));
}

}  // namespace
}  // namespace zanu
