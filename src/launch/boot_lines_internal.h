#pragma once
// Branches of agentBootLines that live in their own files.
#include <string>
#include <vector>
#include "gateway/providers_config.h"
#include "launch/boot_lines.h"

namespace zanu {

void openclawBootLines(const bootLineArgs& args, const runtimeAIConfig& ai, std::vector<std::string>& out);

}  // namespace zanu
