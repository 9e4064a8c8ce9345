#pragma once
// "zanu-code skill ...": the skill subcommand. Runs in a process of its own and ends.
#include <string>
#include <vector>

namespace zanu::skillcmd {

std::string usageText();
// Runs the words after "skill"; returns the exit status (0, 1 or 2).
int Run(const std::vector<std::string>& args);

}  // namespace zanu::skillcmd
