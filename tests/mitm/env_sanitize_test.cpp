#include <gtest/gtest.h>

#include <cstdlib>

#include "mitm/env_sanitize.h"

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
  ::setenv("HTTPS_PROXY", "http://w-1002:x@127.0.0.1:8007", 1);
  ::setenv("all_proxy", "http://corp-proxy:3128", 1);
  sanitizeAgentMitmProxyEnv();
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  ASSERT_NE(std::getenv("all_proxy"), nullptr);
  EXPECT_STREQ(std::getenv("all_proxy"), "http://corp-proxy:3128");
  ::unsetenv("all_proxy");
}

}  // namespace
}  // namespace zanu
