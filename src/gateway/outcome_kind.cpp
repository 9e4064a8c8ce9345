#include "gateway/outcome_kind.h"

namespace zanu {

std::string zanuOutcomeKindFromText(std::string_view text) {
  if (!text.starts_with("（本轮未生成回复") && !text.starts_with("⟦zanu-turn-outcome⟧")) return "";
  if (text.find("已停止") != std::string_view::npos || text.find("cancelled") != std::string_view::npos)
    return "cancelled";
  return "error";
}

}  // namespace zanu
