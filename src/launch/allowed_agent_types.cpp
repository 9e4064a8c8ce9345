#include "launch/allowed_agent_types.h"

#include "core/agent_types.h"
#include "launch/start_modes.h"

namespace zanu {

const std::vector<AgentTypeOption>& agentTypeOptions() {
  static const std::vector<AgentTypeOption> options = {
      {"claude", "Claude"}, {"codex", "Codex"}, {"gemini", "Gemini"},
      {"opencode", "OpenCode"}, {"zanu", "ZaNu"},
  };
  return options;
}

const std::vector<std::string_view>& defaultAgentTypes() {
  static const std::vector<std::string_view> types = {"claude", "codex", "gemini", "opencode",
                                                      "zanu"};
  return types;
}

std::string agentTypeLabel(std::string_view type) {
  for (const auto& o : agentTypeOptions()) {
    if (o.value == type) return std::string(o.label);
  }
  return std::string(type);
}

bool isAllowedAgentType(std::string_view agentType) {
  const std::string t = normalizeAgentType(agentType);
  if (t.empty()) return false;
  if (startModes().labMode) {
    for (const auto& o : agentTypeOptions()) {
      if (o.value == t) return true;
    }
    return false;
  }
  for (auto v : defaultAgentTypes()) {
    if (v == t) return true;
  }
  return false;
}

Json effectiveAgentOptions() {
  Json list = Json::array();
  if (startModes().labMode) {
    for (const auto& o : agentTypeOptions()) {
      list.push_back(Json{{"value", o.value}, {"label", o.label}});
    }
    return list;
  }
  for (auto v : defaultAgentTypes()) {
    list.push_back(Json{{"value", v}, {"label", agentTypeLabel(normalizeAgentType(v))}});
  }
  return list;
}

}  // namespace zanu
