#include <gtest/gtest.h>

#include "messaging/im_fixture.h"
#include "messaging/im_routes.h"
#include "support/route_server.h"

namespace zanu {
namespace {

class IMRoutesTest : public test::IMRoadTest {
 protected:
  void SetUp() override {
    IMRoadTest::SetUp();
    server_.emplace(registerMessagingRoutes);
  }
  Json call(const std::string& method, const std::string& path, const std::string& body, int want) {
    auto r = server_->call(method, path, body);
    EXPECT_EQ(r.status, want) << method << " " << path << " " << r.body;
    return parseJSON(r.body).value_or(Json("not json: " + r.body));
  }
  std::optional<test::RouteServer> server_;
};

TEST_F(IMRoutesTest, ListsCreatesAndRefuses) {
  auto platforms = call("GET", "/api/im/platforms", "", 200);
  ASSERT_EQ(platforms["platforms"].size(), 2u);
  EXPECT_EQ(platforms["platforms"][0]["kind"], "telegram");
  EXPECT_EQ(platforms["platforms"][1]["kind"], "wechat");
  EXPECT_EQ(platforms["platforms"][1]["help"]["title"], "微信扫码登录");
  EXPECT_EQ(call("GET", "/api/im/accounts", "", 200), Json::parse(R"({"accounts":[]})"));
  EXPECT_EQ(call("GET", "/api/im/accounts/", "", 200), Json::parse(R"({"accounts":[]})"));

  auto bare = call("POST", "/api/im/accounts", R"({"platform":"tg"})", 200);
  EXPECT_EQ(bare["success"], true);
  EXPECT_EQ(bare["account"]["platform"], "telegram");
  EXPECT_EQ(bare["account"]["name"], "Telegram Bot");
  EXPECT_EQ(bare["account"]["state"], "pending");
  EXPECT_EQ(bare["account"]["state_detail"], "待填写 Bot Token");
  EXPECT_EQ(bare["account"]["has_secret"], false);
  EXPECT_EQ(bare["account"]["secret_tail"], "");

  tg_->refuseToken("bad-token");
  EXPECT_EQ(call("POST", "/api/im/accounts", R"({"platform":"telegram","secret":"bad-token"})", 400)["detail"],
            "invalid telegram token: telegram getMe not ok: Unauthorized");
  tg_->setBotName("BarsBot");
  auto good = call("POST", "/api/im/accounts", R"({"platform":"telegram","secret":" 123:good-token "})", 200);
  EXPECT_EQ(good["account"]["state_detail"], "@BarsBot");
  EXPECT_EQ(good["account"]["name"], "BarsBot");
  EXPECT_EQ(good["account"]["config"]["bot_username"], "BarsBot");
  EXPECT_EQ(good["account"]["secret_tail"], "oken");
  EXPECT_EQ(call("POST", "/api/im/accounts", R"({"platform":"wechat"})", 400)["detail"],
            "请用『添加微信』(扫码登录) 来添加微信账号");
  EXPECT_EQ(call("POST", "/api/im/accounts", R"({"platform":"slack"})", 400)["detail"],
            "platform must be telegram or wechat");
  EXPECT_EQ(call("POST", "/api/im/accounts", "x", 400)["detail"], "invalid request body");

  EXPECT_EQ(call("GET", "/api/im/accounts/abc", "", 400)["detail"], "invalid account id");
  EXPECT_EQ(call("GET", "/api/im/accounts/999", "", 404)["detail"], "account not found");
  EXPECT_EQ(call("GET", "/api/im/accounts/1/zzz", "", 404)["detail"], "not found");
  EXPECT_EQ(call("GET", "/api/im/send", "", 405)["detail"], "method not allowed");
  EXPECT_EQ(call("GET", "/api/im/wechat", "", 404)["detail"], "not found");
  // The worker of the token-less account cannot build its transport.
  EXPECT_TRUE(test::eventually([&] { return column(1, "state") == "error"; }));
  EXPECT_EQ(column(1, "state_detail"), "telegram bot token not set");
}

TEST_F(IMRoutesTest, BindPatchTestSendAndDelete) {
  startBash("w-3801");
  addRow("w-3801:main.0", "");
  call("POST", "/api/im/accounts", R"({"platform":"telegram","secret":"tok-1"})", 200);
  call("POST", "/api/im/accounts", R"({"platform":"telegram","secret":"tok-2"})", 200);
  EXPECT_EQ(call("POST", "/api/im/accounts/1/bind", R"({"pane_id":"w-3801"})", 200),
            Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("POST", "/api/im/accounts/2/bind", R"({"pane_id":"w-3801"})", 409)["detail"],
            "pane w-3801 already has a telegram account bound");
  EXPECT_EQ(call("POST", "/api/im/accounts/2/bind", R"({"pane_id":"w-9999"})", 400)["detail"],
            "pane not found: w-9999");
  EXPECT_EQ(call("GET", "/api/im/accounts/1", "", 200)["account"]["bound_pane_id"], "w-3801");

  // Chat 111 writes to account 1: it becomes the test and send target.
  tg_->pushText(41, 111, "echo bound-$((1+1))", "tok-1");
  ASSERT_TRUE(waitForScreen("w-3801:main.0", [](const std::string& s) { return s.find("\nbound-2") != std::string::npos; }));
  auto test = call("POST", "/api/im/accounts/1/test", "", 200);
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["detail"], "ok");
  EXPECT_TRUE(test.contains("duration_ms"));
  EXPECT_FALSE(tg_->callsWith("sendMessage", "text", "✅ zanu 测试消息").empty());
  auto noTarget = call("POST", "/api/im/accounts/2/test", "", 200);
  EXPECT_EQ(noTarget["ok"], false);
  EXPECT_EQ(noTarget["detail"], "还没有可发送的目标。请先向这个 bot 发一条消息以绑定 chat。");
  EXPECT_EQ(call("POST", "/api/im/send", R"({"pane_id":"w-3801","text":"hi"})", 200),
            Json::parse(R"({"success":true,"sent":1})"));
  EXPECT_EQ(call("POST", "/api/im/send", R"({"pane_id":"w-3801","text":""})", 502)["detail"], "text required");
  EXPECT_EQ(call("POST", "/api/im/send", R"({"text":"x"})", 400)["detail"], "pane_id required");

  // A token change forgets the captured chat; "enabled" stores 0 for anything but true.
  ASSERT_EQ(config(1, "chat_id"), "111");
  auto patched = call("PATCH", "/api/im/accounts/1", R"({"secret":"tok-1b","enabled":"yes","name":" Bot "})", 200);
  EXPECT_EQ(patched["account"]["enabled"], false);
  EXPECT_EQ(patched["account"]["name"], "Bot");
  EXPECT_FALSE(patched["account"]["config"].contains("chat_id"));
  EXPECT_EQ(column(1, "secret"), "tok-1b");
  EXPECT_EQ(call("PATCH", "/api/im/accounts/1", R"({"secret":"  "})", 400)["detail"], "telegram token cannot be empty");
  EXPECT_EQ(call("POST", "/api/im/accounts/1/relogin", "", 400)["detail"], "relogin only applies to wechat");

  auto secret = call("GET", "/api/im/accounts/1/secret", "", 200);
  EXPECT_EQ(secret["secret"], "tok-1b");
  EXPECT_EQ(call("DELETE", "/api/im/accounts/2", "", 200), Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("GET", "/api/im/accounts/2", "", 404)["detail"], "account not found");
}

// A new token while the old one's getUpdates is held: the answer, given once the route has
// returned, brings an update; the old token's worker neither takes it up nor writes its cursor
// and configuration (with the old chat) back over the route's.
TEST_F(IMRoutesTest, TokenChangeDuringAHeldPollKeepsTheRoutesConfiguration) {
  int64_t id = addAccount("tok-old", "", R"({"chat_id":"111","cursor":"5"})");
  tg_->holdUpdates();
  imReconcile();
  ASSERT_TRUE(test::eventually([&] { return tg_->heldUpdates() == 1; }));
  tg_->pushText(7, 111, "for the old token", "tok-old");
  auto patched = call("PATCH", "/api/im/accounts/" + std::to_string(id), R"({"secret":"tok-new"})", 200);
  EXPECT_EQ(patched["account"]["config"]["chat_id"], Json());
  tg_->releaseUpdates();
  ASSERT_TRUE(test::eventually([&] { return sawGetUpdates("tok-new", "timeout=30&offset=5"); }))
      << tg_->calls("getUpdates").back().query;
  imManagerStopForTests();
  EXPECT_EQ(config(id, "chat_id"), "");
  EXPECT_EQ(config(id, "cursor"), "5");
  EXPECT_EQ(column(id, "secret"), "tok-new");
}

}  // namespace
}  // namespace zanu
