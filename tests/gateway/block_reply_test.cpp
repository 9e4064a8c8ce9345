#include <gtest/gtest.h>

#include "gateway/block_reply.h"

namespace zanu {
namespace {

TEST(BlockReplyTest, BodiesByProvider) {
  struct Row {
    std::string provider, rule, reason, want;
  };
  std::vector<Row> rows{
      {"openai", "secret.private_key", "block",
       R"({"error":{"code":"zanu_mitm_blocked","message":"zanu-mitm: blocked by rule secret.private_key — block","param":null,"type":"rate_limit_exceeded"}})"},
      {"anthropic", "r<1>", "a&b",
       R"({"error":{"message":"zanu-mitm: blocked by rule r\u003c1\u003e — a\u0026b","type":"rate_limit_error"},"type":"error"})"},
      {"gemini", "", "",
       R"({"code":"zanu_mitm_blocked","error":"rate_limit_exceeded","message":"zanu-mitm: blocked by rule (unspecified) — preventive policy hit"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(blockReplyBody(r.provider, r.rule, r.reason), r.want) << r.provider;
}

}  // namespace
}  // namespace zanu
