#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/env.h"
#include "mitm/public_ip.h"
#include "net/frame.h"
#include "support/test_server.h"

namespace zanu {
namespace {

// What the service answers decides: only an IP address (trimmed) counts.
TEST(PublicIP, OnlyAnIPAddressCounts) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {200, "203.0.113.7\n", true, "203.0.113.7"},
      {200, "  2001:db8::1 ", true, "2001:db8::1"},
      {200, "<html>blocked</html>", false, ""},
      {200, "", false, ""},
      // Only the first 256 bytes are read: what follows them never spoils the answer.
      {200, "203.0.113.7" + std::string(300, ' ') + "x", true, "203.0.113.7"},
      {200, std::string(300, ' ') + "203.0.113.7", false, ""},
      {503, "203.0.113.7", false, ""},
  };
  size_t i = 0;
  test::TestServer svc([&](ResponseWriter& w, Request& r) {
    if (r.path != "/ip") return httpErr(w, 404, "not found");
    w.writeHeader(cases[i].status);
    w.write(cases[i].body);
  });
  setEnv("ZANU_PUBLIC_IP_URL", svc.url("/ip"));
  for (; i < cases.size(); ++i) {
    auto got = fetchPublicIPv4();
    EXPECT_EQ(got.has_value(), cases[i].ok) << i;
    if (got) { EXPECT_EQ(*got, cases[i].want) << i; }
  }
  unsetEnv("ZANU_PUBLIC_IP_URL");
}

TEST(PublicIP, RefusedServiceIsAnError) {
  setEnv("ZANU_PUBLIC_IP_URL", "http://127.0.0.1:1/ip");
  EXPECT_FALSE(fetchPublicIPv4().has_value());
  unsetEnv("ZANU_PUBLIC_IP_URL");
}

// The caller's cancellation ends a service that never answers long before the limit.
TEST(PublicIP, CancelledEndsTheWait) {
  std::atomic<bool> stop{false};
  test::TestServer svc([&](ResponseWriter& w, Request&) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.write("203.0.113.7");
  });
  setEnv("ZANU_PUBLIC_IP_URL", svc.url("/ip"));
  std::atomic<int> asks{0};
  auto got = fetchPublicIPv4([&] { return ++asks > 3; });
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("cancelled"), std::string::npos) << got.error().message;
  stop = true;
  unsetEnv("ZANU_PUBLIC_IP_URL");
}

}  // namespace
}  // namespace zanu
