#pragma once
// The kind of a built-in agent's turn-outcome text. The agent writes these texts when a turn is
// cancelled or fails; the history views tag messages with the kind, so it lives below both.
#include <string>
#include <string_view>

namespace zanu {

// "cancelled" or "error" for an outcome text (one that begins with "（本轮未生成回复" or
// "⟦zanu-turn-outcome⟧"), "" for any other text. Bytes are compared exactly.
std::string zanuOutcomeKindFromText(std::string_view text);

}  // namespace zanu
