#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "messaging/wechat_client.h"
#include "messaging/wechat_media.h"
#include "messaging/wechat_transport.h"
#include "net/http_client.h"
#include "support/fake_wechat.h"
#include "support/file_mode.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class WeChatUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("ZANU_WECHAT_API", "https://wx.example");
    setEnv("ZANU_WECHAT_CDN", "https://cdn.example");
  }
  void TearDown() override {
    unsetEnv("ZANU_WECHAT_API");
    unsetEnv("ZANU_WECHAT_CDN");
  }
};

TEST_F(WeChatUnits, JoinURL) {
  struct Case {
    const char *base, *path, *want;
  } cases[] = {
      {"", "/ilink/bot/getupdates", "https://wx.example/ilink/bot/getupdates"},
      {"  https://a.example//  ", "ilink/bot/x?y=1", "https://a.example/ilink/bot/x?y=1"},
      {"https://a.example", "///p", "https://a.example/p"},
      {" / ", "p", "https://wx.example/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(weChatJoinURL(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST_F(WeChatUnits, StateFileLoadsOnlyWithAToken) {
  test::TempHome home;
  EXPECT_FALSE(weChatLoadState(7).has_value());  // missing
  weChatSaveState(7, weChatState{"tok", "", "u1", "b1", "cur"});
  EXPECT_EQ(pathBase(weChatStatePath(7)), "im-wechat-7.json");
  EXPECT_EQ(test::fileMode(weChatStatePath(7)), 0600);
  auto text = readFile(weChatStatePath(7));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\n  \"bot_token\": \"tok\""), std::string::npos);
  auto st = weChatLoadState(7);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->base_url, "https://wx.example");  // blank base reads as the default
  EXPECT_EQ(st->get_updates_buf, "cur");
  EXPECT_EQ(st->ilink_user_id, "u1");

  struct Case {
    const char* file;
    bool loads;
  } cases[] = {
      {R"({"bot_token":"  ","base_url":"https://x"})", false},
      {R"({"bot_token":"t","base_url":5})", false},
      {R"([1,2])", false},
      {"not json", false},
      {R"({"bot_token":"t"})", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(weChatStatePath(8), c.file, 0600));
    EXPECT_EQ(weChatLoadState(8).has_value(), c.loads) << c.file;
  }
  weChatRemoveState(8);
  weChatRemoveState(8);  // missing: harmless
  EXPECT_FALSE(fileExists(weChatStatePath(8)));
}

TEST_F(WeChatUnits, RandomValuesHaveTheirShapes) {
  for (int i = 0; i < 20; ++i) {
    auto dec = base64Decode(weChatRandomUIN());
    ASSERT_TRUE(dec);
    ASSERT_FALSE(dec->empty());
    EXPECT_TRUE(parseInt64(*dec).has_value() && *parseInt64(*dec) >= 0 && *parseInt64(*dec) <= 4294967295LL) << *dec;
    EXPECT_TRUE(dec->size() == 1 || (*dec)[0] != '0') << *dec;
    std::string id = weChatClientID();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_TRUE(id.starts_with("zanu-wechat-"));
    EXPECT_EQ(id.substr(12).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(WeChatUnits, ParseAESKey) {
  std::string raw = "0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {base64Encode(raw), raw},
      {"  " + base64Encode(raw) + " ", raw},
      {base64Encode("000102030405060708090a0b0c0d0eFF"),
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16)},
      {base64Encode("zz0102030405060708090a0b0c0d0e0f"), std::nullopt},  // 32 chars, not hex
      {base64Encode(std::string(24, 'k')), std::nullopt},
      {"", std::nullopt},
      {"%%%not-base64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(weChatParseAESKey(c.text), c.want) << c.text;
}

TEST_F(WeChatUnits, CDNAddressesAndFilenames) {
  weChatCDNMedia m;
  m.encrypt_query_param = " a+b/c= ";
  EXPECT_EQ(weChatCDNDownloadURL(m), "https://cdn.example/c2c/download?encrypted_query_param=a%2Bb%2Fc%3D");
  m.full_url = "https://media.example/x/y.silk";
  EXPECT_EQ(weChatCDNDownloadURL(m), "https://media.example/x/y.silk");
  m.full_url = "http://10.0.0.5/x";  // never fetched from chat content: the CDN form instead
  EXPECT_EQ(weChatCDNDownloadURL(m), "https://cdn.example/c2c/download?encrypted_query_param=a%2Bb%2Fc%3D");
  EXPECT_EQ(weChatCDNDownloadURL(weChatCDNMedia{}), "");
  EXPECT_EQ(weChatCDNDownloadURL(std::nullopt), "");

  struct Case {
    const char *addr, *want;
  } names[] = {
      {"https://h.example/a/photo%20one.png?x=1", "photo one.png"},
      {"https://h.example/a/noext", "fb.jpg"},
      {"https://h.example", "fb.jpg"},
      {"", "fb.jpg"},
      {"not a url", "fb.jpg"},
  };
  for (const auto& c : names) EXPECT_EQ(weChatGuessFilename("fb.jpg", c.addr), c.want) << c.addr;
}

TEST_F(WeChatUnits, AttachmentsFromItems) {
  std::string key = "0123456789abcdef";
  auto items = [](const char* text) {
    std::vector<weChatItem> out;
    for (const auto& j : Json::parse(text)) out.push_back(weChatItemFromJSON(j));
    return out;
  };
  auto atts = weChatExtractAttachments(items((R"([
    {"type":2,"image_item":{"url":"https://img.example/p/cat.png","aeskey":"000102030405060708090a0b0c0d0e0f",
      "media":{"encrypt_query_param":"IMG","aes_key":")" + base64Encode(key) + R"("}},
     "file_item":{"file_name":"ignored.txt","media":{"encrypt_query_param":"F0"}}},
    {"type":2,"image_item":{"url":"http://192.168.1.2/x.png","aeskey":"short","media":{"encrypt_query_param":"IMG2","aes_key":")" +
                                               base64Encode(key) + R"("}}},
    {"type":4,"file_item":{"file_name":" notes.txt ","len":"12x","md5":" ab ","media":{"encrypt_query_param":"F1"}}},
    {"type":4,"file_item":{"file_name":"no-media.txt"}},
    {"type":5,"video_item":{"video_size":99,"video_md5":"vm","media":{"encrypt_query_param":"V1"}}},
    {"type":1,"text_item":{"text":"hi"}},
    {"type":2,"image_item":"not an object","text_item":{"text":"still read"}}
  ])").c_str()));
  ASSERT_EQ(atts.size(), 4u);
  EXPECT_EQ(atts[0].Kind, "image");
  EXPECT_EQ(atts[0].URL, "https://img.example/p/cat.png");
  EXPECT_TRUE(atts[0].PublicOnly);
  EXPECT_EQ(atts[0].FallbackURL, "https://cdn.example/c2c/download?encrypted_query_param=IMG");
  EXPECT_EQ(atts[0].Filename, "cat.png");
  EXPECT_EQ(atts[0].AESKey, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  // A plain-http address from the message is replaced by the CDN form; the media key applies.
  EXPECT_EQ(atts[1].URL, "https://cdn.example/c2c/download?encrypted_query_param=IMG2");
  EXPECT_FALSE(atts[1].PublicOnly);
  EXPECT_EQ(atts[1].AESKey, key);
  EXPECT_EQ(atts[1].Filename, "x.png");
  EXPECT_EQ(atts[2].Kind, "file");
  EXPECT_EQ(atts[2].Filename, "notes.txt");
  EXPECT_EQ(atts[2].Size, 0);
  EXPECT_EQ(atts[2].MD5, "ab");
  EXPECT_EQ(atts[2].AESKey, "");
  EXPECT_EQ(atts[3].Kind, "video");
  EXPECT_EQ(atts[3].Filename, "video.mp4");
  EXPECT_EQ(atts[3].Size, 99);

  auto lenient = items(R"([{"type":"1","image_item":"x","text_item":{"text":"t"},"odd":1}])");
  EXPECT_EQ(lenient[0].type, 0);
  EXPECT_FALSE(lenient[0].image_item);
  ASSERT_TRUE(lenient[0].text_item);
  EXPECT_EQ(lenient[0].extra, Json::parse(R"({"odd":1})"));
}

TEST_F(WeChatUnits, ExtractTextAndMessageIDs) {
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {R"({"item_list":[{"type":1,"text_item":{"text":"a"}},{"type":1,"text_item":{"text":"b"}}]})", "ab"},
      {R"({"item_list":[{"type":1,"text_item":{"text":"  "}},{"type":1,"text_item":{"text":" x "}}]})", "x"},
      {R"({"item_list":[{"type":3,"voice_item":{"text":"spoken"}},{"type":1,"text_item":{"text":"!"}}]})", "spoken!"},
      {R"({"item_list":[{"type":3,"voice_item":{"media":{"encrypt_query_param":"v"}}}]})", ""},
      {R"({"item_list":"broken","from_user_id":"u"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(weChatExtractText(weChatMessageFromJSON(Json::parse(c.msg))), c.want) << c.msg;

  auto odd = weChatMessageFromJSON(Json::parse(R"({"message_type":"1","from_user_id":7,"message_id":5})"));
  EXPECT_EQ(odd.message_type, 0);
  EXPECT_EQ(odd.from_user_id, "");
  EXPECT_EQ(odd.extra, Json::parse(R"({"message_id":5})"));

  struct IDCase {
    const char* json;
    const char* want;
  } ids[] = {{"1234567", "1.234567e+06"}, {"123456", "123456"}, {"1000000", "1e+06"},
             {"\"7001\"", "7001"},        {"12.5", "12.5"},     {"0", "0"}};
  for (const auto& c : ids) EXPECT_EQ(weChatMessageIDText(Json::parse(c.json)), c.want) << c.json;
}

TEST_F(WeChatUnits, PublicAddressCheck) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {{"8.8.8.8", true},        {"127.0.0.1", false},   {"10.1.2.3", false},
               {"172.16.0.1", false},    {"172.32.0.1", true},   {"192.168.0.1", false},
               {"169.254.169.254", false}, {"0.0.0.0", false},   {"100.64.0.1", false},
               {"::1", false},           {"::", false},          {"fe80::1", false},
               {"fd00::1", false},       {"::ffff:127.0.0.1", false}, {"2001:4860::8888", true},
               {"nonsense", false}};
  for (const auto& c : cases) EXPECT_EQ(weChatPublicIP(c.ip), c.pub) << c.ip;
}

// The connect-time check refuses the address actually connected, not the name asked for.
TEST_F(WeChatUnits, ConnectCheckRefusesBeforeAnyRequest) {
  test::FakeWeChat fake;
  HttpClientRequest req;
  req.url = fake.baseURL() + "/ilink/bot/get_bot_qrcode";
  std::string seen;
  req.allowAddress = [&](std::string_view ip) {
    seen = ip;
    return false;
  };
  EXPECT_FALSE(httpDo(req).has_value());
  EXPECT_EQ(seen, "127.0.0.1");
  EXPECT_EQ(fake.qrCodesIssued(), 0);
  req.allowAddress = [](std::string_view) { return true; };
  auto ok = httpDo(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(fake.qrCodesIssued(), 1);
  // Media from chat content goes only to public addresses.
  EXPECT_FALSE(weChatDownloadFile(fake.baseURL() + "/c2c/download?encrypted_query_param=x", true).has_value());
}

}  // namespace
}  // namespace zanu
