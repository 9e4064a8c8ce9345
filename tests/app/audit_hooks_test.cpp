#include <gtest/gtest.h>

#include <mutex>

#include "app/audit_hooks.h"
#include "messaging/im.h"
#include "support/log_capture.h"

namespace zanu {
namespace audit_hooks_test {

// Records what it is asked to send; fails for one chat id.
class FakeTransport : public botTransport {
 public:
  explicit FakeTransport(std::vector<std::pair<std::string, std::string>>* sent) : sent_(sent) {}
  bool CanEdit() const override { return false; }
  IMStatus Edit(const botPeer&, std::string_view, std::string_view) override { return {}; }
  std::string Kind() const override { return "wechat"; }
  IMResult<botPollResult> Poll(std::string_view, const std::function<bool()>&) override { return botPollResult{}; }
  IMResult<std::string> Send(const botPeer& peer, std::string_view text) override {
    if (peer.ChatID == "broken") return std::unexpected(IMError("send refused"));
    sent_->push_back({peer.ChatID, std::string(text)});
    return std::string("m1");
  }
  IMStatus Typing(const botPeer&) override { return {}; }

 private:
  std::vector<std::pair<std::string, std::string>>* sent_;
};

imAccount account(int64_t id, const std::string& platform, bool enabled, const std::string& state,
                  const std::string& chat = "") {
  imAccount a;
  a.ID = id;
  a.Platform = platform;
  a.Enabled = enabled;
  a.State = state;
  a.Config = std::make_shared<Json>(Json::object());
  if (!chat.empty()) (*a.Config)["chat_id"] = chat;
  return a;
}

class AuditHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imResetPeersForTests();
    setWeChatTransportBuilder([this](const imAccount&, const std::function<bool()>&)
                                  -> IMResult<std::shared_ptr<botTransport>> {
      return std::make_shared<FakeTransport>(&sent);
    });
  }
  void TearDown() override {
    setWeChatTransportBuilder({});
    imResetPeersForTests();
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST_F(AuditHooksTest, ConnectedAccountsOnly) {
  auto picked = connectedWeChatOf({account(1, "wechat", true, "connected"), account(2, "wechat", false, "connected"),
                                   account(3, "wechat", true, "Connected"), account(4, "telegram", true, "connected"),
                                   account(5, "wechat", true, "connected ")});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].ID, 1);
}

TEST_F(AuditHooksTest, DeliveryAcrossAccounts) {
  test::LogCapture logs;
  // The first has no peer, the second delivers: delivered, with the first account's error.
  auto [ok, err] = auditWeChatNotifyAccounts({account(7, "wechat", true, "connected"),
                                              account(8, "wechat", true, "connected", "peer-8")},
                                             "alert text");
  EXPECT_TRUE(ok);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "wechat account 7 has no known peer yet \u2014 message the bot once so audit alerts can reach you");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"peer-8", "alert text"}));
  EXPECT_TRUE(logs.contains("[audit] wechat notify delivered to 1 account(s)"));

  // Only the first error survives; nothing delivered.
  sent.clear();
  auto [ok2, err2] = auditWeChatNotifyAccounts({account(9, "wechat", true, "connected", "broken"),
                                                account(10, "wechat", true, "connected")},
                                               "x");
  EXPECT_FALSE(ok2);
  ASSERT_FALSE(err2);
  EXPECT_NE(err2.error().message.find("send refused"), std::string::npos) << err2.error().message;

  // A remembered inbound peer wins over the configured chat.
  imRememberPeer(11, "remembered", "ctx");
  auto [ok3, err3] = auditWeChatNotifyAccounts({account(11, "wechat", true, "connected", "configured")}, "y");
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(err3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "remembered");
}

}  // namespace audit_hooks_test
}  // namespace zanu
