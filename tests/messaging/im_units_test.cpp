#include <gtest/gtest.h>

#include "base/strings.h"
#include "messaging/im.h"
#include "messaging/im_outbound.h"
#include "messaging/im_telegram.h"
#include "messaging/tg.h"
#include "support/log_capture.h"

namespace zanu {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(IMClampTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {repeat("中", 3501), repeat("中", 3500) + "\n..."},
      {repeat("中", 3500), repeat("中", 3500)},
      {"a\r\nb", "a\nb"},
      {"   ", "..."},
      {"", "..."},
      {"  hi \r\n", "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imClampMessage(c.in), c.want) << quoteQ(c.in.substr(0, 20));
    // A second clamp changes nothing.
    EXPECT_EQ(imClampMessage(imClampMessage(c.in)), c.want);
  }
}

TEST(IMClampTest, LogPreviewFlattensAndCutsByBytes) {
  EXPECT_EQ(imLogPreview("  a\tb\r\n\n c  "), "a b c");
  std::string longText = repeat("x", 130);
  EXPECT_EQ(imLogPreview(longText), repeat("x", 120) + "...");
}

TEST(TGWebhookKeyTest, FingerprintIgnoresBlanks) {
  EXPECT_EQ(tgWebhookKey(" 123456:ABC-DEF "), "51953db78e2530a4161a5ca5");
  EXPECT_EQ(tgWebhookKey("123456:ABC-DEF"), "51953db78e2530a4161a5ca5");
}

TEST(TGCursorTest, Offsets) {
  struct Case {
    std::string cursor;
    int64_t offset;
  } cases[] = {{" 41 ", 41}, {"x", 0}, {"-5", 0}, {"", 0}, {"7", 7}};
  for (const auto& c : cases) EXPECT_EQ(tgCursorOffset(c.cursor), c.offset) << quoteQ(c.cursor);
}

TEST(IMPlatformTest, Normalise) {
  EXPECT_EQ(normalizeIMPlatform(" WeiXin "), "wechat");
  EXPECT_EQ(normalizeIMPlatform("TG"), "telegram");
  EXPECT_EQ(normalizeIMPlatform("ilink"), "wechat");
  EXPECT_EQ(normalizeIMPlatform("Slack"), "slack");
  imAccount acc;
  acc.Platform = "slack";
  auto t = imBuildTransport(acc);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "unsupported IM platform \"slack\"");
  acc.Platform = "telegram";
  acc.Secret = "  ";
  ASSERT_FALSE(imBuildTransport(acc).has_value());
  EXPECT_EQ(imBuildTransport(acc).error().message, "telegram bot token not set");
}

TEST(IMErrorTest, KindSurvivesWrapping) {
  IMError wrapped = errIMSessionExpired().wrap("poll").wrap("worker");
  EXPECT_TRUE(wrapped.is(IMErrorKind::SessionExpired));
  EXPECT_FALSE(wrapped.is(IMErrorKind::NoEdit));
  EXPECT_EQ(wrapped.message, "worker: poll: im session expired");
  // A plain error with the same text is not the sentinel.
  EXPECT_FALSE(IMError("im session expired").is(IMErrorKind::SessionExpired));
}

TEST(IMAccountTest, SetConfigRemovesEmptyValues) {
  imAccount acc;
  acc.setConfig("chat_id", "111");
  EXPECT_EQ(acc.configString("chat_id"), "111");
  acc.setConfig("chat_id", "");
  EXPECT_FALSE(acc.Config->contains("chat_id"));
  acc.setConfig("cursor", nullptr);
  EXPECT_EQ(toJSON(*acc.Config), "{}");
}

TEST(IMReplyPushTest, RegistryOperations) {
  test::LogCapture logs;
  const std::string pane = "w-7701";
  EXPECT_FALSE(imPeekReplyPushAccountsForPane(pane));
  imRegisterReplyPushForInbound(pane, 3);
  imRegisterReplyPushForInbound(pane + ":main.0", 3);
  imRegisterReplyPushForInbound(pane, 5);
  imRegisterReplyPushForInbound(pane, 0);  // ignored
  imRegisterReplyPushForInbound("", 9);    // ignored
  EXPECT_EQ(*imPeekReplyPushAccountsForPane(pane), (std::set<int64_t>{3, 5}));
  EXPECT_TRUE(logs.contains("[im] reply push registered pane=w-7701 account=3"));

  auto drained = imDrainReplyPushAccountsForPane(pane);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(imPeekReplyPushAccountsForPane(pane));
  for (int64_t id : *drained) imRegisterReplyPushForInbound(pane, id);
  EXPECT_EQ(*imPeekReplyPushAccountsForPane(pane), (std::set<int64_t>{3, 5}));

  imCancelReplyPushForInbound(pane, 3);
  imCancelReplyPushForInbound(pane, 5);
  EXPECT_FALSE(imPeekReplyPushAccountsForPane(pane));
  EXPECT_FALSE(imDrainReplyPushAccountsForPane(pane));
}

// The Telegram side of a batch, with downloads answered from a table.
class TGUpdatesTest : public ::testing::Test {
 protected:
  botPollResult convert(const Json& updates, const std::string& cursor = "0") {
    std::vector<tgUpdate> list;
    for (const auto& u : updates) list.push_back(tgUpdateFromJSON(u));
    return tgUpdatesToMessages(
        list, cursor,
        [this](std::string_view id) -> IMResult<std::string> {
          fetched.push_back(std::string(id));
          auto it = files.find(std::string(id));
          if (it == files.end()) return imFail("telegram getFile: not found");
          return it->second;
        },
        [this](const tgCallbackQuery& q) { buttons.push_back(q.data); });
  }
  static Json msg(int64_t id, Json fields) {
    Json m = {{"message_id", id}, {"chat", {{"id", 111}}}, {"from", {{"id", 7}, {"language_code", "fr"}}}};
    for (auto& [k, v] : fields.items()) m[k] = v;
    return Json{{"update_id", id}, {"message", m}};
  }
  std::map<std::string, std::string> files{{"p3", "PHOTO3"}, {"doc", "PDF"}, {"png", "PNG"},
                                           {"v", "OGG"}};
  std::vector<std::string> fetched, buttons;
};

TEST_F(TGUpdatesTest, PhotoWithCaptionTakesTheLargestSize) {
  auto r = convert(Json::array({msg(41, {{"caption", " look "},
                                         {"photo", Json::array({{{"file_id", "p1"}},
                                                                {{"file_id", "p2"}},
                                                                {{"file_id", "p3"}, {"file_size", 6}}})}})}));
  ASSERT_EQ(r.messages.size(), 1u);
  const auto& m = r.messages[0];
  EXPECT_EQ(m.Text, "look");
  EXPECT_EQ(m.Peer.ChatID, "111");
  EXPECT_EQ(m.FromID, "7");
  EXPECT_EQ(m.LangCode, "fr");
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Kind, "image");
  EXPECT_EQ(m.Attachments[0].Filename, "photo.jpg");
  EXPECT_EQ(m.Attachments[0].Bytes, "PHOTO3");
  EXPECT_EQ(m.Attachments[0].Size, 6);
  EXPECT_EQ(fetched, std::vector<std::string>{"p3"});
  EXPECT_EQ(r.cursor, "42");
}

TEST_F(TGUpdatesTest, DocumentKindsAndNames) {
  auto r = convert(Json::array(
      {msg(1, {{"document", {{"file_id", "doc"}, {"file_name", " report.pdf "}, {"mime_type", "application/pdf"}}}}),
       msg(2, {{"document", {{"file_id", "png"}, {"mime_type", "image/png"}}}}),
       msg(3, {{"document", {{"file_id", "missing"}, {"mime_type", "video/mp4"}}}})}));
  // The third download fails: its attachment is dropped and, without text, the message too.
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].Attachments[0].Kind, "file");
  EXPECT_EQ(r.messages[0].Attachments[0].Filename, "report.pdf");
  EXPECT_EQ(r.messages[1].Attachments[0].Kind, "image");
  EXPECT_EQ(r.messages[1].Attachments[0].Filename, "file.bin");
}

TEST_F(TGUpdatesTest, VoiceStickerEditAndButtons) {
  auto r = convert(
      Json::array({msg(41, {{"voice", {{"file_id", "v"}}}, {"caption", "said"}}),
                   msg(42, {{"sticker", {{"file_id", "s"}}}}),
                   Json{{"update_id", 43},
                        {"edited_message", {{"chat", {{"id", 111}}}, {"text", "fixed"}}}},
                   Json{{"update_id", 44}, {"callback_query", {{"id", "q"}, {"data", "act:1"}}}},
                   msg(45, {{"voice", {{"file_id", "gone"}}}, {"caption", "only caption"}})}),
      "41");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].VoiceData, "OGG");
  EXPECT_EQ(r.messages[0].VoiceFormat, "ogg");
  EXPECT_EQ(r.messages[0].Text, "said");
  EXPECT_TRUE(r.messages[0].Attachments.empty());
  EXPECT_EQ(r.messages[1].Text, "fixed");
  EXPECT_EQ(r.messages[2].Text, "only caption");
  EXPECT_TRUE(r.messages[2].VoiceData.empty());
  EXPECT_EQ(buttons, std::vector<std::string>{"act:1"});
  EXPECT_EQ(r.cursor, "46");
}

TEST_F(TGUpdatesTest, CursorAdvancesPastGapsAndStaysOnEmptyBatches) {
  EXPECT_EQ(convert(Json::array({msg(41, {{"text", "a"}}), msg(43, {{"text", "b"}})}), "41").cursor, "44");
  EXPECT_EQ(convert(Json::array(), " 41 ").cursor, " 41 ");
  // Only a button press: no message, the cursor still moves.
  auto r = convert(Json::array({Json{{"update_id", 50}, {"callback_query", {{"data", "x"}}}}}), "50");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.cursor, "51");
}

}  // namespace
}  // namespace zanu
