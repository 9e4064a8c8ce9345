#include <gtest/gtest.h>

#include "base/env.h"
#include "messaging/im_telegram.h"
#include "messaging/tg.h"
#include "support/fake_peer.h"
#include "support/fake_telegram.h"
#include "support/log_capture.h"

namespace zanu {
namespace {

// Points the Bot API address at a fake for one test.
class TGAddress {
 public:
  explicit TGAddress(const std::string& url) { setEnv("ZANU_TELEGRAM_API", url); }
  ~TGAddress() { unsetEnv("ZANU_TELEGRAM_API"); }
};

TEST(TGClientTest, ReplyDecodingTable) {
  struct Case {
    const char* name;
    std::string body;
    bool reply, error;
    std::string message;
  } cases[] = {
      {"refused", R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})",
       true, true, "telegram sendMessage not ok: Forbidden: bot was blocked by the user"},
      {"refused without description", R"({"ok":false})", true, true, "telegram sendMessage not ok: <nil>"},
      {"no ok field", R"({"result":{}})", true, false, ""},
      {"html page", "<html><body>502 Bad Gateway</body></html>", false, true,
       "telegram sendMessage: reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    test::FakePeer peer;
    peer.answer(502, c.body);
    TGAddress addr(peer.url());
    auto r = sendTGTextWithToken("tok-T", "1", "hi", "  ");
    EXPECT_EQ(r.reply.has_value(), c.reply) << c.name;
    EXPECT_EQ(r.error.has_value(), c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error->message, c.message) << c.name;
    }
    ASSERT_EQ(peer.calls().size(), 1u);
    EXPECT_EQ(peer.calls()[0].path, "/bottok-T/sendMessage");
    // A parse mode of blanks sends no parse_mode field.
    EXPECT_EQ(peer.calls()[0].body, "chat_id=1&text=hi") << c.name;
  }
}

TEST(TGClientTest, TransportFailureNamesMethodAndCauseOnly) {
  int port;
  {
    test::FakePeer gone;  // a port that was free a moment ago
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  TGAddress addr("http://127.0.0.1:" + std::to_string(port));
  auto check = telegramValidateToken("  123:SECRET-token ");
  EXPECT_FALSE(check.answered);
  ASSERT_TRUE(check.error);
  EXPECT_TRUE(check.error->message.starts_with("telegram getMe: ")) << check.error->message;
  EXPECT_EQ(check.error->message.find("SECRET"), std::string::npos) << check.error->message;
  EXPECT_EQ(check.error->message.find("127.0.0.1"), std::string::npos) << check.error->message;

  auto poll = tgGetUpdates("123:SECRET-token", 0);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().message.starts_with("telegram getUpdates: "));
  EXPECT_EQ(poll.error().message.find("SECRET"), std::string::npos);
}

TEST(TGClientTest, TokenCheckAndFiles) {
  test::FakeTelegram tg;
  TGAddress addr(tg.baseURL());
  tg.setBotName("helper_bot");
  tg.refuseToken("revoked");
  auto good = telegramValidateToken(" good ");
  EXPECT_EQ(good.name, "helper_bot");
  EXPECT_TRUE(good.answered);
  EXPECT_FALSE(good.error);
  auto bad = telegramValidateToken("revoked");
  EXPECT_TRUE(bad.answered);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "telegram getMe not ok: Unauthorized");
  auto empty = telegramValidateToken("  ");
  EXPECT_TRUE(empty.answered);
  EXPECT_EQ(empty.error->message, "empty token");

  tg.addFile("f1", "voice/file_1.oga", "OGGBYTES");
  auto bytes = tgDownloadFile("good", "f1");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, "OGGBYTES");
  size_t before = tg.calls().size();
  auto blank = tgResolveFileURL("good", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "empty file_id");
  EXPECT_EQ(tg.calls().size(), before);
  auto missing = tgDownloadFile("good", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tg getFile returned not ok");
}

TEST(TGClientTest, SendFallsBackToPlainTextAndEditNeedsAnId) {
  test::FakeTelegram tg;
  TGAddress addr(tg.baseURL());
  test::LogCapture logs;
  tg.refuseMarkdown(true);
  telegramTransport t("tok", 1);
  auto id = t.Send({"77", ""}, "half *bold");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_FALSE(id->empty());
  auto sends = tg.calls("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].fields["parse_mode"], "Markdown");
  EXPECT_FALSE(sends[1].fields.contains("parse_mode"));
  EXPECT_EQ(sends[1].fields["text"], "half *bold");
  EXPECT_TRUE(logs.contains("[im] tg send markdown failed, fallback plain: telegram sendMessage not ok"));

  size_t before = tg.calls().size();
  EXPECT_EQ(t.Send({" ", ""}, "x").error().message, "no chat id");
  EXPECT_TRUE(t.Typing({"", ""}).has_value());
  EXPECT_TRUE(t.Edit({"77", ""}, "0", "x").error().is(IMErrorKind::NoEdit));
  EXPECT_EQ(tg.calls().size(), before);
}

}  // namespace
}  // namespace zanu
