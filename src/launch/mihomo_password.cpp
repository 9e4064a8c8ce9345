#include "launch/mihomo_password.h"

#include "base/files.h"
#include "base/strings.h"

namespace zanu {

std::string readMihomoGlobalPassword() {
  std::string home = trimSpace(homeDir());
  if (home.empty()) return "";
  auto text = readFile(pathJoin({home, "zanu-ai", "db", "mihomo.yaml"}));
  if (!text) return "";
  constexpr std::string_view kKey = "globalPassword:";
  for (const std::string& line : splitString(*text, "\n")) {
    // An indented line belongs to a nested map.
    if (line.starts_with(' ') || line.starts_with('\t')) continue;
    std::string t = trimSpace(line);
    if (!t.starts_with(kKey)) continue;
    return trimChars(trimSpace(t.substr(kKey.size())), "\"' ");
  }
  return "";
}

}  // namespace zanu
