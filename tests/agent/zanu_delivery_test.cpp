#include "agent/zanu_delivery.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zanu {
namespace {

// Until the built-in agent runs here, a hand-over is refused with a log line that names the
// pane and the size of the text, never the text itself.
TEST(ZanuDelivery, RefusedAndLoggedWithoutTheText) {
  test::LogCapture logs;
  EXPECT_FALSE(deliverZanuMessage("w-1004", "/ws/a b", "secret prompt"));
  std::string text = logs.text();
  EXPECT_NE(text.find("[zanu] deliver pane=w-1004 workspace=\"/ws/a b\" runes=13: built-in agent "
                      "not available, message not delivered"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret prompt"), std::string::npos);
}

}  // namespace
}  // namespace zanu
