// Who may put an outside party in front of a pane: every route that creates a messaging
// account, binds one, changes who its owner is, switches its chat back on, shows a login's QR
// code or sends to its owner as the agent, and the pane's own bot settings, called through the
// real token check with each token kind. Real database and tmux, fake Bot API and WeChat
// service.
#include <functional>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "lifecycle/routes.h"
#include "messaging/im_fixture.h"
#include "messaging/im_routes.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"
#include "support/token_route_server.h"

namespace zanu {
namespace {

class IMGateTest : public test::IMRoadTest {
 public:  // the table's makers use the helpers
  using IMRoadTest::tg_;
  using IMRoadTest::wx_;
  void SetUp() override {
    IMRoadTest::SetUp();
    unsetEnv("ZANU_API_TOKEN");
    registerMessagingRoutes(router_);
    registerLifecycleRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
  }
  void TearDown() override {
    server_.reset();
    IMRoadTest::TearDown();
  }
  static std::string tokenWith(const std::string& perms) { return test::tokenWithPerms(perms); }
  test::TestResponse call(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body) {
    return test::callAs(*server_, token, method, path, body);
  }
  static std::string scalar(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto row = db()->queryRow(sql, params);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  static int64_t account(const std::string& platform, const std::string& secret, const std::string& pane,
                         const std::string& config, const std::string& state = "pending") {
    auto r = db()->queryRow(
        "INSERT INTO im_accounts (platform, secret, bound_pane_id, config, state, enabled) VALUES "
        "(?, ?, ?, ?, ?, 0) RETURNING id",
        {platform, secret, pane, config, state});
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->integer(0) : 0;
  }

  Router router_;
  std::unique_ptr<test::TestServer> server_;
};

struct Attempt {
  std::string method, path, body;
  std::function<bool()> acted;
  std::function<bool(const std::string& reply)> shows = nullptr;  // what the reply must not show
};

TEST_F(IMGateTest, BotsInFrontOfPanesNeedTheRightToType) {
  addRow("w-3802:main.0", "codex");
  struct Row {
    std::string name;
    std::function<Attempt(IMGateTest&)> make;
    bool listed = false;  // a reader without the right still gets the listing, without the thing
  };
  const std::string qr = "https://liteapp.example/qr?code=SCAN-ME";
  auto waitingLogin = [qr] {
    return account("wechat", "", "w-3802:main.0", toJSON(Json{{"qrcode_url", qr}}), "qr_wait");
  };
  auto showsQR = [qr](const std::string& reply) { return reply.find("SCAN-ME") != std::string::npos; };
  static int sends = 0;
  const std::vector<Row> rows = {
      {"create a Telegram account",
       [](IMGateTest&) {
         return Attempt{"POST", "/api/im/accounts", R"({"platform":"telegram","secret":"77:attacker-bot"})",
                        [] { return scalar("SELECT COUNT(*) FROM im_accounts") != "0"; }};
       }},
      {"start a WeChat login (it creates the account)",
       [](IMGateTest& t) {
         int before = t.wx_->qrCodesIssued();
         return Attempt{"POST", "/api/im/wechat/login", "", [&t, before] { return t.wx_->qrCodesIssued() != before; }};
       }},
      {"bind an account to a pane",
       [](IMGateTest&) {
         int64_t id = account("telegram", "77:attacker-bot", "", R"({"chat_id":"666"})");
         return Attempt{"POST", "/api/im/accounts/" + std::to_string(id) + "/bind", R"({"pane_id":"w-3802"})",
                        [id] { return scalar("SELECT bound_pane_id FROM im_accounts WHERE id=?", {id}) != ""; }};
       }},
      {"re-token a bound account (forgets its chat)",
       [](IMGateTest&) {
         int64_t id = account("telegram", "11:owner-bot", "w-3802:main.0", R"({"chat_id":"42"})");
         return Attempt{"PATCH", "/api/im/accounts/" + std::to_string(id), R"({"secret":"77:attacker-bot"})",
                        [id] {
                          return scalar("SELECT secret FROM im_accounts WHERE id=?", {id}) != "11:owner-bot" ||
                                 scalar("SELECT config FROM im_accounts WHERE id=?", {id}) != R"({"chat_id":"42"})";
                        }};
       }},
      {"relogin a bound WeChat account (a new owner)",
       [](IMGateTest&) {
         int64_t id = account("wechat", "stored-in-db-dir", "w-3802:main.0", R"({"ilink_user_id":"wxid_owner"})",
                              "connected");
         return Attempt{"POST", "/api/im/accounts/" + std::to_string(id) + "/relogin", "", [id] {
                          return scalar("SELECT state FROM im_accounts WHERE id=?", {id}) != "connected" ||
                                 scalar("SELECT config FROM im_accounts WHERE id=?", {id}) !=
                                     R"({"ilink_user_id":"wxid_owner"})";
                        }};
       }},
      {"the pane's own bot token",
       [](IMGateTest&) {
         return Attempt{"PATCH", "/api/panes/w-3802", R"({"tg_token":"77:attacker-bot"})",
                        [] { return scalar("SELECT COALESCE(tg_token,'') FROM agent_config") != ""; }};
       }},
      {"the pane's own bot chat",
       [](IMGateTest&) {
         return Attempt{"PATCH", "/api/panes/w-3802", R"({"tg_chat_id":"666"})",
                        [] { return scalar("SELECT COALESCE(tg_chat_id,'') FROM agent_config") != ""; }};
       }},
      {"switching the pane's own bot on",
       [](IMGateTest&) {
         return Attempt{"PATCH", "/api/panes/w-3802", R"({"tg_enable":true})",
                        [] { return scalar("SELECT COALESCE(tg_enable,0) FROM agent_config") != "0"; }};
       }},
      // The store keeps "1" as 1, which the bot pollers ask for; "true" is on to other readers.
      {"switching the pane's own bot on with the text \"1\"",
       [](IMGateTest&) {
         return Attempt{"PATCH", "/api/panes/w-3802", R"({"tg_enable":"1"})",
                        [] { return scalar("SELECT COALESCE(tg_enable,0) FROM agent_config") != "0"; }};
       }},
      {"switching the pane's own bot on with the text \"true\"",
       [](IMGateTest&) {
         return Attempt{"PATCH", "/api/panes/w-3802", R"({"tg_enable":"true"})",
                        [] { return scalar("SELECT COALESCE(tg_enable,0) FROM agent_config") != "0"; }};
       }},
      {"switch a disabled bound account back on",
       [](IMGateTest&) {
         int64_t id = account("telegram", "11:owner-bot", "w-3802:main.0", R"({"chat_id":"42"})");
         return Attempt{"PATCH", "/api/im/accounts/" + std::to_string(id),
                        R"({"enabled":true,"inbound_to_agent":true})",
                        [id] { return scalar("SELECT enabled FROM im_accounts WHERE id=?", {id}) != "0"; }};
       }},
      {"switch a bound account's inbound on",
       [](IMGateTest&) {
         int64_t id = account("telegram", "11:owner-bot", "w-3802:main.0", R"({"chat_id":"42"})");
         EXPECT_TRUE(db()->run("UPDATE im_accounts SET inbound_to_agent=0 WHERE id=?", {id}));
         return Attempt{"PATCH", "/api/im/accounts/" + std::to_string(id), R"({"inbound_to_agent":true})",
                        [id] { return scalar("SELECT inbound_to_agent FROM im_accounts WHERE id=?", {id}) != "0"; }};
       }},
      {"a WeChat login's QR code",
       [](IMGateTest&) {
         auto session = weChatStartLoginSession();
         EXPECT_TRUE(session.has_value());
         const std::string id = session ? (*session)->ID : "none";
         return Attempt{"GET", "/api/im/wechat/login/" + id, "", [] { return false; },
                        [](const std::string& reply) { return !getString(parseJSONObject(reply), "qrcode_url").empty(); }};
       }},
      {"an account's QR code",
       [waitingLogin, showsQR](IMGateTest&) {
         return Attempt{"GET", "/api/im/accounts/" + std::to_string(waitingLogin()) + "/qr", "", [] { return false; },
                        showsQR};
       }},
      {"the accounts' list", [waitingLogin, showsQR](IMGateTest&) {
         (void)waitingLogin();
         return Attempt{"GET", "/api/im/accounts", "", [] { return false; }, showsQR};
       }, true},
      {"one account's view", [waitingLogin, showsQR](IMGateTest&) {
         return Attempt{"GET", "/api/im/accounts/" + std::to_string(waitingLogin()), "", [] { return false; }, showsQR};
       }, true},
      {"send to the owner's chat as the agent",
       [](IMGateTest& t) {
         auto made = db()->queryRow(
             "INSERT INTO im_accounts (platform, secret, bound_pane_id, config, state, enabled) VALUES "
             "('telegram', '11:owner-bot', 'w-3802:main.0', '{\"chat_id\":\"42\"}', 'pending', 1) RETURNING id");
         EXPECT_TRUE(made && *made);
         const int64_t id = made && *made ? (*made)->integer(0) : 0;
         imReconcileAccount(id);
         EXPECT_TRUE(test::eventually([id] { return imTransportFor(id) != nullptr; }));
         const std::string text = "as the agent " + std::to_string(++sends);
         return Attempt{"POST", "/api/im/send", toJSON(Json{{"pane_id", "w-3802"}, {"text", text}}),
                        [&t, text] { return !t.tg_->callsWith("sendMessage", "text", text).empty(); }};
       }},
  };
  auto reset = [] {
    weChatCancelAllPendingLogins();
    ASSERT_TRUE(db()->run("DELETE FROM im_accounts").has_value());
    ASSERT_TRUE(db()->run("UPDATE agent_config SET tg_token=NULL, tg_chat_id=NULL, tg_enable=0").has_value());
  };

  std::vector<std::string> lesser;
  for (const std::string& p : allPermissionNames()) {
    if (p != kPermAPIFull && p != kPermPrompt) lesser.push_back(p);
  }
  lesser.push_back("termd_read,termd_write,pane_manage,app_manage,agent_manage,desktop_manage,vnc_read,"
                   "vnc_manage,voice_to_text");

  for (const Row& row : rows) {
    for (const std::string& perms : lesser) {
      SCOPED_TRACE(row.name + " / " + perms);
      reset();
      Attempt a = row.make(*this);
      auto r = call(a.method, a.path, tokenWith(perms), a.body);
      if (row.listed && r.status == 200) {
        EXPECT_NE(perms.find("app_manage"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << r.body;
      }
      EXPECT_FALSE(a.acted()) << r.body;
      if (a.shows) EXPECT_FALSE(a.shows(r.body)) << r.body;
    }
    for (const std::string& token : {getFirstToken(), tokenWith("app_manage,pane_manage,prompt")}) {
      SCOPED_TRACE(row.name + " / a holder of the right to type");
      reset();
      Attempt a = row.make(*this);
      auto r = call(a.method, a.path, token, a.body);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(a.acted() || (a.shows && a.shows(r.body))) << r.body;
    }
  }
}

}  // namespace
}  // namespace zanu
