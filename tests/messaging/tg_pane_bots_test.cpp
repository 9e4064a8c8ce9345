#include <gtest/gtest.h>

#include "base/files.h"
#include "core/state_paths.h"
#include "messaging/im_fixture.h"
#include "messaging/tg.h"
#include "messaging/tg_pane_bots.h"
#include "support/route_server.h"

namespace zanu {
namespace {

// Panes with Telegram bots of their own, running the fake agent programs.
class TGPaneBotsTest : public test::IMRoadTest {
 protected:
  void addBot(const std::string& pane, const std::string& type, const std::string& token,
              const std::string& chat = "") {
    addRow(pane + ":main.0", type);
    ASSERT_TRUE(db()->run("UPDATE agent_config SET tg_token=?, tg_chat_id=?, tg_enable=1 WHERE pane_id=?",
                          {token, chat, pane + ":main.0"})
                    .has_value());
  }
  static std::optional<SqlRow> queueRow(const std::string& pane) {
    auto r = db()->queryRow(
        "SELECT type, step_kind, title, created_by, status, sent_at, target_pane_id, message "
        "FROM agent_queue WHERE pane_id=? ORDER BY id DESC LIMIT 1",
        {pane});
    return r ? *r : std::nullopt;
  }
};

TEST_F(TGPaneBotsTest, PollersBindTheFirstChatAndQueueItsMessages) {
  startSession("w-3703", fakeAgentCommand("claude", "claude"));
  startSession("w-3704", fakeAgentCommand("codex", "codex"));
  addBot("w-3703", "claude", "tok-pane-2");
  addBot("w-3704", "codex", "tok-pane-1", "1001");
  addBot("w-3705", "claude", "tok-shared");
  addBot("w-3706", "claude", "tok-shared");
  syncTelegramPollers();
  EXPECT_TRUE(logText().find("[tg] started poller token=" + tgWebhookKey("tok-pane-1")) != std::string::npos);
  EXPECT_TRUE(logText().find("[tg] started poller token=" + tgWebhookKey("tok-pane-2")) != std::string::npos);
  EXPECT_TRUE(logText().find("[tg] skip poller for token " + tgWebhookKey("tok-shared") +
                             ": multiple workers share the same tg token") != std::string::npos);

  tg_->pushText(1, 1001, "hello claude", "tok-pane-2");
  ASSERT_TRUE(test::eventually([] {
    auto r = queueRow("w-3703:main.0");
    return r && r->text(4) == "sent";
  }));
  auto row = queueRow("w-3703:main.0");
  EXPECT_EQ(row->text(0), "telegram");
  EXPECT_EQ(row->text(1), "telegram");
  EXPECT_EQ(row->text(2), "Telegram inbound");
  EXPECT_EQ(row->text(3), "telegram");
  EXPECT_EQ(row->text(6), "w-3703");
  EXPECT_EQ(row->text(7), "hello claude");
  EXPECT_NE(waitRecorded("claude", "hello claude").find("hello claude"), std::string::npos);
  auto bound = db()->queryRow("SELECT tg_chat_id FROM agent_config WHERE pane_id='w-3703:main.0'");
  EXPECT_EQ((*bound)->text(0), "1001");
  auto acks = tg_->callsWith("sendMessage", "chat_id", "1001");
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks[0].fields["text"], "Thinking...");
  EXPECT_FALSE(acks[0].fields.contains("parse_mode"));
  EXPECT_FALSE(tg_->callsWith("sendChatAction", "chat_id", "1001").empty());

  // Another chat is ignored for good.
  tg_->pushText(2, 2002, "intruder", "tok-pane-2");
  ASSERT_TRUE(test::eventually([&] {
    return logText().find("[tg] ignored chat_id=2002 pane=w-3703 bound_chat_id=1001 token=" +
                          tgWebhookKey("tok-pane-2")) != std::string::npos;
  }));
  EXPECT_TRUE(tg_->callsWith("sendMessage", "chat_id", "2002").empty());
  auto offset = db()->queryRow("SELECT value FROM global_vars WHERE key_name=?",
                               {"tg_offset:" + tgWebhookKey("tok-pane-2")});
  ASSERT_TRUE(offset && *offset);
  EXPECT_EQ((*offset)->text(0), "3");

  // A Codex pane gets the text typed at once and a row already sent.
  tg_->pushText(7, 1001, "hi codex", "tok-pane-1");
  EXPECT_NE(waitRecorded("codex", "hi codex").find("hi codex"), std::string::npos);
  ASSERT_TRUE(test::eventually([] { return queueRow("w-3704:main.0").has_value(); }));
  row = queueRow("w-3704:main.0");
  EXPECT_EQ(row->text(4), "sent");
  EXPECT_FALSE(row->isNull(5));

  for (const char* token : {"tok-pane-1", "tok-pane-2", "tok-shared"}) {
    EXPECT_EQ(logText().find(token), std::string::npos) << token;
  }
}

TEST_F(TGPaneBotsTest, SendAndPhotoRoutes) {
  test::RouteServer server(registerMessagingRoutes);
  addBot("w-3703", "claude", "tok-pane-2", "1001");
  addRow("w-3707:main.0", "claude");
  ASSERT_TRUE(db()->run("UPDATE agent_config SET tg_chat_id='55' WHERE pane_id='w-3707:main.0'").has_value());

  auto sent = server.call("POST", "/api/tg/send", R"({"pane_id":"w-3703","text":"hi"})");
  EXPECT_EQ(sent.status, 200);
  auto reply = parseJSONObject(sent.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["result"].contains("message_id"));
  auto calls = tg_->callsWith("sendMessage", "chat_id", "1001");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "tok-pane-2");
  EXPECT_EQ(calls[0].fields["parse_mode"], "Markdown");

  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* detail;
  } cases[] = {
      {"/api/tg/send", R"({"text":""})", 400, "text required"},
      {"/api/tg/send", "not json", 400, "text required"},
      {"/api/tg/send", R"({"pane_id":"w-3707","text":"x"})", 400, "tg token/chat_id not configured"},
      {"/api/tg/send", R"({"pane_id":"w-9999","text":"x"})", 400, "tg token/chat_id not configured"},
      {"/api/tg/photo", R"({"pane_id":"w-3703","caption":"c"})", 400, "photo required"},
  };
  for (const auto& c : cases) {
    auto r = server.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parseJSONObject(r.body)["detail"], c.detail) << c.body;
  }

  // Without a pane, and with a pane that has no bot of its own, the global bot serves.
  Json global = parseJSONObject(readFile(statePaths().globalJSONPath).value_or("{}"));
  global["TG_BOT_TOKEN"] = "tok-global";
  global["TG_CHAT_ID"] = "9";
  ASSERT_TRUE(writeFileAtomic(statePaths().globalJSONPath, toJSON(global)).has_value());
  auto photo = server.call("POST", "/api/tg/photo", R"({"photo":"https://example.invalid/p.png"})");
  EXPECT_EQ(photo.status, 200);
  auto photos = tg_->calls("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].token, "tok-global");
  EXPECT_EQ(photos[0].fields["chat_id"], "9");
  EXPECT_TRUE(photos[0].fields.contains("caption"));
  // A pane with its own chat but no token does not fall back.
  auto noToken = server.call("POST", "/api/tg/send", R"({"pane_id":"w-3707","text":"x"})");
  EXPECT_EQ(noToken.status, 400);

  tg_->refuseToken("tok-pane-2");
  auto refused = server.call("POST", "/api/tg/send", R"({"pane_id":"w-3703","text":"hi"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(parseJSONObject(refused.body)["detail"], "telegram sendMessage not ok: Unauthorized");
}

}  // namespace
}  // namespace zanu
