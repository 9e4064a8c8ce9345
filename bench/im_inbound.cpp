// Inbound chat delivery into a pane: a bash pane that stamps every line it reads with its clock.
// Each message is timed from the fake Bot API releasing the update to the stamp of its line,
// beside the same text sent through "/api/tmux/send" and a bare `tmux send-keys -l` + Enter.
// The roads take turns message by message after a few warm-up rounds. Prints p50/p99 per road
// and the ratios to send-keys.
//
// --api-ms makes the fake Bot API answer every call but getUpdates that late, as a distant
// service would.
//
//   build/bench_im_inbound [--messages 200] [--warmup 5] [--api-ms 0]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/tokens.h"
#include "messaging/im_manager.h"
#include "net/http_client.h"
#include "net/router.h"
#include "panes/routes.h"
#include "panes/send_text.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/fake_telegram.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace {

using namespace zanu;

double nowEpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p / 100))];
}

// The stamp of the line that is word, once the pane's program has written it.
std::optional<double> stampOf(const std::string& stamps, const std::string& word) {
  for (const auto& line : splitString(readFile(stamps).value_or(""), "\n")) {
    auto sp = line.find(' ');
    if (sp != std::string::npos && line.substr(sp + 1) == word) return std::atof(line.c_str());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 200;
  int warmup = 5;
  int apiMs = 0;  // the Bot API's answer time for calls other than getUpdates
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--api-ms") == 0) apiMs = std::max(0, std::atoi(argv[i + 1]));
  }
  test::TempHome home;
  home.initDatabase();
  test::FakeTelegram tg(std::chrono::milliseconds(300));
  tg.setCallDelay(std::chrono::milliseconds(apiMs));
  setEnv("ZANU_TELEGRAM_API", tg.baseURL());

  // A pane whose program stamps each line it reads ($EPOCHREALTIME: no process per line).
  const std::string stamps = home.root() + "/stamps";
  const std::string loop = "while IFS= read -r l; do printf '%s %s\\n' \"$EPOCHREALTIME\" \"$l\" >> " +
                           shellQuote(stamps) + "; done";
  if (!runTmux({"new-session", "-d", "-s", "w-1002", "-n", "main", "-x", "200", "-y", "50",
                "bash --norc --noprofile -c " + shellQuote(loop)})) {
    std::fprintf(stderr, "tmux session could not be started\n");
    return 1;
  }
  if (!db()->exec("INSERT INTO im_accounts (platform, secret, bound_pane_id, config) VALUES "
                  "('telegram', 'tok-bench', 'w-1002:main.0', '{}')")) {
    return 1;
  }
  imManagerTimings t;
  t.reconcileEvery = std::chrono::milliseconds(200);
  setIMManagerTimings(t);
  imManagerStart();

  ::unsetenv("ZANU_API_TOKEN");
  const std::string token = getFirstToken();
  Router router;
  registerPanesRoutes(router);
  test::TestServer server(router.asHandler());

  // One message on one road: milliseconds from the send to its stamp, or nothing.
  auto timeOne = [&](const std::string& word, const std::function<bool(const std::string&)>& send)
      -> std::optional<double> {
    double t0 = nowEpochSeconds();
    if (!send(word)) {
      std::fprintf(stderr, "%s: send failed\n", word.c_str());
      return std::nullopt;
    }
    std::optional<double> at;
    if (!test::eventually([&] { return (at = stampOf(stamps, word)).has_value(); }, std::chrono::seconds(30),
                          std::chrono::milliseconds(1))) {
      std::fprintf(stderr, "%s never reached the pane\n", word.c_str());
      return std::nullopt;
    }
    return (*at - t0) * 1000;
  };

  int64_t update = 1;
  struct Road {
    std::string prefix;
    std::function<bool(const std::string&)> send;
    std::vector<double> ms;
  };
  std::vector<Road> roads = {
      {"imb",
       [&](const std::string& w) {
         tg.pushText(update++, 111, w);
         return true;
       },
       {}},
      {"srb",
       [&](const std::string& w) {
         HttpClientRequest req;
         req.method = "POST";
         req.url = server.url("/api/tmux/send");
         req.headers.set("Authorization", "Bearer " + token);
         req.headers.set("Content-Type", "application/json");
         req.body = toJSON(Json{{"win_id", "w-1002"}, {"text", w}});
         auto r = httpDo(req);
         return r && r->status == 200;
       },
       {}},
      {"skb",
       [&](const std::string& w) {
         return runTmux({"send-keys", "-t", "w-1002:main.0", "-l", w}).has_value() &&
                runTmux({"send-keys", "-t", "w-1002:main.0", "Enter"}).has_value();
       },
       {}},
  };
  // The roads take turns message by message (each round in a rotated order), so a busy spell
  // of the shared machine falls on all three alike; the first rounds warm up and are not kept.
  for (int i = -warmup; i < messages; i++) {
    for (size_t k = 0; k < roads.size(); k++) {
      Road& road = roads[(static_cast<size_t>(i + warmup) + k) % roads.size()];
      auto ms = timeOne(road.prefix + std::to_string(i + warmup), road.send);
      if (!ms) {
        runTmux({"kill-server"});
        return 1;
      }
      if (i >= 0) road.ms.push_back(*ms);
    }
  }
  auto& im = roads[0].ms;
  auto& route = roads[1].ms;
  auto& keys = roads[2].ms;
  imManagerStopForTests();

  std::printf("%d messages per road, interleaved, after %d warm-up rounds; Bot API calls answered after %d ms\n",
              messages, warmup, apiMs);
  std::printf("%-26s %8s %10s %10s %10s %10s\n", "road", "messages", "p50 ms", "p90 ms", "p99 ms", "max ms");
  for (auto& [name, v] : std::vector<std::pair<std::string, std::vector<double>*>>{
           {"telegram update -> pane", &im}, {"/api/tmux/send -> pane", &route}, {"tmux send-keys -> pane", &keys}}) {
    std::printf("%-26s %8zu %10.1f %10.1f %10.1f %10.1f\n", name.c_str(), v->size(), pct(*v, 50), pct(*v, 90),
                pct(*v, 99), pct(*v, 100));
  }
  std::printf("telegram / send route: p50 %.2fx, p99 %.2fx (target <= 1.2x)\n", pct(im, 50) / pct(route, 50),
              pct(im, 99) / pct(route, 99));
  std::printf("telegram / send-keys: p50 %.2fx, p99 %.2fx; send route / send-keys: p50 %.2fx, p99 %.2fx\n",
              pct(im, 50) / pct(keys, 50), pct(im, 99) / pct(keys, 99), pct(route, 50) / pct(keys, 50),
              pct(route, 99) / pct(keys, 99));
  runTmux({"kill-server"});
  return 0;
}
