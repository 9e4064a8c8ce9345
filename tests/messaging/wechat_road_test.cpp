#include <gtest/gtest.h>

#include "base/files.h"
#include "messaging/im_fixture.h"
#include "messaging/im_routes.h"
#include "messaging/wechat_client.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/route_server.h"

namespace zanu {
namespace {

using test::FakeWeChat;

class WeChatRoadTest : public test::IMRoadTest {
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
  Json session(const std::string& id) { return call("GET", "/api/im/wechat/login/" + id, "", 200); }
  static Json confirmed() {
    return Json{{"status", "confirmed"}, {"bot_token", "wx-secret-token"}, {"ilink_bot_id", "bot@im.bot"},
                {"ilink_user_id", "wxid_owner123456"}, {"baseurl", "http://169.254.169.254"}};
  }
  std::optional<test::RouteServer> server_;
};

TEST_F(WeChatRoadTest, LoginCreatesAnAccountThatDeliversAndAnswers) {
  startBash("w-3801");
  addRow("w-3801:main.0", "");
  imManagerStart();
  auto started = call("POST", "/api/im/wechat/login", "", 200);
  EXPECT_EQ(started["state"], "qr_wait");
  EXPECT_EQ(started["qrcode_url"], FakeWeChat::qrContent(1));
  EXPECT_EQ(started["account_id"], 0);
  EXPECT_EQ(started["detail"], "");
  std::string sid = started["session_id"];
  EXPECT_TRUE(sid.starts_with("wxlogin-"));

  wx_->pushStatus(Json{{"status", "scaned"}});
  ASSERT_TRUE(test::eventually([&] { return session(sid)["state"] == "scaned"; }));
  EXPECT_EQ(session(sid)["detail"], "已扫码，请在微信确认");
  wx_->pushStatus(confirmed());
  ASSERT_TRUE(test::eventually([&] { return session(sid)["state"] == "created"; }));
  int64_t id = session(sid)["account_id"];
  ASSERT_GT(id, 0);
  auto acc = call("GET", "/api/im/accounts/" + std::to_string(id), "", 200)["account"];
  EXPECT_EQ(acc["platform"], "wechat");
  EXPECT_EQ(acc["name"], "微信 123456");
  EXPECT_EQ(acc["enabled"], true);
  EXPECT_EQ(acc["secret_tail"], "-dir");
  EXPECT_EQ(acc["config"]["ilink_user_id"], "wxid_owner123456");
  EXPECT_EQ(column(id, "secret"), "stored-in-db-dir");
  EXPECT_EQ(test::fileMode(weChatStatePath(id)), 0600);
  auto st = weChatLoadState(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->bot_token, "wx-secret-token");
  // A non-https base from the login is never used: the token would travel in the clear.
  EXPECT_EQ(st->base_url, wx_->baseURL());

  // The worker polls with the account's credential and headers.
  ASSERT_TRUE(test::eventually([&] { return !wx_->calls("ilink/bot/getupdates").empty(); }));
  auto poll = wx_->calls("ilink/bot/getupdates").at(0);
  EXPECT_EQ(poll.headers["Authorization"], "Bearer wx-secret-token");
  EXPECT_EQ(poll.headers["Authorizationtype"], "ilink_bot_token");
  EXPECT_EQ(poll.headers["Ilink-App-Id"], "bot");
  EXPECT_EQ(poll.headers["Ilink-App-Clientversion"], "521");
  EXPECT_FALSE(poll.headers["X-Wechat-Uin"].empty());
  EXPECT_EQ(poll.json["base_info"], Json::parse(R"({"channel_version":"0.2.9"})"));

  EXPECT_EQ(call("POST", "/api/im/accounts/" + std::to_string(id) + "/bind", R"({"pane_id":"w-3801"})", 200),
            Json::parse(R"({"success":true})"));
  wx_->pushMessage(FakeWeChat::textMessage("wxid_other", {"echo intruder-$((1+1))"}));
  wx_->pushMessage(FakeWeChat::textMessage("wxid_owner123456", {"echo wx-", "$((6*7))"}, "ctx-owner"));
  ASSERT_TRUE(waitForScreen("w-3801:main.0", [](const std::string& s) { return s.find("\nwx-42") != std::string::npos; }));
  EXPECT_EQ(capture("w-3801:main.0").find("intruder"), std::string::npos);
  EXPECT_EQ(config(id, "last_peer_chat_id"), "wxid_owner123456");
  EXPECT_EQ(config(id, "last_peer_context_token"), "ctx-owner");

  // Replies go to the owner's chat; the session-window refusal gets its own hint.
  auto ok = call("POST", "/api/im/accounts/" + std::to_string(id) + "/test", "", 200);
  EXPECT_EQ(ok["ok"], true);
  auto sent = wx_->calls("ilink/bot/sendmessage");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().json["msg"]["to_user_id"], "wxid_owner123456");
  EXPECT_EQ(sent.back().json["msg"]["item_list"][0]["text_item"]["text"], "✅ zanu 测试消息");
  wx_->setSendReply(FakeWeChat::SendReply::NoSession);
  auto refused = call("POST", "/api/im/accounts/" + std::to_string(id) + "/test", "", 200);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["detail"],
            "微信机器人只能在「用户刚给它发过消息」的会话窗口内推送(ilink 协议限制,主动推送会被拒)。请先在微信里给这个 bot 发一条消息,再点测试。");
  EXPECT_FALSE(logText().find("wx-secret-token") != std::string::npos);

  // The service ends the login: the state file goes and a new QR login starts.
  wx_->failUpdatesWith(-14);
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "qr_wait"; }));
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
  EXPECT_TRUE(logText().find("[im] account=" + std::to_string(id) + " session expired") != std::string::npos);
  EXPECT_EQ(column(id, "state_detail"), "扫码登录中");
  EXPECT_EQ(config(id, "qrcode_url"), FakeWeChat::qrContent(2));
  auto qr = call("GET", "/api/im/accounts/" + std::to_string(id) + "/qr", "", 200);
  EXPECT_EQ(qr["qrcode_url"], FakeWeChat::qrContent(2));

  // While that account waits for its scan, no new login is started.
  EXPECT_EQ(call("POST", "/api/im/wechat/login", "", 409)["detail"],
            "已有未登录成功的微信账号，请先在它的『登录』里完成扫码，或删掉它");
  // Deleting it stops its login and removes the row and its file.
  EXPECT_EQ(call("DELETE", "/api/im/accounts/" + std::to_string(id), "", 200), Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("GET", "/api/im/accounts/" + std::to_string(id), "", 404)["detail"], "account not found");
  imManagerStopForTests();  // returns once the stopped login has ended
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
}

TEST_F(WeChatRoadTest, SessionEndsAndCancels) {
  auto first = call("POST", "/api/im/wechat/login", "", 200);
  std::string sid = first["session_id"];
  for (int i = 0; i < 4; ++i) wx_->pushStatus(Json{{"status", "expired"}});
  ASSERT_TRUE(test::eventually([&] { return session(sid)["state"] == "expired"; }));
  EXPECT_EQ(session(sid)["detail"], "二维码多次过期，请重新生成");
  EXPECT_EQ(session(sid)["qrcode_url"], FakeWeChat::qrContent(4));  // three fresh codes
  EXPECT_EQ(wx_->qrCodesIssued(), 4);

  // A confirmation without a credential creates nothing.
  auto second = call("POST", "/api/im/wechat/login", "", 200);
  std::string sid2 = second["session_id"];
  call("GET", "/api/im/wechat/login/" + sid, "", 404);  // a new login ends every earlier one
  Json noToken = confirmed();
  noToken.erase("bot_token");
  wx_->pushStatus(noToken);
  ASSERT_TRUE(test::eventually([&] { return session(sid2)["state"] == "error"; }));
  EXPECT_EQ(session(sid2)["detail"], "登录返回缺少 bot_token");
  EXPECT_EQ(call("GET", "/api/im/accounts", "", 200), Json::parse(R"({"accounts":[]})"));

  auto third = call("POST", "/api/im/wechat/login", "", 200);
  std::string sid3 = third["session_id"];
  EXPECT_EQ(call("POST", "/api/im/wechat/login/" + sid3 + "/cancel", "", 200), Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("GET", "/api/im/wechat/login/" + sid3, "", 404)["detail"], "login session not found");
  EXPECT_EQ(call("DELETE", "/api/im/wechat/login/" + sid3 + "/cancel", "", 404)["detail"], "login session not found");
}

TEST_F(WeChatRoadTest, AccountLoginReportsOnItsRow) {
  auto row = db()->queryRow("INSERT INTO im_accounts (platform, name, config) VALUES ('wechat', 'wx', '{}') RETURNING id");
  ASSERT_TRUE(row && *row);
  int64_t id = (*row)->integer(0);
  std::string path = "/api/im/accounts/" + std::to_string(id);
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "qr_wait"; }));
  EXPECT_EQ(column(id, "state_detail"), "扫码登录中");
  EXPECT_EQ(config(id, "qrcode_url"), FakeWeChat::qrContent(1));

  wx_->pushStatus(Json{{"status", "scaned"}});
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "scaned"; }));
  EXPECT_EQ(call("GET", path + "/qr", "", 200)["detail"], "已扫码，请在微信确认");
  // Four expiries end this login; the worker then offers a fresh code.
  for (int i = 0; i < 4; ++i) wx_->pushStatus(Json{{"status", "expired"}});
  ASSERT_TRUE(test::eventually([&] { return config(id, "qrcode_url") == FakeWeChat::qrContent(5); }));
  EXPECT_TRUE(logText().find("[im-wechat] acc=" + std::to_string(id) + " qr refreshed (3/3)") != std::string::npos);
  // Whoever scans a code first owns the account: no code's address reaches the log.
  EXPECT_TRUE(logText().find("[im-wechat] acc=" + std::to_string(id) + " qr ready") != std::string::npos);
  EXPECT_EQ(logText().find("liteapp.example/qr"), std::string::npos) << logText();

  wx_->pushStatus(confirmed());
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));
  EXPECT_TRUE(fileExists(weChatStatePath(id)));
  EXPECT_TRUE(test::eventually([&] { return column(id, "secret") == "stored-in-db-dir"; }));
  EXPECT_EQ(config(id, "ilink_user_id"), "wxid_owner123456");
  EXPECT_EQ(config(id, "qrcode_url"), "");

  // A new login forgets the old one and shows a new code.
  EXPECT_EQ(call("POST", path + "/relogin", "", 200), Json::parse(R"({"success":true})"));
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
  ASSERT_TRUE(test::eventually([&] { return config(id, "qrcode_url") == FakeWeChat::qrContent(6); }));
  EXPECT_EQ(call("GET", path, "", 200)["account"]["has_secret"], false);
  // Disabling stops the pending login (before the route answers): a confirmation that comes
  // afterwards writes no state file.
  EXPECT_EQ(call("PATCH", path, R"({"enabled":false})", 200)["account"]["enabled"], false);
  wx_->pushStatus(confirmed());
  imManagerStopForTests();
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
}

// The service holds the worker's getupdates when the account is removed or sent to a new login,
// and answers (with a new cursor, so the worker would save its login file) as soon as the route
// has returned. The old login's file is neither left behind nor taken up by the new login.
TEST_F(WeChatRoadTest, RemovalAndReloginDuringAHeldPollLeaveNoOldLogin) {
  for (bool relogin : {false, true}) {
    SCOPED_TRACE(relogin ? "relogin" : "delete");
    auto row = db()->queryRow(
        "INSERT INTO im_accounts (platform, name, secret, config) VALUES ('wechat', 'wx', 'stored-in-db-dir', '{}') "
        "RETURNING id");
    ASSERT_TRUE(row && *row);
    int64_t id = (*row)->integer(0);
    weChatState st;
    st.bot_token = "old-login-token";
    st.base_url = wx_->baseURL();
    st.ilink_bot_id = "bot@im.bot";
    weChatSaveState(id, st);
    wx_->holdUpdates();
    imReconcile();
    ASSERT_TRUE(test::eventually([&] { return wx_->heldUpdates() == 1; }));
    int codesBefore = wx_->qrCodesIssued();
    std::string path = "/api/im/accounts/" + std::to_string(id);
    if (relogin) {
      EXPECT_EQ(call("POST", path + "/relogin", "", 200), Json::parse(R"({"success":true})"));
    } else {
      EXPECT_EQ(call("DELETE", path, "", 200), Json::parse(R"({"success":true})"));
    }
    wx_->releaseUpdates();
    if (relogin) {
      // The new worker finds no login and asks for a QR code instead of polling with the old one.
      EXPECT_TRUE(test::eventually([&] { return wx_->qrCodesIssued() > codesBefore; }));
      EXPECT_EQ(column(id, "state"), "qr_wait");
    }
    imManagerStopForTests();  // every worker, the stopped one included, has ended
    EXPECT_FALSE(fileExists(weChatStatePath(id)));
  }
}

// The user who confirms a login is the account's owner and the one sender it serves: a login
// that names nobody makes no account and keeps none, strangers' texts are neither typed nor
// taken as the reply target, and the owner's sends go to the owner.
TEST_F(WeChatRoadTest, OnlyTheOwnerIsServedAndALoginWithoutOneIsRefused) {
  Json ownerless = confirmed();
  ownerless.erase("ilink_user_id");

  // The login session of a new account.
  std::string sid = call("POST", "/api/im/wechat/login", "", 200)["session_id"];
  wx_->pushStatus(ownerless);
  ASSERT_TRUE(test::eventually([&] { return session(sid)["state"] == "error"; }));
  EXPECT_EQ(session(sid)["detail"], "登录返回缺少 ilink_user_id");
  EXPECT_EQ(call("GET", "/api/im/accounts", "", 200), Json::parse(R"({"accounts":[]})"));

  // The login of an existing account: refused, and the next code is offered.
  startBash("w-3801");
  addRow("w-3801:main.0", "");
  auto row = db()->queryRow(
      "INSERT INTO im_accounts (platform, name, config, bound_pane_id) VALUES ('wechat', 'wx', '{}', "
      "'w-3801:main.0') RETURNING id");
  ASSERT_TRUE(row && *row);
  int64_t id = (*row)->integer(0);
  const std::string path = "/api/im/accounts/" + std::to_string(id);
  int codes = wx_->qrCodesIssued();
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return wx_->qrCodesIssued() > codes; }));
  codes = wx_->qrCodesIssued();
  wx_->pushStatus(ownerless);
  // The login ends without a login kept; the worker offers the next code.
  ASSERT_TRUE(test::eventually([&] { return wx_->qrCodesIssued() > codes; }));
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
  EXPECT_EQ(config(id, "ilink_user_id"), "");
  EXPECT_NE(column(id, "state"), "connected");

  wx_->pushStatus(confirmed());
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));
  EXPECT_EQ(config(id, "ilink_user_id"), "wxid_owner123456");

  // Strangers first, then the owner: only the owner's text is typed, and the owner stays the
  // peer the account answers.
  wx_->pushMessage(FakeWeChat::textMessage("wxid_stranger1", {"echo stranger-$((1+1))"}, "ctx-s1"));
  wx_->pushMessage(FakeWeChat::textMessage("wxid_stranger2", {"echo stranger-$((2+2))"}, "ctx-s2"));
  wx_->pushMessage(FakeWeChat::textMessage("wxid_owner123456", {"echo owner-$((6*7))"}, "ctx-owner"));
  ASSERT_TRUE(waitForScreen("w-3801:main.0", [](const std::string& s) { return s.find("\nowner-42") != std::string::npos; }));
  wx_->pushMessage(FakeWeChat::textMessage("wxid_stranger2", {"echo stranger-$((3+3))"}, "ctx-s3"));
  // A message after the stranger's is typed only once the stranger's has been handled.
  wx_->pushMessage(FakeWeChat::textMessage("wxid_owner123456", {"echo owner-$((7*7))"}, "ctx-owner2"));
  ASSERT_TRUE(waitForScreen("w-3801:main.0", [](const std::string& s) { return s.find("\nowner-49") != std::string::npos; }));
  EXPECT_EQ(capture("w-3801:main.0").find("stranger-"), std::string::npos);
  EXPECT_EQ(config(id, "last_peer_chat_id"), "wxid_owner123456");
  EXPECT_EQ(config(id, "last_peer_context_token"), "ctx-owner2");

  auto sent = call("POST", "/api/im/send", R"({"pane_id":"w-3801","platform":"wechat","text":"for the owner"})", 200);
  EXPECT_EQ(sent["sent"], 1);
  bool found = false;
  for (const auto& c : wx_->calls("ilink/bot/sendmessage")) {
    EXPECT_EQ(c.json["msg"]["to_user_id"], "wxid_owner123456") << c.body;
    if (c.json["msg"]["item_list"][0]["text_item"]["text"] == "for the owner") found = true;
  }
  EXPECT_TRUE(found);
}

// A login the worker starts by itself (the old one expired) shows a code whoever may read the
// account sees: a stranger who scans it does not become the owner. A relogin asked through the
// route forgets the owner, and whoever scans then is the new one.
TEST_F(WeChatRoadTest, AnExpiredLoginComesBackOnlyForItsOwner) {
  auto row = db()->queryRow(
      "INSERT INTO im_accounts (platform, name, config) VALUES ('wechat', 'wx', '{}') RETURNING id");
  ASSERT_TRUE(row && *row);
  int64_t id = (*row)->integer(0);
  const std::string path = "/api/im/accounts/" + std::to_string(id);
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "qr_wait"; }));
  wx_->pushStatus(confirmed());
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));

  int codes = wx_->qrCodesIssued();
  wx_->failUpdatesWith(-14);
  ASSERT_TRUE(test::eventually([&] { return wx_->qrCodesIssued() > codes; }));
  codes = wx_->qrCodesIssued();
  Json stranger = confirmed();
  stranger["ilink_user_id"] = "wxid_stranger1";
  wx_->pushStatus(stranger);
  // Refused: no login is kept and the worker offers the next code.
  ASSERT_TRUE(test::eventually([&] { return wx_->qrCodesIssued() > codes; }));
  EXPECT_FALSE(fileExists(weChatStatePath(id)));
  EXPECT_EQ(config(id, "ilink_user_id"), "wxid_owner123456");
  EXPECT_NE(column(id, "state"), "connected");

  wx_->pushStatus(confirmed());
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));
  EXPECT_TRUE(fileExists(weChatStatePath(id)));

  EXPECT_EQ(call("POST", path + "/relogin", "", 200), Json::parse(R"({"success":true})"));
  EXPECT_EQ(config(id, "ilink_user_id"), "");
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "qr_wait"; }));
  Json other = confirmed();
  other["ilink_user_id"] = "wxid_newowner";
  wx_->pushStatus(other);
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));
  EXPECT_EQ(config(id, "ilink_user_id"), "wxid_newowner");
}

}  // namespace
}  // namespace zanu
