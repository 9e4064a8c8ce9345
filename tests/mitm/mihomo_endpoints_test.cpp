#include <gtest/gtest.h>

#include <atomic>

#include "base/env.h"
#include "base/files.h"
#include "mitm/mihomo_endpoints.h"
#include "net/frame.h"
#include "support/private_tmux.h"
#include "support/test_server.h"

namespace zanu {
namespace {

TEST(MihomoEndpoints, ControllerAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "http://127.0.0.1:19001"},
      {"  ", "http://127.0.0.1:19001"},
      {" http://10.0.0.2:9090// ", "http://10.0.0.2:9090"},
  };
  for (const auto& [value, want] : cases) {
    setEnv("ZANU_MIHOMO_CONTROLLER", value);
    EXPECT_EQ(mihomoController(), want) << value;
  }
  unsetEnv("ZANU_MIHOMO_CONTROLLER");
}

// Alive only on a 200 from /version; a wait of 0 still makes one try.
TEST(MihomoEndpoints, ControllerAlive) {
  std::atomic<int> status{503};
  std::atomic<int> tries{0};
  test::TestServer controller([&](ResponseWriter& w, Request& r) {
    ++tries;
    if (r.path != "/version") return httpErr(w, 404, "not found");
    w.writeHeader(status.load());
    w.write("{}");
  });
  setEnv("ZANU_MIHOMO_CONTROLLER", controller.url("/"));
  EXPECT_FALSE(mihomoControllerAlive(std::chrono::milliseconds(0)));
  EXPECT_EQ(tries.load(), 1);
  // Each try is bounded (1.5 s), so a 3 s wait always leaves room for a second one.
  EXPECT_FALSE(mihomoControllerAlive(std::chrono::seconds(3)));
  EXPECT_GE(tries.load(), 3);
  status = 200;
  EXPECT_TRUE(mihomoControllerAlive(std::chrono::milliseconds(0)));
  unsetEnv("ZANU_MIHOMO_CONTROLLER");
}

TEST(MihomoEndpoints, WrapperRunThroughNodeWhenFound) {
  test::PrivateTmux home;
  const std::string saved = getEnv("PATH").value_or("");
  const std::string bin = home.root() + "/bin";
  setEnv("PATH", bin);
  EXPECT_EQ(mihomoWrapperCmd("/w/zanu-mihomo", {"start"}), (std::vector<std::string>{"/w/zanu-mihomo", "start"}));
  ASSERT_TRUE(mkdirAll(bin).has_value());
  ASSERT_TRUE(writeFileAtomic(bin + "/node", "#!/bin/sh\n", 0755).has_value());
  EXPECT_EQ(mihomoWrapperCmd("/w/zanu-mihomo", {"gen-config"}),
            (std::vector<std::string>{bin + "/node", "/w/zanu-mihomo", "gen-config"}));
  setEnv("PATH", saved);
}

}  // namespace
}  // namespace zanu
