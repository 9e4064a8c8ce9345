#include "mitm/mihomo_endpoints.h"

#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "net/http_client.h"
#include "platform/msys.h"

namespace zanu {

std::string mihomoController() {
  std::string v = envOr("ZANU_MIHOMO_CONTROLLER", "");
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? "http://127.0.0.1:19001" : v;
}

std::string mihomoMixedAddr() { return envOr("ZANU_MIHOMO_HOST", "127.0.0.1") + ":" + envOr("ZANU_MIHOMO_PORT", "9001"); }

bool mihomoControllerAlive(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    HttpClientRequest req;
    req.url = mihomoController() + "/version";
    req.connectTimeout = std::chrono::milliseconds(1500);
    req.timeout = std::chrono::milliseconds(1500);
    auto r = httpDo(req);
    if (r && r->status == 200) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

std::string findBundledNode() {
  std::string root = msysRoot();
  if (!root.empty()) {
    for (const char* dir : {"usr/local/bin", "usr/bin", "mingw64/bin"}) {
      std::string p = pathJoin({root, dir, "node.exe"});
      if (fileExists(p)) return p;
    }
  }
  return lookPath("node");
}

std::vector<std::string> mihomoWrapperCmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (std::string node = findBundledNode(); !node.empty()) argv.push_back(node);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace zanu
