#pragma once
// The tunnel-server tool "dorrow": it runs an frp server on this machine through which other
// machines publish their ports with frp's client; the routes shape its output as JSON and hand
// out what a client machine needs to join.
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mitm/outside_tool.h"

namespace zanu {

inline constexpr const char* kDorrowNotInstalled = "dorrow not installed — run `zanu-skills install dorrow` first";
inline constexpr int kFrpDefaultServerPort = 9500;
inline constexpr int kFrpFirstRemotePort = 9502;

// ~/.local/bin/dorrow, else "dorrow" on the search path, else "".
std::string dorrowBin();
ToolRun runDorrow(const RunLimit& limit, const std::vector<std::string>& args);

// "key: value" lines before the first section header ("name:" without spaces); every line
// after it, trimmed, joined with "\n" under "listeners".
Json parseDorrowStatus(const std::string& output);

// (server port, token) from the top-level "bindPort" and "auth.token" lines of frps.toml;
// 9500 and "" when the file cannot be read or a key is absent.
std::pair<int, std::string> parseFrpsConfig(const std::string& path);
// The value after the first "=" of a line that begins with the key followed by " " or "=".
std::pair<std::string, bool> tomlScalar(const std::string& line, const std::string& key);
// The smallest remote port from 9502 up that no client of "clients --json" uses.
int nextFreeFrpRemotePort(const RunLimit& limit);

// The command lines a client machine pastes to install and register frp's client.
std::string buildFrpClientInstallCommand(const std::string& publicIP, int serverPort, const std::string& token,
                                         int remotePort, const std::string& proxyName);
std::string buildFrpClientInstallCommandPowerShell(const std::string& publicIP, int serverPort,
                                                   const std::string& token, int remotePort,
                                                   const std::string& proxyName);

}  // namespace zanu
