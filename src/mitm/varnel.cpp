#include "mitm/varnel.h"

#include "base/strings.h"

namespace zanu {

std::string varnelBin() { return homeLocalBinOrPath("varnel"); }

ToolRun runVarnel(const RunLimit& limit, const std::vector<std::string>& args) {
  return runOutsideTool(varnelBin(), kVarnelNotInstalled, args, limit);
}

Result<std::vector<Json>> parseVarnelList(const std::string& output) {
  std::string text = trimSpace(output);
  if (text.starts_with("[")) {
    if (auto parsed = parseJSON(text); parsed && parsed->is_array()) {
      std::vector<Json> profiles;
      bool allObjects = true;
      for (const Json& p : *parsed) {
        if (!p.is_object()) {
          allObjects = false;
          break;
        }
        profiles.push_back(p);
      }
      if (allObjects) return profiles;
    }
  }
  std::vector<std::string> lines = splitString(text, "\n");
  std::vector<Json> profiles;
  if (lines.size() < 2) return profiles;
  if (splitFields(lines[0]).size() < 3) return fail("unexpected varnel list header: " + quoteQ(lines[0]));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = splitFields(lines[i]);
    if (f.size() < 3) continue;
    Json p = Json::object();
    p["name"] = f[0];
    p["proxy_url"] = f[2];
    p["start_cmd"] = "";
    profiles.push_back(std::move(p));
  }
  return profiles;
}

std::string lookupVarnelStatusFromList(const std::string& output, const std::string& name) {
  for (const std::string& line : splitString(output, "\n")) {
    std::vector<std::string> f = splitFields(line);
    if (f.size() >= 2 && f[0] == name) return f[1];
  }
  return "unknown";
}

}  // namespace zanu
