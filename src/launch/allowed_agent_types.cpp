#include "launch/allowed_agent_types.h"
#include "core/agent_types.h"

#include <array>


namespace zanu {

namespace {

struct AgentOption {
  std::string_view value, label;
};

// The same five types in the normal and the laboratory mode.
constexpr std::array<AgentOption, 5> kAllowed = {{
    {"claude", "Claude Code"},
    {"codex", "Codex"},
    {"gemini", "Gemini CLI"},
    {"opencode", "OpenCode"},
    {"zanu", "ZaNu"},
}};

}  // namespace

bool isAllowedAgentType(std::string_view agentType) {
  std::string t = normalizeAgentType(agentType);
  for (const auto& o : kAllowed) {
    if (o.value == t) return true;
  }
  return false;
}

Json effectiveAgentOptions() {
  Json list = Json::array();
  for (const auto& o : kAllowed) list.push_back(Json{{"value", o.value}, {"label", o.label}});
  return list;
}

}  // namespace zanu
