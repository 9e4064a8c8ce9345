#pragma once
// One model window of a built-in agent's turn: model, tools, results, again, up to 8 rounds.
#include <string_view>

#include "agent/zanu_events.h"
#include "agent/zanu_request.h"

namespace zanu {

class zanuSession;

inline constexpr int kZanuMaxRounds = 8;

// The caller holds s.mu and has appended the user's message. True when the model finished;
// false when cancelled, failed or out of rounds.
bool zanuRunWindowLocked(const ZanuContext& ctx, zanuSession& s, std::string_view agent,
                         std::string_view workspace, const ZanuEmit& emit);

}  // namespace zanu
