#include <gtest/gtest.h>

#include "base/base64.h"

namespace zanu {
namespace {

TEST(Base64, EncodeDecodeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"}, {"echo hi\r", "ZWNobyBoaQ0="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto d = base64Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, plain);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYg==").value_or("?"), "foob");
}

TEST(Base64, DecodeErrorsNameTheByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, err] : cases) {
    auto d = base64Decode(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message, err) << text;
  }
}

}  // namespace
}  // namespace zanu
