#pragma once
#include <optional>
#include <string>
#include <vector>

namespace zanu {

// Exports that send an agent's traffic through the interception proxy, while it runs with a
// CONNECT listener: the six proxy variables with the pane's short id as user and its proxy
// secret ($ZANU_MITM_PROXY_SECRET, from the pane's secrets file) as password,
// NODE_EXTRA_CA_CERTS, and NO_PROXY/no_proxy for the loopback addresses (the server's own API
// is plain HTTP and must not reach the CONNECT-only listener).
std::vector<std::string> mitmAgentProxyBootLines(bool useMitm);

// Tests: the lines given whenever useMitm is set (none: back to the real behaviour).
void setMitmAgentProxyBootLinesForTest(std::optional<std::vector<std::string>> lines);

}  // namespace zanu
