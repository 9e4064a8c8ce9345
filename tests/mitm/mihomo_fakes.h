#pragma once
// Fakes of the mihomo side for the proxy route tests: the controller (a local HTTP server with
// scripted groups and a recorded selection), the "zanu-mihomo" wrapper and the "mihomo" program
// (shell scripts named by ZANU_MIHOMO_BIN and MIHOMO_BIN).
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "net/frame.h"
#include "support/test_server.h"

namespace zanu::test {

class FakeController {
 public:
  struct Call {
    std::string method, path, body;
  };

  FakeController()
      : server_([this](ResponseWriter& w, Request& r) { serve(w, r); }) {
    setEnv("ZANU_MIHOMO_CONTROLLER", server_.url("/"));
  }
  ~FakeController() { unsetEnv("ZANU_MIHOMO_CONTROLLER"); }

  void setProxies(int status, std::string body) {
    std::lock_guard lock(mu_);
    proxiesStatus_ = status, proxiesBody_ = std::move(body);
  }
  void setNow(std::string now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }
  // The delay answer for a target URL: status and body (default 200 {"delay": 42}).
  void setDelay(const std::string& url, int status, std::string body) {
    std::lock_guard lock(mu_);
    delays_.push_back({url, status, std::move(body)});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  struct Delay {
    std::string url;
    int status;
    std::string body;
  };

  void serve(ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery), r.body});
    if (r.path == "/proxies") {
      w.writeHeader(proxiesStatus_);
      w.write(proxiesBody_);
      return;
    }
    if (r.path == "/proxies/default_proxy_group") {
      if (r.method == "PUT") {
        now_ = getString(parseJSONObject(r.body), "name");
        w.writeHeader(204);
        return;
      }
      J(w, Json{{"now", now_}});
      return;
    }
    if (r.path.ends_with("/delay")) {
      for (const Delay& d : delays_) {
        if (d.url == r.query("url")) {
          w.writeHeader(d.status);
          w.write(d.body);
          return;
        }
      }
      J(w, Json{{"delay", 42}});
      return;
    }
    httpErr(w, 404, "no such path");
  }

  mutable std::mutex mu_;
  int proxiesStatus_ = 200;
  std::string proxiesBody_ = R"({"proxies":{}})";
  std::string now_;
  std::vector<Delay> delays_;
  std::vector<Call> calls_;
  TestServer server_;
};

// An executable script at path.
inline void writeScript(const std::string& path, const std::string& text) {
  (void)mkdirAll(pathDir(path), 0755);
  (void)writeFileAtomic(path, text, 0755);
}

// "zanu-mihomo": records its arguments in "calls" beside it; "status" prints the file
// "status.out" beside it; "restart" fails; "gen-config" writes a small mihomo.yaml.
inline std::string fakeWrapper(const std::string& dir) {
  std::string path = dir + "/zanu-mihomo";
  writeScript(path, R"(#!/bin/sh
d=$(dirname "$0")
echo "$@" >> "$d/calls"
case "$1" in
  status) cat "$d/status.out"; [ -f "$d/status.fail" ] && exit 2; exit 0 ;;
  restart) echo "restarting"; echo "no such unit" >&2; exit 3 ;;
  gen-config) mkdir -p "$HOME/zanu-ai/db"; printf 'mixed-port: 9001\n' > "$HOME/zanu-ai/db/mihomo.yaml" ;;
  *) echo "did $1" ;;
esac
)");
  setEnv("ZANU_MIHOMO_BIN", path);
  return path;
}

// "mihomo -t -f FILE": accepts unless a file "refuse" lies beside it.
inline std::string fakeMihomo(const std::string& dir) {
  std::string path = dir + "/mihomo";
  writeScript(path, R"(#!/bin/sh
d=$(dirname "$0")
cp "$3" "$d/tested"
echo "$3" > "$d/tested-path"
if [ -f "$d/refuse" ]; then
  echo 'time="2026" level=info msg="loading"'
  echo 'time="2026" level=error msg="proxy 0: missing type"'
  echo 'configuration file test failed'
  exit 1
fi
echo "configuration file $3 test is successful"
)");
  setEnv("MIHOMO_BIN", path);
  return path;
}

}  // namespace zanu::test
