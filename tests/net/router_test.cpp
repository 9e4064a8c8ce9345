#include <gtest/gtest.h>

#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::TestConnection;
using test::TestRequest;
using test::TestServer;

Handler say(std::string text) {
  return [text](ResponseWriter& w, Request&) { w.write(text); };
}

TEST(Router, RulesTable) {
  Router router;
  ASSERT_TRUE(router.handle("/api/ping", say("ping")));
  ASSERT_TRUE(router.handle("/api/queue/", say("queue-tree")));
  ASSERT_TRUE(router.handle("/api/queue/push", say("push")));
  ASSERT_TRUE(router.handle("/api/todo/", say("todo")));
  ASSERT_TRUE(router.handle("/api/im/", say("im")));
  ASSERT_TRUE(router.handle("/api/im/wechat/prompt", say("wechat")));
  ASSERT_TRUE(router.handle("/", say("root")));
  TestServer server(router.asHandler());

  struct Case {
    std::string method, target;
    int status;
    std::string body;      // checked for 200
    std::string location;  // checked for 301
  };
  std::vector<Case> cases = {
      {"GET", "/api/ping", 200, "ping", ""},
      {"GET", "/api/ping/extra", 200, "root", ""},  // an exact pattern holds nothing below it
      {"GET", "/api/queue/", 200, "queue-tree", ""},
      {"GET", "/api/queue/a/b", 200, "queue-tree", ""},
      {"GET", "/api/queue/push", 200, "push", ""},   // longest wins
      {"GET", "/api/queue/push/x", 200, "queue-tree", ""},
      {"GET", "/api/im/wechat/prompt", 200, "wechat", ""},
      {"GET", "/api/im/telegram", 200, "im", ""},
      {"GET", "/nothing/here", 200, "root", ""},
      {"POST", "/api/ping", 200, "ping", ""},  // no method restriction
      {"GET", "/api/todo", 301, "", "/api/todo/"},
      {"GET", "/api/todo?x=1&y=a%20b", 301, "", "/api/todo/?x=1&y=a%20b"},
      {"POST", "/api/queue?q=1", 301, "", "/api/queue/?q=1"},
      {"GET", "/x/../api/ping", 301, "", "/api/ping"},
      {"GET", "/api/./ping?q=1", 301, "", "/api/ping?q=1"},
      {"GET", "//a", 301, "", "/a"},
      {"GET", "/api/queue//x/", 301, "", "/api/queue/x/"},  // trailing slash kept
      {"GET", "/a%20b/../c%20d", 301, "", "/c%20d"},
      {"GET", "/api/queue/x/..", 301, "", "/api/queue/"},
      {"GET", "/api/queue/./push", 301, "", "/api/queue/push"},
      {"GET", "/api/queue/.x/..y", 200, "queue-tree", ""},  // dots inside a name are no steps
  };
  TestConnection conn(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestRequest req;
    req.method = c.method;
    req.target = c.target;
    auto res = conn.request(req);
    ASSERT_EQ(res.status, c.status) << res.error;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(res.headers.get("Location"), c.location);
      if (c.method == "GET") {
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(res.body.find("Moved Permanently"), std::string::npos);
      }
    }
  }
}

TEST(Router, NoRouteAndNoFallbackIs404) {
  Router router;
  ASSERT_TRUE(router.handle("/api/ping", say("ping")));
  TestServer server(router.asHandler());
  auto res = test::httpGet(server.url("/other"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, MatchAndPatterns) {
  Router router;
  ASSERT_TRUE(router.handle("/api/queue/", say("")));
  ASSERT_TRUE(router.handle("/api/queue/push", say("")));
  EXPECT_EQ(router.match("/api/queue/push"), "/api/queue/push");
  EXPECT_EQ(router.match("/api/queue/x"), "/api/queue/");
  EXPECT_EQ(router.match("/api/x/../queue/push"), "/api/queue/push");
  EXPECT_EQ(router.match("/elsewhere"), "");
  EXPECT_EQ(router.patterns().size(), 2u);
}

TEST(Router, DuplicatePatternIsAnError) {
  Router router;
  ASSERT_TRUE(router.handle("/api/ping", say("a")));
  auto st = router.handle("/api/ping", say("b"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("/api/ping"), std::string::npos);
  EXPECT_FALSE(router.handle("", say("c")));
  EXPECT_FALSE(router.handle("/x", nullptr));
}

TEST(RouterDeathTest, MustHandleStopsOnDuplicate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Router router;
  router.mustHandle("/api/ping", say("a"));
  EXPECT_EXIT(router.mustHandle("/api/ping", say("b")), testing::ExitedWithCode(1),
              "multiple registrations for /api/ping");
}

}  // namespace
}  // namespace zanu
