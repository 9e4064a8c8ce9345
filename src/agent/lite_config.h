#pragma once
// The resolved profile of one built-in agent: its system prompt, enabled tools, external flag
// and custom tools.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zanu {

struct liteResolved {
  std::string Profile;
  std::string System;
  std::set<std::string> Enabled;
  bool External = false;
  std::string Workspace;
  std::map<std::string, Json> CustomTools;  // enabled custom tools by name
};

// "你自己的 AGENT_ID 是 <agent>。": the line every system prompt ends with.
std::string zanuAgentIDLine(std::string_view agent);

// Profile "dispatcher" without tools; the system prompt is the agent id line alone.
liteResolved resolveLiteConfig(std::string_view agent, std::string_view workspace);

}  // namespace zanu
