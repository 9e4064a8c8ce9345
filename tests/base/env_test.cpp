#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env.h"
#include "base/outside_addresses.h"

namespace zanu {
namespace {

TEST(Env, UnsetBlankAndSetValues) {
  ::unsetenv("ZANU_TEST_ENV_X");
  EXPECT_FALSE(getEnv("ZANU_TEST_ENV_X").has_value());
  EXPECT_EQ(envOr("ZANU_TEST_ENV_X", "d"), "d");
  ::setenv("ZANU_TEST_ENV_X", "  ", 1);
  EXPECT_EQ(getEnv("ZANU_TEST_ENV_X"), "  ");
  EXPECT_EQ(envOr("ZANU_TEST_ENV_X", "d"), "d");
  ::setenv("ZANU_TEST_ENV_X", " v ", 1);
  EXPECT_EQ(envOr("ZANU_TEST_ENV_X", "d"), "v");
  ::unsetenv("ZANU_TEST_ENV_X");
}

TEST(OutsideAddresses, OverrideDropsTrailingSlashes) {
  const auto& info = outsideAddressInfo(OutsideAddress::ZanuAIEndpoint);
  std::string var(info.envVar);
  ::unsetenv(var.c_str());
  EXPECT_EQ(outsideAddress(OutsideAddress::ZanuAIEndpoint), info.defaultValue);
  ::setenv(var.c_str(), "http://127.0.0.1:9/x//", 1);
  EXPECT_EQ(outsideAddress(OutsideAddress::ZanuAIEndpoint), "http://127.0.0.1:9/x");
  ::unsetenv(var.c_str());
}

}  // namespace
}  // namespace zanu
