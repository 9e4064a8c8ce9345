#include <gtest/gtest.h>

#include "mitm/proxy_settings.h"

namespace zanu {
namespace {

TEST(ProxySettings, FromAny) {
  struct Case {
    std::string json;  // "" for an absent value
    std::string want;  // "none", "!error" or "password|rule"
  };
  const std::vector<Case> cases = {
      {"", "none"},
      {"null", "none"},
      {"{}", "none"},
      {R"({"password":"  ","rule":""})", "none"},
      {R"({"password":" pw ","rule":" r "})", "pw|r"},
      {R"({"password":12,"rule":true})", "12|true"},
      {R"({"password":1.5,"rule":null,"x":1})", "1.5|"},
      // Numbers in plain decimal, never with an exponent or a trailing ".0".
      {R"({"password":1.0,"rule":1e21})", "1|1000000000000000000000"},
      {R"({"password":-0.000001,"rule":12345678901234567890})", "-0.000001|12345678901234567890"},
      {R"({"password":{"a":1},"rule":"r"})", "|r"},
      {"5", "!proxy must be an object or null"},
      {"\"x\"", "!proxy must be an object or null"},
      {"[]", "!proxy must be an object or null"},
      {"false", "!proxy must be an object or null"},
  };
  for (const auto& c : cases) {
    std::optional<Json> v;
    if (!c.json.empty()) v = Json::parse(c.json);
    auto got = proxySettingsFromAny(v ? &*v : nullptr);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message, c.want.substr(1));
    } else if (c.want == "none") {
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_FALSE(got->has_value()) << c.json;
    } else {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.json;
      EXPECT_EQ((*got)->password + "|" + (*got)->rule, c.want) << c.json;
    }
  }
}

TEST(ProxySettings, MergeIntoConfig) {
  using P = std::optional<proxySettings>;
  struct Case {
    std::string config;
    P settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{}", P{{"", ""}}, "{}"},
      {"", std::nullopt, "{}"},
      {"{}", P{{" pw ", ""}}, R"({"proxy":{"password":"pw"}})"},
      {"{}", P{{"", "rule"}}, R"({"proxy":{"rule":"rule"}})"},
      {R"({"projects":["/a"],"proxy":{"password":"old"}})", std::nullopt, R"({"projects":["/a"]})"},
      // Keys come out sorted; numbers are written back from their double value.
      {R"({"proxy":1,"k":"v"})", P{{"p", "r"}}, R"({"k":"v","proxy":{"password":"p","rule":"r"}})"},
      {R"({"z":{"b":1.0,"a":[2.50,1e21]},"n":12345678901234567890})", P{{"", "r"}},
       R"({"n":12345678901234567000,"proxy":{"rule":"r"},"z":{"a":[2.5,1e+21],"b":1}})"},
      {"null", std::nullopt, "{}"},  // a JSON null config reads as an empty object
      {"{", std::nullopt, "!config must be valid JSON object"},
  };
  for (const auto& c : cases) {
    auto got = mergeProxySettingsIntoConfigJSON(c.config, c.settings);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.config;
      EXPECT_EQ(got.error().message, c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.config;
      EXPECT_EQ(*got, c.want) << c.config;
    }
  }
  auto back = extractProxySettingsFromConfigJSON(R"({"proxy":{"password":"p","rule":" r "}})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rule, "r");
  EXPECT_FALSE(extractProxySettingsFromConfigJSON(R"({"proxy":"x"})").has_value());
  EXPECT_FALSE(extractProxySettingsFromConfigJSON("oops").has_value());
  EXPECT_TRUE(proxySettingsToMap(proxySettings{" ", ""}).is_null());
  EXPECT_TRUE((proxySettings{" ", "\t"}.Empty()));
  EXPECT_FALSE((proxySettings{"", " r"}.Empty()));
}

}  // namespace
}  // namespace zanu
