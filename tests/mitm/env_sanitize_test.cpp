#include <gtest/gtest.h>

#include <cstdlib>

#include "mitm/env_sanitize.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace zanu {
namespace {

TEST(AgentMitmProxyEnv, OnlyLocalAgentUsersAreDropped) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://w-1002:x@127.0.0.1:8007", true},
      {"http://m-7:pw@localhost:8007/", true},
      {"http://w-1002:x@[::1]:8007", true},
      {"http://w-1002@127.0.0.1:8007", true},
      {"http://w-10a2:x@127.0.0.1:8007", false},
      {"http://w-:x@127.0.0.1:8007", false},
      {"http://x-1:x@127.0.0.1:8007", false},
      {"http://w-1002:x@10.0.0.5:8007", false},
      {"http://127.0.0.1:8007", false},
      {"w-1:x@127.0.0.1:8007", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(isAgentMitmProxyURL(v), want) << v;
}

TEST(AgentMitmProxyEnv, SanitizeRemovesOnlyLeakedVariables) {
  test::ScopedEnv https("HTTPS_PROXY", "http://w-1002:x@127.0.0.1:8007");
  test::ScopedEnv all("all_proxy", "http://corp-proxy:3128");
  sanitizeAgentMitmProxyEnv();
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  ASSERT_NE(std::getenv("all_proxy"), nullptr);
  EXPECT_STREQ(std::getenv("all_proxy"), "http://corp-proxy:3128");
}

TEST(AgentMitmProxyEnv, PasswordsAreMaskedInTheLog) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://w-1002:pw@127.0.0.1:9", "http://w-1002:xxxxx@127.0.0.1:9"},
      {"http://m-7@localhost:8007/", "http://m-7@localhost:8007/"},
      {"http://w-1:a:b@[::1]:8007/x", "http://w-1:xxxxx@[::1]:8007/x"},
      {"no url", "no url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskProxyPassword(in), want) << in;
  test::LogCapture logs;
  test::ScopedEnv upper("HTTP_PROXY", "http://w-1002:pw@127.0.0.1:9");
  test::ScopedEnv lower("http_proxy", "http://bob:pw@127.0.0.1:9");
  sanitizeAgentMitmProxyEnv();
  EXPECT_TRUE(logs.contains("[startup] dropping leaked agent-MITM proxy env HTTP_PROXY=http://w-1002:xxxxx@127.0.0.1:9 "
                            "(server must not proxy through its own MITM)"));
  EXPECT_FALSE(logs.contains(":pw@"));
  ASSERT_NE(std::getenv("http_proxy"), nullptr);
}

}  // namespace
}  // namespace zanu
