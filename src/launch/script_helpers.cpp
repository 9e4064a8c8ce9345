#include "launch/script_helpers.h"

#include "base/env.h"
#include "base/strings.h"

namespace zanu {

std::string tmuxHomeJoin(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    std::string t = trimChars(p, "/");
    if (!t.empty()) kept.push_back(std::move(t));
  }
  if (kept.empty()) return "\"$HOME\"";
  return "\"$HOME/" + joinStrings(kept, "/") + "\"";
}

std::string checkAgentCommandLine(std::string_view command, std::string_view label) {
  return "__zanu_check_command " + shellQuote(command) + " " + shellQuote(label) + " || return";
}

std::string runtimeAPIBasePort() { return envOr("PORT", "8008"); }

}  // namespace zanu
