#include <gtest/gtest.h>

#include "lifecycle/pane_update_keys.h"

namespace zanu {
namespace {

TEST(PaneUpdatableKeys, TheFixedSet) {
  const auto& keys = paneUpdatableKeys();
  EXPECT_EQ(keys.size(), 21u);
  for (const char* k : {"use_proxy", "runtime_ai", "agent_type", "tg_token", "active"}) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
  for (const char* k : {"proxy_enable", "pane_id", "workspace", "termd_port"}) {
    EXPECT_FALSE(keys.contains(k)) << k;
  }
}

}  // namespace
}  // namespace zanu
