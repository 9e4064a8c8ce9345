// The browser application in a real browser against the real binary: the token prompt, the
// window's answers to the server (ping, exec-js, push acknowledgement, code-open), the pane list
// kept live by the hub with its logos, a prompt seen on a pane's terminal, a provider added and
// tested against a fake upstream, and the reconnecting notice across a server restart.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/fake_telegram.h"
#include "support/fake_upstream.h"
#include "support/fake_wechat.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "browser/browser_fixture.h"

namespace zanu::test {
namespace {

class BrowserApp : public BrowserTest {};

TEST_F(BrowserApp, TokenPanesPromptProviderAndReconnect) {
  const std::string& dir = dir_;
  const std::string& home = home_;
  FakeUpstream upstream;
  upstream.script({FakeUpstream::json(200, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})")});
  {
    const int port = freeLoopbackPort();
    // The interception proxy listens on a port of its own, not the shared default.
    const std::map<std::string, std::string> env{{"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
    auto server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)}, env);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();
    auto cfg = parseJSON(readFile(home + "/zanu-ai/global.json").value_or(""));
    ASSERT_TRUE(cfg.has_value());
    const std::string token = (*cfg)["api_token"];
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    std::mutex mu;
    std::string out;
    std::atomic<bool> done{false};
    ProcessResult run;
    std::thread browser([&] {
      ProcessOptions o{.timeout = std::chrono::minutes(5), .cwd = dir, .mergeStderr = true};
      o.onOutput = [&](int, std::string_view bytes) {
        std::lock_guard lock(mu);
        out.append(bytes);
      };
      run = runProcess({"node", dir + "/app.mjs", base, token, home + "/chromium-profile", upstream.url()}, o);
      done = true;
    });
    auto saw = [&](const char* word) {
      std::lock_guard lock(mu);
      return out.find(word) != std::string::npos;
    };
    // The script asks for the server to stop, shows the notice, then waits for it to return.
    bool stopped = eventually([&] { return saw("STOP-SERVER") || done; }, std::chrono::minutes(4));
    if (stopped && saw("STOP-SERVER")) {
      server->signal(SIGTERM);
      server->wait();
      ASSERT_TRUE(eventually([&] { return saw("BANNER-SHOWN") || done; }, std::chrono::minutes(1)));
      if (saw("BANNER-SHOWN")) {
        server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)}, env);
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();
      }
    }
    browser.join();
    std::lock_guard lock(mu);
    EXPECT_TRUE(run.ok()) << out << run.error << "\n" << server->stderrText();
    for (const char* step : {"token prompt shown", "window answered the ping", "exec_js answered", "push acknowledged, code-open refused, idle worker shown",
                             "logo shown on the badge", "hub brought", "prompt answered on the terminal", "pane settings saved", "sent path in the prompt box", "deleted ",
                             "provider test: ", "provider default set", "reconnected; hub brought"}) {
      EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    }
    // The connection test reached the fake with the provider's key.
    bool tested = false;
    for (const auto& r : upstream.requests()) {
      if (r.path == "/v1/models" && r.headers.get("Authorization") == "Bearer sk-test-key") tested = true;
    }
    EXPECT_TRUE(tested);
  }
}


// The data views, with the settings' language Chinese: the WeChat binding prompt (fake WeChat),
// the built-in agent's chat against a fake upstream, its history and cost, a workspace upload, a
// Telegram account added and bound to a pane, the audit event of a request the preventive audit
// blocked (also among the incidents, with the owner's notice), the channels test, and a command
// run on a registered machine.
TEST_F(BrowserApp, ChatHistoryWorkspaceAndAudit) {
  const std::string& dir = dir_;
  const std::string& home = home_;
  FakeUpstream upstream;
  FakeTurn turn;
  turn.model = "claude-sonnet-4-6";
  turn.text = {"Hello from ", "the fake upstream"};
  turn.usage = FakeUsage{.prompt = 1200, .completion = 80, .cached = 0};
  upstream.script({FakeUpstream::turnReply(turn)});
  FakeTelegram telegram;
  FakeWeChat wechat;
  {
    const int port = freeLoopbackPort();
    // PORT: the built-in agent reaches the gateway of this server.
    // The interception proxy listens on a port of its own, not the shared default.
    const std::map<std::string, std::string> env{{"PORT", std::to_string(port)},
                                                 {"ZANU_TELEGRAM_API", telegram.baseURL()},
                                                 {"ZANU_WECHAT_API", wechat.baseURL()},
                                                 {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
    auto server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)}, env);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();
    auto cfg = parseJSON(readFile(home + "/zanu-ai/global.json").value_or(""));
    ASSERT_TRUE(cfg.has_value());
    const std::string token = (*cfg)["api_token"];
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
      TestRequest req;
      req.method = method;
      req.target = path;
      req.body = body;
      req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
      return httpRequest(base + path, req);
    };
    // Auditing is read at start-up: switch it on with a preventive policy and start again.
    // The page's language follows the settings: Chinese here.
    ASSERT_EQ(call("POST", "/api/settings", R"({"audit_enabled":true,"language":"zh"})").status, 200);
    ASSERT_TRUE(mkdirAll(home + "/zanu-ai/audit", 0700));
    ASSERT_TRUE(writeFileAtomic(home + "/zanu-ai/audit/policy.json", R"({"preventive":{"enabled":true}})", 0600));
    server->signal(SIGTERM);
    server->wait();
    server = std::make_unique<ServerProcess>(home, std::vector<std::string>{"--port", std::to_string(port)}, env);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady("127.0.0.1", port)) << server->stderrText();

    Json provider{{"key", "fakeanth"}, {"url", upstream.url()}, {"protocol", "anthropic"},
                  {"apiKey", "sk-fake"}, {"defaultModel", "claude-sonnet-4-6"}};
    ASSERT_EQ(call("POST", "/api/providers", toJSON(provider)).status, 200);
    ASSERT_EQ(call("PUT", "/api/providers/defaults", R"({"zanu":"fakeanth"})").status, 200);
    auto created = call("POST", "/api/panes/create", R"({"agent_type":"zanu","title":"helper"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string agent = parseJSON(created.body).value_or(Json::object()).value("session", "");
    ASSERT_FALSE(agent.empty()) << created.body;
    ASSERT_EQ(call("PATCH", "/api/panes/" + agent, R"({"default_model":"claude-sonnet-4-6"})").status, 200);

    // A tracked file changed since its commit, for the search and the diff.
    const std::string ws = parseJSON(call("GET", "/api/panes/" + agent, "").body).value_or(Json::object()).value("workspace", "");
    ASSERT_FALSE(ws.empty());
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", ws, "-c", "user.name=t", "-c", "user.email=t@example.com"});
      return runProcess(args);
    };
    ASSERT_TRUE(git({"init", "-q"}).ok());
    ASSERT_TRUE(writeFileAtomic(ws + "/tracked-notes.txt", "one\ntwo\n"));
    ASSERT_TRUE(git({"add", "tracked-notes.txt"}).ok());
    ASSERT_TRUE(git({"commit", "-qm", "first"}).ok());
    ASSERT_TRUE(writeFileAtomic(ws + "/tracked-notes.txt", "one\nthree\n"));

    const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n";
    auto blocked = call("POST", "/api/audit/ingest",
                        toJSON(Json{{"agent_id", agent}, {"direction", "outbound"}, {"payload", key}}));
    ASSERT_EQ(blocked.status, 451) << blocked.body;
    const std::string eventId = parseJSON(blocked.body).value_or(Json::object()).value("event_id", "");
    ASSERT_FALSE(eventId.empty()) << blocked.body;
    ASSERT_TRUE(eventually([&] { return call("GET", "/api/audit/events", "").body.find(eventId) != std::string::npos; }));

    auto run = runProcess({"node", dir + "/app_data.mjs", base, token, home + "/chromium-profile", agent, eventId},
                          {.timeout = std::chrono::minutes(3), .cwd = dir, .mergeStderr = true});
    EXPECT_TRUE(run.ok()) << run.out << run.error << "\n" << server->stderrText();
    for (const char* step : {"texts in Chinese", "chat reply streamed", "live reply through the hub", "COST=$", "uploaded and listed", "search and diff", "telegram account bound", "AUDIT=",
                             "wechat prompt shown", "incident notice: ", "channels test: ", "node exec through a registered machine"}) {
      EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
    }
    // The bot's token was checked with Telegram before the account was kept.
    bool checked = false;
    for (const auto& c : telegram.calls()) checked = checked || (c.token == "123456:browser-bot" && c.method == "getMe");
    EXPECT_TRUE(checked);
    // The upload landed in the agent's workspace.
    EXPECT_EQ(readFile(ws + "/note-from-browser.txt").value_or(""), "uploaded from the browser\n") << ws;
  }
}

}  // namespace
}  // namespace zanu::test
