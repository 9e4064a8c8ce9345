#pragma once
// The messaging tests' world: a private HOME with its database, real tmux panes, the manager's
// workers polling a fake Bot API that ZANU_TELEGRAM_API points at.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "core/db.h"
#include "messaging/im.h"
#include "messaging/im_manager.h"
#include "messaging/im_outbound.h"
#include "messaging/tg_pane_bots.h"
#include "panes/send_pane_fixture.h"
#include "panes/zanu_handoff.h"
#include "messaging/wechat_login.h"
#include "support/fake_telegram.h"
#include "support/fake_wechat.h"

namespace zanu::test {

// Real tmux panes running bash, the real database, the manager's workers polling a fake
// Bot API.
class IMRoadTest : public SendPaneTest {
 protected:
  void SetUp() override {
    SendPaneTest::SetUp();
    setEnv("ZANU_TELEGRAM_API", tg_->baseURL());
    setEnv("ZANU_WECHAT_API", wx_->baseURL());
    setEnv("ZANU_WECHAT_CDN", wx_->baseURL());
    weChatLoginTimings lt;
    lt.pause = std::chrono::milliseconds(20);
    lt.keepCancelled = std::chrono::milliseconds(20);
    setWeChatLoginTimings(lt);
    imManagerTimings t;
    t.reconcileEvery = std::chrono::milliseconds(200);
    t.accountReadRetry = std::chrono::milliseconds(100);
    t.backoffStart = std::chrono::milliseconds(50);
    t.backoffCap = std::chrono::milliseconds(400);
    t.pollErrorWait = std::chrono::milliseconds(50);
    setIMManagerTimings(t);
  }
  void TearDown() override {
    weChatCancelAllPendingLogins();
    imManagerStopForTests();
    stopTelegramPollersForTests();
    setIMManagerTimings({});
    setZanuHandoff(nullptr);
    imResetPeersForTests();
    unsetEnv("ZANU_TELEGRAM_API");
    unsetEnv("ZANU_WECHAT_API");
    unsetEnv("ZANU_WECHAT_CDN");
    setWeChatLoginTimings({});
    SendPaneTest::TearDown();
  }

  static int64_t addAccount(const std::string& secret, const std::string& pane,
                            const std::string& config = "{}") {
    auto r = db()->queryRow(
        "INSERT INTO im_accounts (platform, secret, bound_pane_id, config) VALUES "
        "('telegram', ?, ?, ?) RETURNING id",
        {secret, pane, config});
    EXPECT_TRUE(r && *r);
    return (*r)->integer(0);
  }
  static std::string column(int64_t id, const std::string& col) {
    // col is one of this test's constants.
    auto r = db()->queryRow("SELECT " + col + " FROM im_accounts WHERE id=?", {id});
    return r && *r ? (*r)->text(0) : "";
  }
  static std::string config(int64_t id, const std::string& key) {
    return getString(parseJSONObject(column(id, "config")), key);
  }
  bool sawGetUpdates(const std::string& token, const std::string& query) const {
    for (auto& c : tg_->calls("getUpdates")) {
      if (c.token == token && c.query == query) return true;
    }
    return false;
  }
  void startBash(const std::string& session) { startSession(session, "bash --norc --noprofile"); }

  std::unique_ptr<FakeTelegram> tg_ = std::make_unique<FakeTelegram>();
  std::unique_ptr<FakeWeChat> wx_ = std::make_unique<FakeWeChat>();
};

}  // namespace zanu::test
