#include "launch/mitm_boot_lines.h"

#include "base/guarded.h"
#include "mitm/start_mitm.h"

namespace zanu {

namespace {
Guarded<std::optional<std::vector<std::string>>> gTestLines;
}  // namespace

std::vector<std::string> mitmAgentProxyBootLines(bool useMitm) {
  if (!useMitm) return {};
  if (auto test = gTestLines.get()) return *test;
  if (!runningMITMServer()) return {};
  std::string addr = mitmConnectListenAddr();
  if (addr.empty()) return {};
  const std::string proxy = "http://${X_AGENT_SHORT_ID}:${ZANU_MITM_PROXY_SECRET}@" + addr;
  std::vector<std::string> out;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    out.push_back(std::string("export ") + name + "=\"" + proxy + "\"");
  }
  if (std::string ca = mitmCACertPath(); !ca.empty()) out.push_back("export NODE_EXTRA_CA_CERTS=\"" + ca + "\"");
  out.push_back("export NO_PROXY=\"localhost,127.0.0.1,::1\"");
  out.push_back("export no_proxy=\"localhost,127.0.0.1,::1\"");
  return out;
}

void setMitmAgentProxyBootLinesForTest(std::optional<std::vector<std::string>> lines) {
  gTestLines.set(std::move(lines));
}

}  // namespace zanu
