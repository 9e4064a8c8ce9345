#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "mitm/config.h"
#include "support/private_tmux.h"

namespace zanu::mitm {
namespace {

using namespace std::chrono_literals;

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

Result<Config> loadText(const test::PrivateTmux& home, const std::string& text) {
  std::string path = home.home() + "/cfg.json";
  EXPECT_TRUE(writeFileAtomic(path, text, 0644));
  return LoadConfig(path);
}

TEST(MitmConfig, MissingFileGivesDisabledDefaults) {
  test::PrivateTmux home;
  auto c = LoadConfig("");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->ca.certPath, home.home() + "/zanu-ai/db/mitm-ca.crt");
  EXPECT_EQ(c->ca.keyPath, home.home() + "/zanu-ai/db/mitm-ca.key");
  EXPECT_EQ(DefaultConfigPath().value(), home.home() + "/zanu-ai/mitm/config.json");
}

TEST(MitmConfig, EnabledAloneGetsEveryDefault) {
  test::PrivateTmux home;
  auto c = loadText(home, R"({"enabled": true})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->ca.leafCacheSize, 1024);
  EXPECT_EQ(c->ca.leafValidYears, 1);
  EXPECT_EQ(c->hosts.whitelist, (std::vector<std::string>{"api.anthropic.com", "api.openai.com", "api.deepseek.com",
                                                          "generativelanguage.googleapis.com", "opencode.ai", "chatgpt.com"}));
  EXPECT_EQ(c->node.id, "mitm-" + hostName());
  EXPECT_EQ(c->node.maxHops, 10);
  EXPECT_FALSE(c->node.finalHop);
  EXPECT_EQ(c->upstream.mode, "direct");
  EXPECT_FALSE(c->upstream.chain.has_value());
  EXPECT_EQ(c->upstream.dialTimeout, 30s);
  EXPECT_EQ(c->upstream.tlsTimeout, 30s);
  ASSERT_EQ(c->identity.rules.size(), 2u);
  EXPECT_EQ(c->identity.rules[0].kind, "socks5_username");
  EXPECT_EQ(c->identity.rules[1].kind, "fallback");
  EXPECT_EQ(c->identity.rules[1].value, "mitm:{host}");
  EXPECT_EQ(c->audit.historyRoot, home.home() + "/zanu-ai/workers");
  EXPECT_TRUE(c->socks5Listen.empty());
  EXPECT_TRUE(c->httpConnectListen.empty());
}

TEST(MitmConfig, LoadingTable) {
  test::PrivateTmux home;
  struct Case {
    std::string json;
    std::string error;  // empty: loads
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true,"node":{"max_hops":0}})", "", [](const Config& c) { EXPECT_EQ(c.node.maxHops, 10); }},
      {R"({"enabled":true,"node":{"max_hops":33}})", "mitm: node.max_hops must be 1..32, got 33", nullptr},
      {R"({"enabled":true,"node":{"max_hops":-1}})", "mitm: node.max_hops must be 1..32, got -1", nullptr},
      {R"({"enabled":true,"upstream":{"dial_timeout":""}})", "", [](const Config& c) { EXPECT_EQ(c.upstream.dialTimeout, 30s); }},
      {R"({"enabled":true,"upstream":{"dial_timeout":null}})", "", [](const Config& c) { EXPECT_EQ(c.upstream.dialTimeout, 30s); }},
      {R"({"enabled":true,"upstream":{"dial_timeout":"0s"}})", "", [](const Config& c) { EXPECT_EQ(c.upstream.dialTimeout, 30s); }},
      {R"({"enabled":true,"upstream":{"dial_timeout":"1m30s","tls_timeout":"500ms"}})", "",
       [](const Config& c) {
         EXPECT_EQ(c.upstream.dialTimeout, 90s);
         EXPECT_EQ(c.upstream.tlsTimeout, 500ms);
       }},
      {R"({"enabled":true,"upstream":{"dial_timeout":5}})",
       R"(mitm: parse config: mitm: invalid duration "5": time: missing unit in duration "5")", nullptr},
      {R"({"enabled":false,"upstream":{"mode":"bogus"}})", "", [](const Config& c) { EXPECT_EQ(c.upstream.mode, "bogus"); }},
      {R"({"enabled":true,"upstream":{"mode":"bogus"}})", R"(mitm: upstream.mode must be direct|mihomo|chain, got "bogus")", nullptr},
      {R"({"enabled":true,"upstream":{"mode":"Direct"}})", R"(mitm: upstream.mode must be direct|mihomo|chain, got "Direct")", nullptr},
      {R"({"enabled":true,"upstream":{"mode":"mihomo"}})", "mitm: upstream.mode=mihomo requires mihomo_socks5", nullptr},
      {R"({"enabled":true,"upstream":{"mode":"chain"}})", "mitm: upstream.mode=chain requires upstream.chain.next_hop", nullptr},
      {R"({"enabled":true,"upstream":{"mode":"chain","chain":{"next_hop":"127.0.0.1:1080"}}})",
       "mitm: upstream.mode=chain requires upstream.chain.trust_ca", nullptr},
      {R"({"enabled":true,"upstream":{"chain":{"next_hop":"h:1"}}})", "",
       [](const Config& c) { ASSERT_TRUE(c.upstream.chain); EXPECT_EQ(c.upstream.chain->timeout, 30s); }},
      {R"({"enabled":true,"hosts":{"whitelist":[]}})", "", [](const Config& c) { EXPECT_EQ(c.hosts.whitelist.size(), 6u); }},
      {R"({"enabled":true,"hosts":{"whitelist":["api.example.com/v1"]}})",
       R"(mitm: hosts.whitelist must contain bare hosts, got "api.example.com/v1")", nullptr},
      {R"({"enabled":true,"hosts":{"whitelist":["a b"]}})",
       R"(mitm: invalid host "a b": parse "https://a b": invalid character " " in host name)", nullptr},
      {R"({"ENABLED":true,"Hosts":{"WhiteList":["x.test"]}})", "",
       [](const Config& c) {
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.hosts.whitelist, std::vector<std::string>{"x.test"});
       }},
      {R"({"enabled":"yes"})", "mitm: parse config: json: cannot unmarshal string into field enabled of type bool", nullptr},
      {R"({"enabled":true)", "mitm: parse config: ", nullptr},
      // Listening beyond loopback would let other machines use the proxy.
      {R"({"enabled":true,"http_connect_listen":"0.0.0.0:8007"})",
       R"(mitm: http_connect_listen must be a loopback address, got "0.0.0.0:8007")", nullptr},
      {R"({"enabled":true,"socks5_listen":":1080"})", R"(mitm: socks5_listen must be a loopback address, got ":1080")", nullptr},
      {R"({"enabled":true,"socks5_listen":"127.0.0.2:1080","http_connect_listen":"[::1]:8007"})", "", nullptr},
      {R"({"enabled":true,"http_connect_listen":"localhost:8007"})", "", nullptr},
      {R"({"enabled":false,"http_connect_listen":"0.0.0.0:8007"})", "", nullptr},
      {R"({"enabled":true,"node":{"id":"n1","final_hop":true},"identity":{"rules":[{"kind":"port_map","map":{"8007":"w-1"}}]}})", "",
       [](const Config& c) {
         EXPECT_EQ(c.node.id, "n1");
         EXPECT_TRUE(c.node.finalHop);
         ASSERT_EQ(c.identity.rules.size(), 1u);
         EXPECT_EQ(c.identity.rules[0].map.at("8007"), "w-1");
       }},
  };
  for (const auto& tc : cases) {
    auto c = loadText(home, tc.json);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << tc.json << ": " << c.error().message;
      if (tc.check) tc.check(*c);
    } else {
      ASSERT_FALSE(c) << tc.json;
      EXPECT_TRUE(c.error().message.starts_with(tc.error)) << tc.json << ": " << c.error().message;
    }
  }
}

TEST(MitmConfig, WhitelistMatching) {
  Config c;
  c.hosts.whitelist = {"API.Example.com", "port.example.com:443"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"api.example.com", true},         {"api.example.com:443", true},  {"API.EXAMPLE.COM", true},
      {"sub.api.example.com", false},    {"example.com", false},         {"port.example.com:443", false},
      {"port.example.com", false},       {"::1", false},                 {"other.com", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(c.IsWhitelisted(host), want) << host;
  // An IPv6 literal loses its last group as if it were a port, so it never matches itself.
  c.hosts.whitelist = {"2001:db8::1"};
  EXPECT_FALSE(c.IsWhitelisted("2001:db8::1"));
}

}  // namespace
}  // namespace zanu::mitm
