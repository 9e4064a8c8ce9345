#pragma once
#include <map>
#include <string>
#include <vector>

namespace zanu {

// True for a proxy URL that points an agent at the local interception proxy: user info with
// a "w-<digits>" or "m-<digits>" user on 127.0.0.1, localhost or ::1.
bool isAgentMitmProxyURL(const std::string& value);
// The URL with its password, when it has one, shown as "xxxxx".
std::string maskProxyPassword(const std::string& value);
// Removes such proxy variables from the server's own environment, logging each.
void sanitizeAgentMitmProxyEnv();

}  // namespace zanu
