// First load of the browser application and its pane list under pushed poll data, in
// headless Chromium against the built server with many panes in its registry.
//
//   build/bench_ui_load [--panes 50,500]
//
// Per pane count: the median and worst time from navigation to a pane list that shows every
// pane (five reloads, assets cached), and the longest main-thread task while five poll-data
// pushes reload the list (long tasks are those over 50 ms; 0 means none).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace {

using zanu::test::ServerProcess;

// Registry rows only: the list reads them, no tmux session is needed to show them.
bool addPanes(const std::string& home, int count) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < count; i++) {
    sql += "INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, title, active, created_at) VALUES ('w-" +
           std::to_string(5000 + i) + ":main.0', 0, 'codex', '/tmp', 'bench pane " + std::to_string(i) +
           "', 1, datetime('now'));";
  }
  sql += "COMMIT;";
  auto r = zanu::runProcess({"sqlite3", home + "/zanu-ai/db/data.db", sql});
  if (!r.ok()) std::fprintf(stderr, "sqlite3: %s %s\n", r.out.c_str(), r.error.c_str());
  return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {50, 500};
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--panes") == 0) {
      counts.clear();
      for (const auto& c : zanu::splitString(argv[++i], ",")) counts.push_back(std::atoi(c.c_str()));
    }
  }
  const std::string root = zanu::test::sourceRootPath();
  std::printf("%-8s %14s %12s %16s\n", "panes", "load p50 ms", "load max ms", "longest task ms");
  for (int count : counts) {
    char tmpl[] = "/tmp/zanu-bench-ui-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    const int port = zanu::test::freeLoopbackPort();
    {
      ServerProcess server(home, {"--port", std::to_string(port)});
      if (!server.start() || !server.waitReady("127.0.0.1", port)) {
        std::fprintf(stderr, "server did not start\n%s\n", server.stderrText().c_str());
        return 1;
      }
      auto cfg = zanu::parseJSON(zanu::readFile(home + "/zanu-ai/global.json").value_or(""));
      const std::string token = cfg ? cfg->value("api_token", "") : "";
      auto listed = zanu::parseJSON(zanu::runProcess({"curl", "-s", "-H", "Authorization: Bearer " + token,
                                                     "http://127.0.0.1:" + std::to_string(port) + "/api/panes"}).out);
      const int existing = listed && (*listed)["panes"].is_array() ? static_cast<int>((*listed)["panes"].size()) : 0;
      if (count > existing && !addPanes(home, count - existing)) return 1;
      auto run = zanu::runProcess({"node", root + "/bench/ui_load.mjs", "http://127.0.0.1:" + std::to_string(port), token,
                                   std::to_string(std::max(count, existing)), home + "/chromium-profile"},
                                  {.timeout = std::chrono::minutes(5), .mergeStderr = true});
      auto res = zanu::parseJSON(run.out.substr(run.out.find('{') == std::string::npos ? 0 : run.out.rfind('{')));
      if (!run.ok() || !res) {
        std::fprintf(stderr, "%s\n", run.out.c_str());
        return 1;
      }
      std::printf("%-8d %14d %12d %16d\n", res->value("panes", 0), res->value("load_ms_median", 0),
                  res->value("load_ms_max", 0), res->value("longest_task_ms", 0));
    }
    zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(home));
    zanu::runProcess({"rm", "-rf", home});
  }
  return 0;
}
