#pragma once
// "zanu-code reseed-memory": regenerates existing agents' guidance files from the current
// memory templates, keeping what users wrote below the custom marker line.
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

struct reseedTarget {
  std::string paneID, shortID, workspace, agentType, projectTemplate, roleTemplate;
};

// The words after "reseed-memory"; the process's exit status.
int runReseedMemory(const std::vector<std::string>& args);
// Byte offset of the first line that reads "<!-- zanu:custom -->" once trimmed; -1 without one.
long customMarkerOffset(std::string_view text);
// The file's new text: the generated text with the old file's marked tail carried over.
std::string reseededText(std::string_view generated, std::string_view old, bool oldRead);

}  // namespace zanu
