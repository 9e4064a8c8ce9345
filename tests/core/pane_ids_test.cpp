#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "core/pane_ids.h"

namespace zanu {
namespace {

TEST(PaneIDs, Table) {
  struct Case {
    std::string in, norm, shortID;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"w-1001", "w-1001:main.0", "w-1001"},
      {"w-1001:main.0", "w-1001:main.0", "w-1001"},
      {"w-1001:main.1", "w-1001:main.1", "w-1001:main.1"},
      {"a:main.0:main.0", "a:main.0:main.0", "a:main.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normPaneID(c.in), c.norm) << c.in;
    EXPECT_EQ(shortPaneID(c.in), c.shortID) << c.in;
  }
}


TEST(Identifiers, Forms) {
  EXPECT_EQ(paneSessionName(1002), "w-1002");
  EXPECT_EQ(paneTargetFor(1002), "w-1002:main.0");
  EXPECT_EQ(paneSessionOf("w-7:main.1"), "w-7");
  EXPECT_EQ(paneSessionOf("w-7"), "w-7");
  EXPECT_EQ(shellCompanionSession("w-7"), "w-7-sh");
}

}  // namespace
}  // namespace zanu
