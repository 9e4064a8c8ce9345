#pragma once
// Lite agent profiles: the base prompt, tool groups and grants of each built-in agent, from
// "db/lite-config.json" over built-in defaults, resolved per agent with its AGENTS.md front
// matter and its employee template.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zanu {

struct liteProfileCfg {
  std::string Name, SystemBase;
  std::vector<std::string> DefaultGroups, GrantableGroups;
  bool External = false;
};

struct liteConfigFile {
  std::map<std::string, liteProfileCfg> Profiles;
  std::map<std::string, std::vector<std::string>> ToolGroups;
  std::map<std::string, Json> CustomTools;
  std::map<std::string, std::vector<std::string>> ByAgent, ByProfile;
};

struct liteResolved {
  std::string Profile;
  std::string System;
  std::set<std::string> Enabled;
  bool External = false;
  std::string Workspace;
  std::map<std::string, Json> CustomTools;  // enabled custom tools by name
};

liteConfigFile defaultLiteConfig();
// The parsed file; none when it is no valid configuration document.
std::unique_ptr<liteConfigFile> parseLiteConfigFile(std::string_view text);
void mergeLiteConfig(liteConfigFile& target, const liteConfigFile& loaded);
// The effective configuration, re-read when the file's modification time changes.
std::shared_ptr<const liteConfigFile> loadLiteConfig();
std::set<std::string> expandGroups(const std::vector<std::string>& names,
                                   const std::map<std::string, std::vector<std::string>>& groups);
std::string resolveSystemBase(std::string_view systemBase);

// "你自己的 AGENT_ID 是 <agent>。": the line every system prompt ends with.
std::string zanuAgentIDLine(std::string_view agent);

liteResolved resolveLiteConfig(std::string_view agent, std::string_view workspace);

}  // namespace zanu
