#pragma once
#include <memory>
#include <string>

namespace zanu {

namespace mitm {
class Server;
}

// Starts the interception proxy when its configuration enables it and keeps the running
// server; every reason it does not run is logged.
void startMITM();
// "127.0.0.1:" and $ZANU_MITM_HTTP_PORT (trimmed), or "127.0.0.1:8007".
std::string mitmHTTPListenAddr();
// The proxy started by startMITM, or null while it does not run.
std::shared_ptr<mitm::Server> runningMITMServer();

}  // namespace zanu
