#include "launch/mihomo_password.h"

#include "base/files.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

std::string readMihomoGlobalPassword() {
  const std::string& dir = statePaths().stateDBDir;
  if (dir.empty()) return "";
  auto text = readFile(pathJoin({dir, "mihomo.yaml"}));
  if (!text) return "";
  constexpr std::string_view kKey = "globalPassword:";
  for (const std::string& line : splitString(*text, "\n")) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    std::string t = trimSpace(line);
    if (!t.starts_with(kKey)) continue;
    std::string v = trimSpace(std::string_view(t).substr(kKey.size()));
    size_t b = v.find_first_not_of("\"' ");
    if (b == std::string::npos) return "";
    size_t e = v.find_last_not_of("\"' ");
    return v.substr(b, e - b + 1);
  }
  return "";
}

}  // namespace zanu
