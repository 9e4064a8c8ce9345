#include "gateway/outcome_kind.h"

#include <gtest/gtest.h>

namespace zanu {
namespace {

TEST(OutcomeKind, FromText) {
  struct Case { const char* text; const char* kind; };
  const Case cases[] = {
      {"（本轮未生成回复·已停止）", "cancelled"},
      {"（本轮未生成回复·生成失败）", "error"},
      {"⟦zanu-turn-outcome⟧ cancelled by user", "cancelled"},
      {"⟦zanu-turn-outcome⟧ 已停止", "cancelled"},
      {"⟦zanu-turn-outcome⟧ upstream 500", "error"},
      {"本轮未生成回复·已停止", ""},          // no opening bracket: not an outcome text
      {" （本轮未生成回复·已停止）", ""},     // prefix must stand first
      {"the turn was cancelled", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zanuOutcomeKindFromText(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace zanu
