// Cost of creating a workflow as the step queue grows: POST "/api/collab/workflows" with 20
// steps, served by the real routes on a loopback server over a temporary home's database,
// on an empty `agent_queue` and on one holding --rows rows; prints both and their ratio.
//
//   build/bench_collab_workflow [--rows 100000] [--reps 30]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/router.h"
#include "queue/collab_routes.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string workflowBody() {
  zanu::Json steps = zanu::Json::array();
  for (int i = 0; i < 20; ++i) {
    steps.push_back({{"pane_id", "w-" + std::to_string(1002 + i % 4)},
                     {"message", "step " + std::to_string(i) + ": review the change and report"}});
  }
  return zanu::toJSON(zanu::Json{{"title", "bench workflow"}, {"steps", steps}});
}

void seedQueue(int rows) {
  auto st = zanu::db()->withTransaction(zanu::TxMode::Immediate, [&](SQLite::Database& conn) -> zanu::Status {
    SQLite::Statement ins(conn,
                          "INSERT INTO agent_queue (pane_id, message, status, priority, step_kind, "
                          "workflow_id, step_index, title) VALUES (?, ?, ?, ?, 'message', ?, ?, ?)");
    for (int i = 0; i < rows; ++i) {
      ins.bind(1, "w-" + std::to_string(1002 + i % 50) + ":main.0");
      ins.bind(2, "queued message " + std::to_string(i));
      ins.bind(3, i % 3 == 0 ? "pending" : "done");
      ins.bind(4, i % 10);
      if (i % 5 == 0) {
        ins.bind(5, static_cast<int64_t>(i / 5 + 1));
      } else {
        ins.bind(5);
      }
      ins.bind(6, i % 20);
      ins.bind(7, "seed");
      ins.exec();
      ins.reset();
    }
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "seeding failed\n");
    std::exit(1);
  }
}

// Median milliseconds per POST over reps requests.
double measure(const zanu::test::TestServer& server, const std::string& token, int reps) {
  std::string body = workflowBody();
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    zanu::test::TestRequest req;
    req.method = "POST";
    req.target = "/api/collab/workflows";
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.headers.push_back({"Content-Type", "application/json"});
    auto t0 = Clock::now();
    auto r = zanu::test::httpRequest(server.url(req.target), req);
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.status != 200) {
      std::fprintf(stderr, "POST failed: %d %s %s\n", r.status, r.body.c_str(), r.error.c_str());
      std::exit(1);
    }
    if (i > 0) ms.push_back(d);  // the first warms caches and the connection path
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double runCase(int rows, int reps) {
  zanu::test::TempHome home;
  home.initDatabase();
  ::unsetenv("ZANU_API_TOKEN");
  if (rows > 0) seedQueue(rows);
  zanu::Router router;
  zanu::registerCollabRoutes(router);
  zanu::test::TestServer server(router.asHandler());
  return measure(server, zanu::getFirstToken(), reps);
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000, reps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
  reps = std::max(reps, 3);
  double empty = runCase(0, reps);
  double full = runCase(rows, reps);
  std::printf("POST /api/collab/workflows, 20 steps (median of %d)\n", reps - 1);
  std::printf("  empty agent_queue        %8.3f ms\n", empty);
  std::printf("  %7d-row agent_queue   %8.3f ms\n", rows, full);
  std::printf("  ratio                    %8.2fx (target <= 3x)\n", full / empty);
  return 0;
}
