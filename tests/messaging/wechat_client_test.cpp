#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "messaging/im_attachment.h"
#include "messaging/im_outbound.h"
#include "messaging/wechat_client.h"
#include "messaging/wechat_transport.h"
#include "messaging/ecb_fixture.h"
#include "support/fake_wechat.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using test::FakeWeChat;

class WeChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("ZANU_WECHAT_API", fake_.baseURL());
    setEnv("ZANU_WECHAT_CDN", fake_.baseURL());
  }
  void TearDown() override {
    unsetEnv("ZANU_WECHAT_API");
    unsetEnv("ZANU_WECHAT_CDN");
    imResetPeersForTests();
  }
  weChatTransport transport(const std::string& cursor = "") {
    return weChatTransport(5, weChatState{"secret-tok", fake_.baseURL(), "wxid_owner", "bot1", cursor});
  }

  test::TempHome home_;
  FakeWeChat fake_{std::chrono::milliseconds(50)};
  test::LogCapture logs_;
};

TEST_F(WeChatClientTest, PostCarriesTheHeadersAndEnvelope) {
  Json body{{"x", 1}, {"base_info", "caller's"}};
  ASSERT_TRUE(weChatPost(fake_.baseURL() + "/", "/ilink/bot/getconfig", " secret-tok ", &body, std::chrono::seconds(5)));
  ASSERT_TRUE(weChatPost("", "ilink/bot/sendtyping", "  ", nullptr, std::chrono::seconds(5)));
  ASSERT_TRUE(weChatGet("", "ilink/bot/get_bot_qrcode?bot_type=3", std::chrono::seconds(5)));
  auto withToken = fake_.calls("ilink/bot/getconfig").at(0);
  EXPECT_EQ(withToken.json, Json::parse(R"({"x":1,"base_info":{"channel_version":"0.2.9"}})"));
  EXPECT_EQ(withToken.headers["Authorization"], "Bearer secret-tok");
  EXPECT_EQ(withToken.headers["Authorizationtype"], "ilink_bot_token");
  EXPECT_EQ(withToken.headers["Ilink-App-Id"], "bot");
  EXPECT_EQ(withToken.headers["Ilink-App-Clientversion"], "521");
  EXPECT_EQ(withToken.headers["Content-Type"], "application/json");
  auto uin = base64Decode(withToken.headers["X-Wechat-Uin"]);
  ASSERT_TRUE(uin);
  EXPECT_TRUE(parseInt64(*uin).has_value());
  auto blank = fake_.calls("ilink/bot/sendtyping").at(0);
  EXPECT_EQ(blank.headers.count("Authorization"), 0u);
  EXPECT_EQ(blank.headers["Authorizationtype"], "ilink_bot_token");
  EXPECT_EQ(blank.json, Json::parse(R"({"base_info":{"channel_version":"0.2.9"}})"));
  auto get = fake_.calls("ilink/bot/get_bot_qrcode").at(0);
  EXPECT_EQ(get.headers.count("Authorization") + get.headers.count("Authorizationtype") +
                get.headers.count("X-Wechat-Uin"), 0u);
  EXPECT_EQ(get.headers["Ilink-App-Id"], "bot");
  // An OK getconfig logs; the token never reaches a log line.
  EXPECT_TRUE(logs_.contains("[wechat] POST ilink/bot/getconfig OK len=")) << logs_.text();
  EXPECT_FALSE(logs_.contains("secret-tok"));
}

TEST_F(WeChatClientTest, StatusErrorsNameThePathOnly) {
  auto post = weChatPost(fake_.baseURL(), "ilink/bot/nowhere", "secret-tok", nullptr, std::chrono::seconds(5));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message, "POST ilink/bot/nowhere -> 404: unknown path");
  EXPECT_TRUE(logs_.contains("[wechat] POST ilink/bot/nowhere FAIL status=404 body=unknown path dur="));
  auto get = weChatGet(fake_.baseURL(), "ilink/bot/nowhere?q=1", std::chrono::seconds(5));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, "GET ilink/bot/nowhere?q=1 -> 404: unknown path");
  EXPECT_FALSE(logs_.contains("secret-tok"));
}

TEST_F(WeChatClientTest, PollTurnsMessagesIntoTexts) {
  auto tr = transport();
  fake_.pushMessage(FakeWeChat::textMessage("wxid_owner", {"a", "b"}, "ctx-9"));
  fake_.pushMessage(FakeWeChat::textMessage("wxid_owner", {"echo"}, "ctx-9", 2));  // the bot's own
  fake_.pushMessage(Json{{"message_type", 1}, {"from_user_id", "wxid_owner"}});       // nothing at all
  auto got = tr.Poll("ignored");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].Text, "ab");
  EXPECT_EQ(got->messages[0].Peer, (botPeer{"wxid_owner", "ctx-9"}));
  EXPECT_EQ(got->messages[0].FromID, "wxid_owner");
  EXPECT_EQ(got->cursor, "c3");
  EXPECT_EQ(weChatLoadState(5)->get_updates_buf, "c3");  // saved before the messages are handed on
  EXPECT_EQ(fake_.calls("ilink/bot/getupdates").at(0).json["get_updates_buf"], "");
  EXPECT_FALSE(logs_.contains("[wechat] POST ilink/bot/getupdates"));

  // The next poll asks after the saved cursor; nothing new keeps it.
  auto again = tr.Poll("");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->messages.empty());
  EXPECT_EQ(fake_.calls("ilink/bot/getupdates").at(1).json["get_updates_buf"], "c3");

  fake_.failUpdatesWith(-14);
  auto expired = tr.Poll("");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(IMErrorKind::SessionExpired));
  EXPECT_FALSE(fileExists(weChatStatePath(5)));
  fake_.failUpdatesWith(7);
  auto refused = tr.Poll("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "getupdates errcode=7 errmsg=session timeout");
}

TEST_F(WeChatClientTest, VoiceNotesAndMedia) {
  auto tr = transport();
  std::string voice(1500, 'v');
  fake_.addCDNMedia("VOICE1", voice);
  fake_.addMediaByID("1.234567e+06", std::string(1025, 'i'));
  fake_.addMediaByID("small", std::string(1024, 's'));
  auto voiceMsg = [](Json voiceItem, Json extra) {
    Json m{{"message_type", 1}, {"from_user_id", "wxid_owner"}, {"context_token", "c"},
           {"item_list", Json::array({Json{{"type", 3}, {"voice_item", voiceItem}}})}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  fake_.pushMessage(voiceMsg(Json{{"text", "转写"}}, Json::object()));
  fake_.pushMessage(voiceMsg(Json{{"media", {{"encrypt_query_param", "VOICE1"}}}}, Json::object()));
  fake_.pushMessage(voiceMsg(Json{{"media", {{"encrypt_query_param", "MISSING"}}}}, Json{{"message_id", 1234567}}));
  fake_.pushMessage(voiceMsg(Json{{"media", {{"encrypt_query_param", "MISSING"}}}}, Json{{"message_id", "small"}}));
  fake_.pushMessage(Json{{"message_type", 1}, {"from_user_id", "wxid_owner"},
                         {"item_list", Json::array({Json{{"type", 4},
                                                         {"file_item", {{"file_name", "r.txt"},
                                                                        {"media", {{"encrypt_query_param", "F"}}}}}}})}});
  fake_.pushMessage(Json{{"message_type", 1}, {"from_user_id", "wxid_owner"},
                         {"item_list", Json::array({Json{{"type", 9}, {"odd_item", 1}}})}});
  auto got = tr.Poll("");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->messages.size(), 5u);
  EXPECT_EQ(got->messages[0].Text, "转写");
  EXPECT_EQ(got->messages[1].VoiceData, voice);
  EXPECT_EQ(got->messages[1].VoiceFormat, "silk");
  EXPECT_EQ(got->messages[1].Text, "");
  EXPECT_EQ(got->messages[2].VoiceData, std::string(1025, 'i'));  // by id, as its float text
  EXPECT_EQ(got->messages[3].Text, "[语音消息]");                    // 1024 bytes are not voice
  ASSERT_EQ(got->messages[4].Attachments.size(), 1u);
  EXPECT_EQ(got->messages[4].Attachments[0].URL, fake_.baseURL() + "/c2c/download?encrypted_query_param=F");
  EXPECT_TRUE(logs_.contains("[im] wechat non-text msg from=wxid_owner items=1"));
  EXPECT_TRUE(logs_.contains("[im] wechat item[0] type=9 voice_item=false extra={\"odd_item\":1}"));
  // Only the transcript-less voice notes were fetched from the CDN.
  EXPECT_EQ(fake_.calls("c2c/download").size(), 3u);
}

TEST_F(WeChatClientTest, SendAndTyping) {
  auto tr = transport();
  EXPECT_EQ(tr.Send(botPeer{" ", "x"}, "hi").error().message, "no wechat user id");
  // A context token counts only while the user's last message is recent.
  imRecordInbound(5);
  ASSERT_TRUE(tr.Send(botPeer{"wxid_owner", "ctx-live"}, "hello"));
  imResetPeersForTests();
  ASSERT_TRUE(tr.Send(botPeer{"wxid_owner", "ctx-stale"}, "again"));
  auto sends = fake_.calls("ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 2u);
  const Json& msg = sends[0].json["msg"];
  EXPECT_EQ(msg["message_type"], 2);
  EXPECT_EQ(msg["message_state"], 2);
  EXPECT_EQ(msg["from_user_id"], "");
  EXPECT_EQ(msg["to_user_id"], "wxid_owner");
  EXPECT_EQ(msg["context_token"], "ctx-live");
  EXPECT_TRUE(msg["client_id"].get<std::string>().starts_with("zanu-wechat-"));
  EXPECT_EQ(msg["item_list"], Json::parse(R"([{"type":1,"text_item":{"text":"hello"}}])"));
  EXPECT_EQ(sends[1].json["msg"]["context_token"], "");
  EXPECT_NE(sends[1].json["msg"]["client_id"], msg["client_id"]);

  fake_.setSendReply(FakeWeChat::SendReply::NoSession);
  auto refused = tr.Send(botPeer{"wxid_owner", ""}, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(IMErrorKind::WeChatNoActiveSession));
  fake_.setSendReply(FakeWeChat::SendReply::NotJSON);
  EXPECT_TRUE(tr.Send(botPeer{"wxid_owner", ""}, "x"));

  ASSERT_TRUE(tr.Typing(botPeer{"wxid_owner", "ctx-1"}));
  EXPECT_EQ(fake_.calls("ilink/bot/getconfig").at(0).json["context_token"], "ctx-1");
  auto typing = fake_.calls("ilink/bot/sendtyping");
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].json, Json::parse(R"({"ilink_user_id":"wxid_owner","typing_ticket":"t1","typing_status":1,
                                           "base_info":{"channel_version":"0.2.9"}})"));
  fake_.setTypingTicket("  ");
  ASSERT_TRUE(tr.Typing(botPeer{"wxid_owner", "ctx-1"}));
  EXPECT_EQ(fake_.calls("ilink/bot/sendtyping").size(), 1u);
  ASSERT_TRUE(tr.Typing(botPeer{"", ""}));
  EXPECT_EQ(fake_.calls("ilink/bot/getconfig").size(), 2u);
  EXPECT_FALSE(tr.CanEdit());
  EXPECT_TRUE(tr.Edit(botPeer{"wxid_owner", ""}, "1", "x").error().is(IMErrorKind::NoEdit));
}

// A picture address from the message that leads to this machine is never fetched: the CDN
// copy of the same picture is saved (and decrypted) instead.
TEST_F(WeChatClientTest, PicturesFromLocalAddressesComeFromTheCDN) {
  home_.initDatabase();
  std::string ws = home_.root() + "/ws";
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, workspace, termd_port) VALUES ('w-4501:main.0', ?, 1)", {ws})
                  .has_value());
  const std::string key = "0123456789abcdef";
  fake_.addCDNMedia("IMG", test::ecbEncryptBlocks("picture!" + std::string(8, '\x08'), key));
  fake_.addCDNMedia("DOC", "plain doc");
  std::string local = "https://127.0.0.1:" + std::to_string(std::stoi(fake_.baseURL().substr(17))) + "/p/cat.png";
  fake_.pushMessage(Json{{"message_type", 1}, {"from_user_id", "wxid_owner"},
                         {"item_list", Json::array({Json{{"type", 2}, {"image_item", {{"url", local},
                                                        {"media", {{"encrypt_query_param", "IMG"},
                                                                   {"aes_key", base64Encode(key)}}}}}},
                                                    Json{{"type", 4}, {"file_item", {{"file_name", "d.txt"},
                                                        {"media", {{"encrypt_query_param", "DOC"}}}}}}})}});
  auto tr = transport();
  auto got = tr.Poll("");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->messages.size(), 1u);
  ASSERT_EQ(got->messages[0].Attachments.size(), 2u);
  auto saved = imSaveAttachmentsToInbox("w-4501", got->messages[0].Attachments);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[0].ends_with("-0-cat.png")) << saved[0];
  EXPECT_EQ(readFile(saved[0]).value_or(""), "picture!");
  EXPECT_EQ(readFile(saved[1]).value_or(""), "plain doc");
  EXPECT_TRUE(fake_.calls("p/cat.png").empty());
  EXPECT_EQ(fake_.calls("c2c/download").size(), 2u);
}

}  // namespace
}  // namespace zanu
