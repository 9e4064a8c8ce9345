#include <gtest/gtest.h>

#include "base/credential_mask.h"

namespace zanu {
namespace {

TEST(CredentialMask, Forms) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"k", "****"}, {"12345678", "****"}, {"123456789", "****6789"},
      {"sk-test-1234567890", "****7890"}, {"secretkey123", "****y123"}, {"密钥密钥密钥密钥密钥", "****密钥密钥"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCredential(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zanu
