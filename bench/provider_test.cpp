// The provider connection test's cost: the route tests a provider that is a fake model server
// in its own process, for a draft in the body and for a stored provider named by its key; the
// same GET of "/v1/models" also goes to the fake directly. Prints p50/p99 of each and the
// route's p50 against the direct one (the aim: at most 3x). The route crosses two servers' hops
// where the direct call crosses one, so the ratio rises with the machine's scheduling delay.
//
//   build/bench_provider_test [--calls 1000]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/provider_test.h"
#include "gateway/providers_api.h"
#include "net/router.h"
#include "net/server.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using zanu::Json;

// The fake provider: answers every request with an empty model list. Runs until killed.
[[noreturn]] void runFake(int portPipe) {
  zanu::test::TestServer fake([](zanu::ResponseWriter& w, zanu::Request&) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"object":"list","data":[{"id":"bench-model","object":"model"}]})");
  });
  int port = fake.port();
  (void)::write(portPipe, &port, sizeof port);
  ::close(portPipe);
  while (true) ::pause();
}

struct Figures {
  double p50 = 0, p99 = 0;
  double cpuUs = 0;  // CPU time of this process (client, route, its client calls) per call
  size_t errors = 0;
};

// CPU time used by every thread of this process so far (the fake's is its own process's).
double processCPUUs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

Figures measure(int port, const zanu::test::TestRequest& req, int calls) {
  zanu::test::TestConnection conn(port);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  Figures f;
  double cpuStart = 0;
  for (int i = 0; i < calls + 20; ++i) {
    if (i == 20) cpuStart = processCPUUs();
    auto start = Clock::now();
    auto resp = conn.request(req);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bool ok = resp.status == 200 && resp.body.find("\"ok\":false") == std::string::npos;
    if (!ok) ++f.errors;
    if (i >= 20) ms.push_back(took);  // the first calls open connections
  }
  f.cpuUs = (processCPUUs() - cpuStart) / calls;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
  }
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t fakePid = ::fork();
  if (fakePid == 0) {
    ::close(fds[0]);
    runFake(fds[1]);
  }
  ::close(fds[1]);
  int fakePort = 0;
  if (::read(fds[0], &fakePort, sizeof fakePort) != sizeof fakePort) return 1;
  ::close(fds[0]);
  const std::string fakeURL = "http://127.0.0.1:" + std::to_string(fakePort);

  int status = 0;
  {
    zanu::test::TempHome home;
    home.initDatabase();
    const std::string token = std::string(48, 'b') + "0123456789abcdef";
    if (!zanu::db()->exec("INSERT INTO tokens (token, perms, note) VALUES (?, 'agent_manage', 'bench')", {token})) return 1;
    Json cfg = {{"providers", {{"items", Json::array({Json{{"key", "bench"},
                                                          {"protocol", "openai"},
                                                          {"url", fakeURL + "/v1"},
                                                          {"apiKey", "sk-bench-key"}}})}}}};
    if (!zanu::writeGlobalJSONConfig(cfg)) return 1;
    zanu::Router router;
    zanu::registerGatewayRoutes(router);
    zanu::ServerOptions opts;
    opts.beforeBody = router.guardHandler();
    zanu::test::TestServer server(router.asHandler(), opts);

    zanu::test::TestRequest direct;
    direct.target = "/v1/models";
    direct.headers = {{"Authorization", "Bearer sk-bench-key"}};
    zanu::test::TestRequest draft;
    draft.method = "POST";
    draft.target = "/api/providers/test";
    draft.body = zanu::toJSON(Json{{"url", fakeURL}, {"protocol", "openai"}, {"apiKey", "sk-bench-key"}});
    draft.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    zanu::test::TestRequest stored = draft;
    stored.body = R"({"key":"bench"})";

    Figures d = measure(fakePort, direct, calls);
    // The test alone, without the route around it.
    std::vector<double> inProc;
    const Json draftJSON = Json::parse(draft.body);
    double inProcCPU = 0;
    for (int i = 0; i < calls + 20; ++i) {
      if (i == 20) inProcCPU = processCPUUs();
      auto start = Clock::now();
      auto res = zanu::runProviderTest(draftJSON, "");
      if (i >= 20) inProc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!res.OK) ++d.errors;
    }
    inProcCPU = (processCPUUs() - inProcCPU) / calls;
    std::sort(inProc.begin(), inProc.end());
    Figures a = measure(server.port(), draft, calls);
    Figures s = measure(server.port(), stored, calls);
    // The same server's cost without an upstream call: what the route adds around the test.
    zanu::test::TestRequest list = draft;
    list.method = "GET";
    list.target = "/api/providers";
    list.body.clear();
    Figures l = measure(server.port(), list, calls);
    std::printf("provider connection test, %d calls each, one kept-alive connection\n", calls);
    std::printf("%-22s %10s %10s %7s %10s %8s\n", "path", "p50 ms", "p99 ms", "errors", "p50 ratio", "cpu us");
    std::printf("%-22s %10.3f %10.3f %7zu %10s %8.1f\n", "direct GET /v1/models", d.p50, d.p99, d.errors, "1.00",
                d.cpuUs);
    std::printf("%-22s %10.3f %10.3f %7s %10.2f %8.1f\n", "the test, in process", inProc[inProc.size() / 2],
                inProc[inProc.size() * 99 / 100], "-", inProc[inProc.size() / 2] / d.p50, inProcCPU);
    for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"test route, draft", a},
                                  {"test route, stored key", s},
                                  {"list route (no call)", l}}) {
      std::printf("%-22s %10.3f %10.3f %7zu %10.2f %8.1f\n", name, f.p50, f.p99, f.errors, f.p50 / d.p50, f.cpuUs);
    }
    std::printf("(cpu us: this process's CPU per call, every thread; the fake's own is not counted)\n");
    bool within = a.p50 <= 3 * d.p50 && s.p50 <= 3 * d.p50;
    std::printf("aim p50 <= 3x direct: %s\n", within ? "met" : "NOT met");
    if (d.errors + a.errors + s.errors + l.errors > 0) status = 1;
  }
  ::kill(fakePid, SIGKILL);
  ::waitpid(fakePid, nullptr, 0);
  return status;
}
