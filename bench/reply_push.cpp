// Reply pushes to a chat while the built-in agent answers: the real server, a provider that
// streams a turn of 22 reply items, and a Bot API that takes 1 s to accept each message. The
// turn (from the provider seeing the request to reply.json "completed") is timed with the
// account bound to the agent's pane and the turn started from the chat, and again unbound and
// started through "/api/tmux/send"; the two kinds alternate (ABBA) after a warm-up pair. Prints
// the medians with their spread, the ratio over neighbouring pairs and of the medians, and when
// the last item reached the chat.
//
//   build/bench_reply_push [--rounds 8] [--warmup 1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "core/db.h"
#include "support/eventually.h"
#include "support/fake_telegram.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/server_process.h"

namespace {

using namespace zanu;
using namespace zanu::test;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One turn of 22 reply items within the agent's eight model rounds per turn: seven rounds that
// each say a line and call two tools, then a last line.
std::vector<FakeReply> turnScript() {
  std::vector<FakeReply> out;
  for (int i = 0; i < 8; i++) {
    FakeTurn t;
    t.model = "m-test";
    t.text = {"item " + std::to_string(3 * i) + " of the answer"};
    if (i < 7) {
      for (int k = 0; k < 2; k++) {
        t.toolCalls.push_back(FakeToolCall{.id = "toolu_" + std::to_string(i) + "_" + std::to_string(k),
                                           .name = "agent_list",
                                           .argumentChunks = {"{}"}});
      }
    }
    out.push_back(FakeUpstream::turnReply(t));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 8;
  int warmup = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::max(0, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/zanu-reply-push-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  FakeUpstream upstream;
  std::vector<FakeReply> script;
  for (int r = 0; r < 2 * (rounds + warmup); r++) {
    for (auto& one : turnScript()) script.push_back(std::move(one));
  }
  const size_t requestsPerTurn = turnScript().size();
  const int items = 22;
  upstream.script(std::move(script));
  FakeTelegram tg;
  tg.setSendDelay(std::chrono::seconds(1));
  Json cfg = Json::parse(R"({"providers":{"default":{"claude":"local"},"items":[]}})");
  cfg["providers"]["items"].push_back(
      {{"name", "local"}, {"key", "local"}, {"protocol", "anthropic"}, {"url", upstream.url()}, {"apiKey", "sk-bench"}});
  if (!mkdirAll(home + "/zanu-ai") ||
      !writeFileAtomic(home + "/zanu-ai/global.json", toJSON(cfg), 0600)) {
    return 1;
  }
  std::unique_ptr<ServerProcess> server;
  int port = 0;
  const std::map<std::string, std::string> env = {{"TMUX_TMPDIR", home + "/.tmux-tmp"},
                                                  {"REDIS_PORT", std::to_string(freeLoopbackPort())},
                                                  {"ZANU_MIRROR_DETECTED", "1"},
                                                  {"ZANU_GLOBAL_PROXY_ENABLED", "0"},
                                                  {"ZANU_TELEGRAM_API", tg.baseURL()}};
  auto cleanup = [&] {
    server.reset();
    zanu::test::killPrivateTmux(home + "/.tmux-tmp");
    runProcess({"rm", "-rf", home});
  };
  if (!startOnFreePort(server, port, home, {}, env)) {
    std::fprintf(stderr, "server did not start\n");
    cleanup();
    return 1;
  }
  // The team's built-in lead agent, whose headless session runs from start-up.
  std::string ws;
  {
    auto d = DB::open(home + "/zanu-ai/db/data.db", 1);
    auto row = d ? (*d)->queryRow("SELECT workspace FROM agent_config WHERE pane_id='w-1001:main.0'") : std::nullopt;
    if (row && *row) ws = (**row).text(0);
  }
  if (ws.empty()) {
    std::fprintf(stderr, "no workspace for w-1001\n");
    cleanup();
    return 1;
  }
  const std::string token = getString(parseJSON(readFile(home + "/zanu-ai/global.json").value_or("")).value_or(Json()), "api_token");
  auto call = [&](const std::string& method, const std::string& target, const Json& body) {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.body = toJSON(body);
    return httpRequest("http://127.0.0.1:" + std::to_string(port) + target, req);
  };
  auto created = parseJSON(call("POST", "/api/im/accounts", Json{{"platform", "telegram"}, {"secret", "tok-bench"}}).body);
  int64_t id = created && created->contains("account") ? (*created)["account"].value("id", int64_t{0}) : 0;
  const std::string accountPath = "/api/im/accounts/" + std::to_string(id);
  if (id == 0 || call("POST", accountPath + "/bind", Json{{"pane_id", "w-1001"}}).status != 200) {
    std::fprintf(stderr, "account could not be made and bound\n");
    cleanup();
    return 1;
  }
  eventually([&] { return !tg.calls("getUpdates").empty(); });

  const std::string reply = ws + "/.zanu/history/reply.json";
  const std::string lastText = "item 21 of the answer";
  // Starts a turn and returns (turn seconds, completion time), or a negative time on failure.
  auto turn = [&](const std::function<void()>& start) -> std::pair<double, Clock::time_point> {
    size_t before = upstream.requests().size();
    start();
    Clock::time_point t0, t1;
    if (!eventually([&] { return upstream.requests().size() > before; }, std::chrono::seconds(60), std::chrono::milliseconds(1))) {
      return {-1, {}};
    }
    t0 = Clock::now();
    if (!eventually([&] {
          Json r = parseJSON(readFile(reply).value_or("")).value_or(Json());
          return upstream.requests().size() >= before + requestsPerTurn && r.is_object() &&
                 getString(r, "status") == "completed";
        }, std::chrono::seconds(60), std::chrono::milliseconds(1))) {
      return {-1, {}};
    }
    t1 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), t1};
  };

  std::vector<double> bound, unbound, pushDelay;
  int64_t update = 1;
  // The first chat that writes owns the bot; every bound turn comes from it.
  const std::string chat = "900";
  size_t pushedTurns = 0;
  auto lastItemsSeen = [&] {
    size_t n = 0;
    for (const auto& c : tg.callsWith("sendMessage", "chat_id", chat)) {
      n += c.fields.contains("text") && c.fields.at("text").contains(lastText);
    }
    return n;
  };
  bool isBound = true;
  auto setBound = [&](bool on) {
    if (on == isBound) return true;
    isBound = on;
    return on ? call("POST", accountPath + "/bind", Json{{"pane_id", "w-1001"}}).status == 200
              : call("POST", accountPath + "/unbind", Json::object()).status == 200;
  };
  // One turn bound (started from the chat, its items pushed) or unbound (started through
  // "/api/tmux/send"); a bound turn's pushes are all made before the next turn starts, so
  // every turn begins with an idle chat sender.
  int turnNo = 0;
  auto oneTurn = [&](bool withChat, bool keep) {
    const std::string tag = std::to_string(turnNo++);
    if (!setBound(withChat)) {
      std::fprintf(stderr, "account could not be %s\n", withChat ? "bound" : "unbound");
      return false;
    }
    auto [secs, done] = turn([&] {
      if (withChat) {
        tg.pushText(update++, 900, "bench turn " + tag);
      } else {
        call("POST", "/api/tmux/send", Json{{"win_id", "w-1001"}, {"text", "bench turn " + tag}});
      }
    });
    if (secs < 0) {
      std::fprintf(stderr, "%s turn %s did not complete\n", withChat ? "bound" : "unbound", tag.c_str());
      return false;
    }
    if (!withChat) {
      if (keep) unbound.push_back(secs);
      return true;
    }
    ++pushedTurns;
    bool pushed = eventually([&] { return lastItemsSeen() >= pushedTurns; }, std::chrono::seconds(items * 3 + 30),
                             std::chrono::milliseconds(5));
    if (keep) {
      bound.push_back(secs);
      pushDelay.push_back(pushed ? std::chrono::duration<double>(Clock::now() - done).count() : -1);
    }
    return true;
  };
  // Warm-up, not kept: the first turns pay for connections, caches and the session's start.
  for (int w = 0; w < warmup; w++) {
    if (!oneTurn(true, false) || !oneTurn(false, false)) {
      cleanup();
      return 1;
    }
  }
  // Bound and unbound alternate in the order ABBA, so the conversation's growth and the shared
  // machine's busy spells weigh on both alike.
  for (int r = 0; r < rounds; r++) {
    bool first = r % 2 == 0;
    if (!oneTurn(first, true) || !oneTurn(!first, true)) {
      cleanup();
      return 1;
    }
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::string("-") : fmt::format("{:.3f} .. {:.3f}", v.front(), v.back());
  };
  std::printf("turn of %d reply items (%zu provider rounds), sendMessage answering after 1 s\n", items, requestsPerTurn);
  std::printf("%d turns each, bound and unbound alternating, after %d warm-up pair(s)\n", rounds, warmup);
  std::printf("  bound (pushed to the chat)   median turn %.3f s  (%s)\n", median(bound), spread(bound).c_str());
  std::printf("  unbound                      median turn %.3f s  (%s)\n", median(unbound), spread(unbound).c_str());
  // Turns grow slower as the conversation grows; within a pair the two are neighbours in time,
  // and the ABBA order puts each kind first in half the pairs, so the pairs' geometric mean
  // cancels that drift where the medians of the two sets need not.
  double logSum = 0;
  for (size_t i = 0; i < bound.size() && i < unbound.size(); i++) {
    logSum += std::log(bound[i] / std::max(1e-9, unbound[i]));
  }
  double paired = std::exp(logSum / static_cast<double>(std::max<size_t>(1, std::min(bound.size(), unbound.size()))));
  std::printf("  ratio bound / unbound        %.2fx over pairs (geometric mean, target <= 1.1x); medians %.2fx\n",
              paired, median(bound) / std::max(1e-9, median(unbound)));
  std::printf("  last item in the chat        %.2f s after the turn completed (median)\n", median(pushDelay));
  cleanup();
  return 0;
}
