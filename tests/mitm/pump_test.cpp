#include <gtest/gtest.h>

#include "base/strings.h"
#include "mitm/pump.h"

namespace zanu::mitm {
namespace {

TEST(MitmPump, BlockReplyBytesByProvider) {
  struct Case {
    std::string provider, rule, reason, node, want;
  };
  const std::string dash = "\u2014";
  const std::vector<Case> cases = {
      {"openai", "aws_key", "secret <found>", "n1",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 156\r\n"
       "X-Zanu-Mitm-Blocked-By: n1\r\nX-Zanu-Mitm-Block-Rule: aws_key\r\nConnection: close\r\n\r\n"
       "{\"error\":{\"code\":\"zanu_mitm_blocked\",\"message\":\"zanu-mitm: blocked by rule aws_key " + dash +
           " secret \\u003cfound\\u003e\",\"param\":null,\"type\":\"rate_limit_exceeded\"}}"},
      {"anthropic", "", "", "",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 131\r\nConnection: close\r\n\r\n"
       "{\"error\":{\"message\":\"zanu-mitm: blocked by rule (unspecified) " + dash +
           " preventive policy hit\",\"type\":\"rate_limit_error\"},\"type\":\"error\"}"},
      {"google", "r", "x", "n1",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 105\r\n"
       "X-Zanu-Mitm-Blocked-By: n1\r\nX-Zanu-Mitm-Block-Rule: r\r\nConnection: close\r\n\r\n"
       "{\"code\":\"zanu_mitm_blocked\",\"error\":\"rate_limit_exceeded\",\"message\":\"zanu-mitm: blocked by rule r " + dash + " x\"}"},
  };
  for (const auto& tc : cases) {
    std::string got = blockReplyBytes(tc.provider, tc.rule, tc.reason, tc.node);
    EXPECT_EQ(got, tc.want) << tc.provider;
    size_t split = got.find("\r\n\r\n");
    std::string lenLine = "Content-Length: " + std::to_string(got.size() - split - 4) + "\r\n";
    EXPECT_NE(got.find(lenLine), std::string::npos) << tc.provider;
  }
}

TEST(MitmPump, ProviderFromHostTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api.anthropic.com", "anthropic"},  {"API.OpenAI.com:443", "openai"},   {"chatgpt.com", "openai"},
      {"api.deepseek.com", "openai"},      {"opencode.ai", "openai"},          {"generativelanguage.googleapis.com", "google"},
      {"api.x.ai", "openai"},              {"longerx.ai", "openai"},           {"example.com", "unknown"},
      {"notanthropic.com", "anthropic"},   {"", "unknown"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(ProviderFromHost(host), want) << host;
}

TEST(MitmPump, ChainHeaderAnnotation) {
  Headers h;
  ASSERT_TRUE(annotateChainHeaders(h, "n2", 10, "w-1", "127.0.0.1"));
  EXPECT_EQ(h.get("X-Zanu-Mitm-Trace"), "n2");
  EXPECT_EQ(h.get("X-Zanu-Mitm-Hop-Count"), "1");
  EXPECT_EQ(h.get("X-Zanu-Mitm-Agent"), "w-1");
  EXPECT_EQ(h.get("X-Zanu-Mitm-Client-IP"), "127.0.0.1");
  EXPECT_EQ(h.get("X-Zanu-Mitm-Trace-Id").size(), 36u);

  Headers kept;
  kept.set("X-Zanu-Mitm-Trace-Id", "t-1");
  kept.set("X-Zanu-Mitm-Agent", "w-9");
  kept.set("X-Zanu-Mitm-Trace", "a, b");
  ASSERT_TRUE(annotateChainHeaders(kept, "n2", 10, "w-1", ""));
  EXPECT_EQ(kept.get("X-Zanu-Mitm-Trace-Id"), "t-1");
  EXPECT_EQ(kept.get("X-Zanu-Mitm-Agent"), "w-9");
  EXPECT_EQ(kept.get("X-Zanu-Mitm-Trace"), "a, b,n2");
  EXPECT_EQ(kept.get("X-Zanu-Mitm-Hop-Count"), "3");
  EXPECT_FALSE(kept.has("X-Zanu-Mitm-Client-IP"));

  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("h" + std::to_string(i));
  Headers at9;
  at9.set("X-Zanu-Mitm-Trace", joinStrings(nine, ","));
  ASSERT_TRUE(annotateChainHeaders(at9, "n2", 10, "", ""));
  EXPECT_EQ(at9.get("X-Zanu-Mitm-Hop-Count"), "10");
  Headers at10 = at9;
  at10.set("X-Zanu-Mitm-Trace", at9.get("X-Zanu-Mitm-Trace") + "x");
  EXPECT_EQ(annotateChainHeaders(at10, "n3", 10, "", "").error().message, "mitm: too many hops");

  Headers loop;
  loop.set("X-Zanu-Mitm-Trace", "a, n2 ");
  EXPECT_EQ(annotateChainHeaders(loop, "n2", 10, "", "").error().message, "mitm: loop detected \u2014 this node already in trace");

  Headers strip;
  ASSERT_TRUE(annotateChainHeaders(strip, "n2", 10, "w", "ip"));
  strip.set("X-Zanu-Mitm-Blocked-By", "x");
  strip.set("X-Zanu-Mitm-Node", "x");
  strip.set("X-Zanu-Mitm-Block-Rule", "r");
  strip.set("Authorization", "Bearer k");
  stripChainHeaders(strip);
  std::vector<std::string> left;
  for (const auto& [name, values] : strip.all()) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"Authorization", "X-Zanu-Mitm-Block-Rule"}));
}

TEST(MitmPump, PinningErrorTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tlsv1 alert unknown ca", true},
      {"sslv3 alert bad certificate", true},
      {"x509: certificate signed by unknown authority", true},
      {"sslv3 alert certificate unknown", true},
      {"EOF", false},
      {"wrong version number", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsPinningError(TLSHandshakeError{"h", text}), want) << text;
}

}  // namespace
}  // namespace zanu::mitm
