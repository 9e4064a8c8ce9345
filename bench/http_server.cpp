// Requests per second of a small JSON route over one kept-alive connection.
#include <benchmark/benchmark.h>

#include "net/frame.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace {

void BM_KeepAliveJSON(benchmark::State& state) {
  zanu::Router router;
  router.mustHandle("/api/ping", [](zanu::ResponseWriter& w, zanu::Request&) {
    zanu::J(w, zanu::Json{{"ok", true}, {"ts", 1}});
  });
  zanu::test::TestServer server(zanu::globalCORS(zanu::withGzip(router.asHandler())));
  zanu::test::TestConnection conn(server.port());
  zanu::test::TestRequest req;
  req.target = "/api/ping";
  for (auto _ : state) {
    auto res = conn.request(req);
    if (res.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res.body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveJSON)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
