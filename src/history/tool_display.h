#pragma once
// How one tool call is shown wherever history lists tool calls: its name, a one-line summary of
// its arguments, and its output as a result or a diff.
#include <cstdint>
#include <string>
#include <string_view>
#include "base/json.h"

namespace zanu {

// {"name", "arg" (summary, else raw input, else name; absent when both are empty), and at
// most one of "result" and "diff"}. The index is accepted for callers that have one.
Json agentInspectorBuildToolDisplay(std::string_view name, std::string_view input, std::string_view output,
                                    int64_t index = 0);
// The part of a tool's output worth showing: the text after "Output:" of a command report,
// "" for a successful command without output.
std::string agentInspectorFormatToolOutput(std::string_view name, std::string_view output);
// A one-line summary of a tool's decoded arguments; "" when nothing fits.
std::string extractArg(const Json& arguments, std::string_view toolName);

}  // namespace zanu
