#include <gtest/gtest.h>

#include "history/history_routes.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(ReplyTextRoute, Answers) {
  test::TempHome home;
  home.initDatabase();
  test::RouteServer server(registerHistoryRoutes);
  test::writeHistoryFile("w-9013", "reply.json", R"({"turn_id":"t9","status":"completed","started_at":"S","updated_at":"U",
    "input_tokens":10,"output_tokens":5,"last_total_tokens":7,"items":[{"id":"1","type":"text","text":"  "},
    {"id":"2","type":"thinking","thinking":"t"},{"id":"3","type":"text","text":"hello"},
    {"id":"4","type":"tool_use","tool_id":"","name":"Bash","input":{"command":"ls"}}]})");
  auto res = server.call("POST", "/api/tmux/reply_text", R"({"pane_id":"w-9013:main.0"})");
  ASSERT_EQ(res.status, 200);
  Json want = Json::parse(R"({"full":false,"input_tokens":10,"output_tokens":5,"pane_id":"w-9013","started_at":"S",
    "status":"completed","text":"[thinking]\nt\n\n[text]\nhello","total_tokens":7,"turn_id":"t9","updated_at":"U"})");
  EXPECT_EQ(res.body, toJSON(want) + "\n");
  Json full = parseJSON(server.call("POST", "/api/tmux/reply_text", R"({"win_id":"w-9013","full":true})").body).value_or(Json());
  EXPECT_EQ(full["text"], "[thinking]\nt\n\n[text]\nhello\n\n[tool_use name=Bash]\n{\"command\":\"ls\"}");
  struct Case {
    std::string method, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, "POST required"},
      {"POST", "", 400, "invalid body"},
      {"POST", "[1]", 400, "invalid body"},
      {"POST", R"({"pane_id":5})", 400, "invalid body"},
      {"POST", R"({"win_id":"a/b"})", 400, "pane_id required"},
      {"POST", R"({"pane_id":" "})", 400, "pane_id required"},
      {"POST", R"({"pane_id":"w-9003"})", 404, "no reply on file for w-9003"},
  };
  for (const auto& c : cases) {
    auto r = server.call(c.method, "/api/tmux/reply_text", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], c.detail) << c.body;
  }
}

}  // namespace
}  // namespace zanu
