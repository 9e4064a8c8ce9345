#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"

namespace zanu {
namespace {

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty key (RFC 2104 allows it).
  EXPECT_EQ(hexEncode(hmacSHA256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(secretFingerprint("abc"), "ba7816bf");
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, RandomAndCompare) {
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(33).size(), 33u);
  // A draw above the size the kernel hands out in one piece is filled to its end.
  std::string big = randomBytes(1 << 20);
  ASSERT_EQ(big.size(), size_t{1} << 20);
  EXPECT_NE(big.find_first_not_of('\0', big.size() - 64), std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string h = randomHex(16);
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 20u);

  EXPECT_TRUE(constantTimeEqual("token", "token"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(constantTimeEqual("token", "token2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

}  // namespace
}  // namespace zanu
