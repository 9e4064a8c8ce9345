#pragma once
#include <optional>
#include <string>
#include <vector>

namespace zanu {

// Exports that send an agent's traffic through the interception proxy. The proxy has no
// CONNECT listener in this build, so there are no lines unless a test sets them.
std::vector<std::string> mitmAgentProxyBootLines(bool useMitm);

// Tests: the lines given whenever useMitm is set (none: back to the real behaviour).
void setMitmAgentProxyBootLinesForTest(std::optional<std::vector<std::string>> lines);

}  // namespace zanu
