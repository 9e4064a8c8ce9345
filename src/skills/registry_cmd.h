#pragma once
// "zanu-code skill registry ...": serving and publishing a registry, and (through the skill
// command) managing the client's registry sources.
#include <string>
#include <vector>

#include "base/error.h"

namespace zanu::skillcmd {

std::string registryUsageText();
// Runs the group; returns the process's exit status (0, 1 or 2).
int RunRegistry(const std::vector<std::string>& args);
Status cmdRegistryServe(const std::vector<std::string>& args);
Status cmdRegistryPublish(const std::vector<std::string>& args);

}  // namespace zanu::skillcmd
