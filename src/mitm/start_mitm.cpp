#include "mitm/start_mitm.h"

#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "mitm/config.h"
#include "mitm/hooks.h"
#include "mitm/mihomo_endpoints.h"
#include "mitm/server.h"

namespace zanu {

namespace {

struct RunningMITM {
  std::mutex mu;
  std::shared_ptr<mitm::Server> server;
  std::string connectAddr;
  std::string certPath;
  bool enabled = false;
  std::string startError;
};

RunningMITM& running() {
  static RunningMITM r;
  return r;
}

}  // namespace

std::string mitmHTTPListenAddr() {
  std::string port = envOr("ZANU_MITM_HTTP_PORT", "");
  return "127.0.0.1:" + (port.empty() ? std::string("8007") : port);
}

mitm::EgressAnswer mitmEgressResolver() { return mitm::EgressAnswer{true, mihomoMixedAddr(), ""}; }

namespace {

// Kept for the status route: the page tells "switched off" from "failed to start".
void noteStart(bool enabled, std::string error) {
  std::lock_guard lock(running().mu);
  running().enabled = enabled;
  running().startError = std::move(error);
}

}  // namespace

void startMITM() {
  auto cfg = mitm::LoadConfig("");
  if (!cfg) {
    logf("[mitm] config load failed (disabled): {}", cfg.error().message);
    noteStart(false, "config load failed: " + cfg.error().message);
    return;
  }
  if (!cfg->enabled) {
    logf("[mitm] disabled in config");
    noteStart(false, "");
    return;
  }
  if (cfg->httpConnectListen.empty()) cfg->httpConnectListen = mitmHTTPListenAddr();
  auto hooks = mitm::defaultMITMHooks();
  auto server = mitm::NewServer(&*cfg, hooks.audit, hooks.breaker, mitmEgressResolver);
  if (!server) {
    logf("[mitm] init failed: {}", server.error().message);
    noteStart(true, "init failed: " + server.error().message);
    return;
  }
  if (!*server) {
    noteStart(false, "");  // not enabled after all
    return;
  }
  if (auto st = (*server)->Start(); !st) {
    logf("[mitm] start failed: {}", st.error().message);
    noteStart(true, "start failed: " + st.error().message);
    return;
  }
  // Panes get the port actually bound: a configured port 0 would otherwise reach them as ":0".
  std::string addr = cfg->httpConnectListen;
  if (size_t colon = addr.rfind(':'); colon != std::string::npos && (*server)->httpPort() > 0) {
    addr = addr.substr(0, colon + 1) + std::to_string((*server)->httpPort());
  }
  std::lock_guard lock(running().mu);
  running().server = *server;
  running().connectAddr = addr;
  running().certPath = cfg->ca.certPath;
  running().enabled = true;
  running().startError.clear();
}

MITMStartState mitmStartState() {
  std::lock_guard lock(running().mu);
  return MITMStartState{running().enabled, running().server != nullptr, running().startError};
}

std::shared_ptr<mitm::Server> runningMITMServer() {
  std::lock_guard lock(running().mu);
  return running().server;
}

std::string mitmAgentProxySecret(const std::string& session) {
  auto server = runningMITMServer();
  return server ? server->proxySecret(session) : "";
}

void resetMITMForTest() {
  std::lock_guard lock(running().mu);
  if (running().server) running().server->Stop();
  running().server.reset();
  running().connectAddr.clear();
  running().certPath.clear();
  running().enabled = false;
  running().startError.clear();
}

std::string mitmConnectListenAddr() {
  std::lock_guard lock(running().mu);
  return running().server ? running().connectAddr : "";
}

std::string mitmCACertPath() {
  std::lock_guard lock(running().mu);
  return running().server ? running().certPath : "";
}

}  // namespace zanu
