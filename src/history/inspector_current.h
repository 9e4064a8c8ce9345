#pragma once
// Small readers the gateway and the history views share: the agent's current request and the
// display label of a status word.
#include <string>
#include <string_view>
#include "gateway/history_records.h"

namespace zanu {

// current.json of the agent's history directory; the empty record when it is missing,
// unreadable, partly written or does not decode.
aiGatewayCurrentSnapshot agentInspectorLoadCurrent(std::string_view agentId);

// Bilingual label of a status word (compared trimmed and lower-cased); an unlisted word comes
// back unchanged, a blank one is "Idle 空闲".
std::string agentInspectorStatusLabel(std::string_view status);

}  // namespace zanu
