#pragma once
// The server's own skill registry, mounted under "/registry/" with its own read token (kept in
// global.json), and its management routes.
#include <string>

#include "net/http.h"

namespace zanu::skillcmd {

// Start-up: moves an older token into global.json, chooses one when there is none, arms the mount.
void ensureLocalRegistry();
void serveLocalRegistry(ResponseWriter& w, Request& r);
void handleLocalRegistry(ResponseWriter& w, Request& r);
std::string shareAddress();
std::string shareURL(const std::string& token);
std::string regReadToken();
std::string localRegistryConfigPath();

}  // namespace zanu::skillcmd
