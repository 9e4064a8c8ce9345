#include "core/agent_types.h"

#include <map>

#include "base/strings.h"

namespace zanu {

std::string normalizeAgentType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"zanu", "zanu"},
      {"secretary", "zanu"},
      {"dispatcher", "zanu"},
      {"zanu-claude", "zanu-claude"},
      {"claude", "claude"},
      {"claude code", "claude"},
      {"claude-code", "claude"},
      {"codex", "codex"},
      {"openai", "codex"},
      {"gemini", "gemini"},
      {"gemini cli", "gemini"},
      {"gemini-cli", "gemini"},
      {"hermes", "hermes"},
      {"hermes agent", "hermes"},
      {"hermes-agent", "hermes"},
      {"cursor", "cursor"},
      {"cursor agent", "cursor"},
      {"cursor-agent", "cursor"},
      {"copilot", "copilot"},
      {"ghcopilot", "copilot"},
      {"github copilot", "copilot"},
      {"github-copilot", "copilot"},
      {"opencode", "opencode"},
      {"open code", "opencode"},
      {"open-code", "opencode"},
      {"openclaw", "openclaw"},
      {"opencraw", "openclaw"},
      {"kiro-cli", "kiro-cli"},
      {"kiro", "kiro-cli"},
      {"kiro-cli chat", "kiro-cli"},
  };
  std::string key = toLowerASCII(trimSpace(name));
  auto it = kAliases.find(key);
  return it == kAliases.end() ? std::string() : it->second;
}

}  // namespace zanu
