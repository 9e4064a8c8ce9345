// The built binary's start-up, route table and browser application as a user meets them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <mutex>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace zanu::test {
namespace {

namespace fs = std::filesystem;

// The first IPv4 address of this host that is not loopback; "" when there is none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (!std::string(buf).starts_with("127.")) out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-app-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    server_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    removeTestDir(home_);
  }
  void startServer(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                   const std::string& host = "127.0.0.1") {
    // Nothing listens here: the key-value store falls back to its file.
    env.emplace("REDIS_PORT", std::to_string(freeLoopbackPort()));
    mitmPort_ = std::to_string(freeLoopbackPort());
    env.emplace("ZANU_MITM_HTTP_PORT", mitmPort_);
    // Nothing listens here either: the traffic console is down.
    env.emplace("ZANU_MITM_CONSOLE_URL", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    env.emplace("TMUX_TMPDIR", home_ + "/.tmux-tmp");
    if (startOnFreePort(server_, port_, home_, std::move(args), env, host)) return;
    FAIL() << "server did not start\n" << (server_ ? server_->stderrText() : "");
  }
  std::string token() {
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or(""));
    for (const char* k : {"token", "api_token", "master_token"}) {
      if (cfg && cfg->contains(k) && (*cfg)[k].is_string()) return (*cfg)[k].get<std::string>();
    }
    return "";
  }
  TestResponse request(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& body = "", const std::string& host = "127.0.0.1") {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    req.body = body;
    return httpRequest("http://" + host + ":" + std::to_string(port_) + target, req);
  }

  std::string home_;
  int port_ = 0;
  std::string mitmPort_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AppE2E, StartupLogsInOrderAndKeepsTheTokenInGlobalJSONOnly) {
  startServer();
  std::string log = server_->stderrText();
  std::string p = std::to_string(port_);
  // A container (like the one that may run this test) binds every address.
  const bool container = fs::exists("/.dockerenv");
  const std::string mode = container ? "container" : "local";
  const std::string host = container ? "0.0.0.0" : "127.0.0.1";
  // The banner is printed before the server listens, so the token is known now.
  auto at = log.find("  Token: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string t = trimSpace(log.substr(at + 9, log.find('\n', at) - at - 9));
  ASSERT_FALSE(t.empty());
  const std::string rule(60, '=');
  std::vector<std::string> ordered = {
      "[db] driver=sqlite",
      "[startup] mode=" + mode + " port=" + p + " db=sqlite kv=file:" + home_ + "/zanu-ai/db/kv.json",
      "zanu-code starting on " + host + ":" + p,
      rule, ">>> ZANU CODE <<<", rule,
      "  Token: " + t,
      "  URL:   http://127.0.0.1:" + p + "/?token=" + t,
      rule,
  };
  size_t pos = 0;
  for (const auto& line : ordered) {
    auto found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    pos = found + line.size();
  }
  // Both come from background tasks, which may log after the server answers.
  for (const char* line : {"[watcher] disabled", "[tmux-health] started | interval=30s"}) {
    EXPECT_TRUE(eventually([&] { return server_->stderrText().contains(line); })) << line;
  }
  // The seeded configuration enables the interception proxy on its CONNECT port.
  EXPECT_TRUE(eventually([&] {
    return server_->stderrText().contains("[mitm] listening on 127.0.0.1:" + mitmPort_ + " (http connect)");
  })) << server_->stderrText();
  EXPECT_NE(log.find("[autonomy] disabled"), std::string::npos);  // no autonomy.json
  EXPECT_EQ(log.find("[audit]"), std::string::npos);  // auditing is off on a fresh database
  EXPECT_TRUE(fs::exists(home_ + "/zanu-ai/mitm/config.json"));

  // The token is in global.json and in no other file under HOME.
  for (const auto& e : fs::recursive_directory_iterator(
           home_, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    // The test's own capture of the console log, where the banner belongs.
    if (e.path().parent_path() == fs::path(home_) &&
        e.path().filename().string().starts_with(".server-")) {
      continue;
    }
    std::string bytes = readFile(e.path().string()).value_or("");
    bool holds = bytes.find(t) != std::string::npos;
    EXPECT_EQ(holds, e.path() == fs::path(home_ + "/zanu-ai/global.json")) << e.path();
  }
}

TEST_F(AppE2E, ContainerWithLocalBindsLoopback) {
  startServer({"--local"}, {{"K_SERVICE", "x"}});
  std::string log = server_->stderrText();
  EXPECT_NE(log.find("[startup] mode=container port=" + std::to_string(port_)), std::string::npos)
      << log;
  EXPECT_NE(log.find("zanu-code starting on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
}

TEST_F(AppE2E, RouteTableAnswers) {
  startServer();
  std::string t = token();
  ASSERT_FALSE(t.empty());
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + t}};

  // Routes refuse without a token; the built-in skills answer with one.
  EXPECT_EQ(request("GET", "/api/skills").status, 401);
  auto skills = request("GET", "/api/skills", bearer);
  EXPECT_EQ(skills.status, 200);
  EXPECT_EQ(parseJSON(skills.body).value_or(Json())["skills"].size(), 6u) << skills.body;
  // The longer pattern wins: the queue push is bound, its neighbour "/api/queue/" too.
  EXPECT_NE(request("POST", "/api/queue/push", bearer, "{}").status, 501);
  EXPECT_EQ(request("GET", "/api/im/wechat/prompt", bearer).status, 405);
  EXPECT_EQ(request("DELETE", "/api/proxy/bind-mode", bearer).status, 405);

  auto todo = request("GET", "/api/todo", bearer);
  EXPECT_EQ(todo.status, 301);
  EXPECT_TRUE(todo.headers.get("Location").ends_with("/api/todo/"));

  auto stream = request("GET", "/api/notify/stream", bearer);
  EXPECT_EQ(stream.status, 401);
  EXPECT_EQ(parseJSON(stream.body).value_or(Json()),
            Json::parse(R"({"detail":"Not authenticated"})"));
  // With the token in the query the stream opens (an endless reply; its own tests read it);
  // a token in the query admits the other routes too.
  EXPECT_EQ(request("DELETE", "/api/proxy/bind-mode?token=" + t).status, 405);

  auto agents = request("GET", "/api/agents/xyz", bearer);
  EXPECT_EQ(agents.status, 404);
  EXPECT_EQ(agents.body, "404 page not found\n");

  for (const char* free : {"/health", "/api/health", "/api/ping", "/api/auth/verify",
                           "/api/auth/verify-token", "/api/audit/ack"}) {
    EXPECT_NE(request("GET", free).status, 401) << free;
  }
  // The interception proxy runs, so its certificate is served; a path nothing binds falls to
  // the browser application.
  auto ca = request("GET", "/ca.pem");
  EXPECT_EQ(ca.status, 200);
  EXPECT_TRUE(ca.body.starts_with("-----BEGIN CERTIFICATE-----")) << ca.body.substr(0, 200);
  EXPECT_NE(request("GET", "/no-such-page").body.find("<div id=\"root\"></div>"), std::string::npos);

  // The model gateway is bound for real: a path it does not know is 404.
  EXPECT_EQ(request("GET", "/api/ai-gateway/x").status, 404);
  EXPECT_EQ(request("GET", "/mitm/x").status, 401);
  EXPECT_EQ(request("GET", "/mitm/x?token=" + t).status, 502);
  // The sign-in callback and the local skill registry check their own credentials.
  auto callback = request("GET", "/api/skill-config/google/callback");
  EXPECT_EQ(callback.status, 200);
  EXPECT_NE(callback.body.find("missing code or state"), std::string::npos);
  EXPECT_EQ(request("GET", "/registry/v1/health").status, 200);
  EXPECT_EQ(request("GET", "/registry/v1/skills", bearer).status, 403);
  EXPECT_EQ(request("GET", "/registry/v1/skills").status, 401);

  auto root = request("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers.get("Cache-Control"), "no-cache");
}

TEST_F(AppE2E, LoopbackOnlyRoutesUseThePeerAddress) {
  std::string addr = nonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "this host has no non-loopback address";
  startServer({}, {{"K_SERVICE", "x"}});
  EXPECT_NE(server_->stderrText().find("zanu-code starting on 0.0.0.0:"), std::string::npos);
  // The test client dials 127.0.0.1 only; curl reaches the host's own address.
  auto r = runProcess({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "-H",
                       "X-Forwarded-For: 127.0.0.1",
                       "http://" + addr + ":" + std::to_string(port_) + "/api/ai-gateway/x"},
                      {.timeout = std::chrono::seconds(15)});
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(trimSpace(r.out), "{\"detail\":\"ai_gateway_proxy_loopback_only\"}\n\n403");
  EXPECT_EQ(request("GET", "/api/ai-gateway/x").status, 404);
}

TEST_F(AppE2E, PaneCreateSendCapture) {
  startServer();
  std::string t = token();
  ASSERT_FALSE(t.empty());
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + t}};
  auto created = request("POST", "/api/panes/create", bearer, R"({"agent_type":"gemini"})");
  ASSERT_EQ(created.status, 200) << created.body;
  Json c = parseJSON(created.body).value_or(Json());
  ASSERT_EQ(c["success"], true) << created.body;
  std::string pane = c["pane_id"].get<std::string>();

  Json send = {{"pane_id", pane}, {"text", "echo e2e"}};
  auto sent = request("POST", "/api/tmux/send", bearer, toJSON(send));
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string out;
  ASSERT_TRUE(eventually([&] {
    auto cap = request("POST", "/api/tmux/capture", bearer, toJSON(Json{{"pane_id", pane}}));
    Json o = parseJSON(cap.body).value_or(Json::object());
    out = o.is_object() ? o.value("output", std::string()) : "";
    // The typed line and the line it printed.
    return out.find("echo e2e\ne2e") != std::string::npos;
  })) << out;

  auto deleted = request("DELETE", "/api/panes/" + pane, bearer);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ProcessOptions o;
  o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
  EXPECT_TRUE(eventually([&] { return !runProcess({"tmux", "has-session", "-t", "=" + pane}, o).ok(); },
                         std::chrono::seconds(2)));
}

// An Anthropic-style model server: every Messages request gets the same answer, streamed when
// asked; each request's headers and body are kept.
class FakeAnthropic {
 public:
  static constexpr std::string_view kAnswer = "Greetings from the local model 4711";

  std::string url() const { return server_.url(); }
  std::vector<std::pair<Headers, std::string>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(r.header, r.body);
    }
    if (r.path.ends_with("/v1/messages/count_tokens")) return reply(w, Json{{"input_tokens", 12}});
    if (!r.path.ends_with("/v1/messages")) {
      w.writeHeader(404);
      return;
    }
    Json req = parseJSON(r.body).value_or(Json::object());
    Json usage = {{"input_tokens", 12}, {"output_tokens", 9}};
    Json message = {{"id", "msg_e2e"}, {"type", "message"}, {"role", "assistant"},
                    {"model", req.value("model", std::string("claude"))}, {"content", Json::array()},
                    {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"usage", usage}};
    if (!req.value("stream", false)) {
      message["content"].push_back({{"type", "text"}, {"text", kAnswer}});
      message["stop_reason"] = "end_turn";
      return reply(w, message);
    }
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    auto event = [&](const char* name, const Json& data) {
      w.write(std::string("event: ") + name + "\ndata: " + toJSON(data) + "\n\n");
      w.flush();
    };
    event("message_start", {{"type", "message_start"}, {"message", message}});
    event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                  {"content_block", {{"type", "text"}, {"text", ""}}}});
    event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                  {"delta", {{"type", "text_delta"}, {"text", kAnswer}}}});
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    event("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 9}}}});
    event("message_stop", {{"type", "message_stop"}});
  }
  static void reply(ResponseWriter& w, const Json& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(toJSON(body));
  }

  mutable std::mutex mu_;
  std::vector<std::pair<Headers, std::string>> seen_;
  TestServer server_{[this](ResponseWriter& w, Request& r) { serve(w, r); }};
};

// A Claude Code pane as a user gets one: the real CLI (scripts/setup installs it) started on
// the gateway, its first-run dialogs answered by the server, a prompt typed through the send
// route and the model's answer on the pane's screen.
TEST_F(AppE2E, ClaudePaneOnTheGatewayAnswersFromTheProvider) {
  const std::string claude = std::string(sourceRootPath()) + "/.tools/npm/bin/claude";
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << "claude CLI not installed: run scripts/setup";
  FakeAnthropic model;
  const std::string providerKey = "sk-ant-e2e-provider-key";
  Json cfg = Json::parse(R"({"providers":{"default":{"claude":"local"},"items":[]}})");
  cfg["providers"]["items"].push_back(
      {{"name", "local"}, {"key", "local"}, {"protocol", "anthropic"}, {"url", model.url()}, {"apiKey", providerKey}});
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai").has_value());
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/global.json", toJSON(cfg), 0600).has_value());
  // Where a user's global npm install puts it.
  ASSERT_TRUE(mkdirAll(home_ + "/.npm-global/bin").has_value());
  ASSERT_EQ(::symlink(claude.c_str(), (home_ + "/.npm-global/bin/claude").c_str()), 0);
  // No registry probe and no shell-wide proxy in the pane.
  startServer({}, {{"ZANU_MIRROR_DETECTED", "1"}, {"ZANU_GLOBAL_PROXY_ENABLED", "0"}});
  const std::string master = token();
  ASSERT_FALSE(master.empty());
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + master}};

  Json create = {{"agent_type", "claude"},
                 {"use_custom_gateway", true},
                 // Bypass mode is refused to root, which may run this test.
                 {"allow_all_actions", false},
                 {"reply_in_chinese", false},
                 // The start script's trust edit is skipped (a shell function stands in for
                 // node; Claude Code itself still runs on the real one), so the folder-trust
                 // dialog shows as it does when two panes rewrite ~/.claude.json at once.
                 {"init_script", "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1; node() { :; }"}};
  auto created = request("POST", "/api/panes/create", bearer, toJSON(create));
  ASSERT_EQ(created.status, 200) << created.body;
  Json c = parseJSON(created.body).value_or(Json());
  ASSERT_EQ(c["success"], true) << created.body;
  const std::string pane = c["pane_id"].get<std::string>();

  EXPECT_TRUE(eventually([&] { return server_->stderrText().contains("[claude-auto-confirm] " + pane + ":main.0 ready"); },
                         std::chrono::minutes(3), std::chrono::milliseconds(200)))
      << server_->stderrText();

  // The trust dialog was answered with "Yes, I trust this folder", never "No, exit": the
  // pinned Claude Code opens it on "No, exit", so the selection moved first.
  EXPECT_TRUE(server_->stderrText().contains("[claude-auto-confirm] " + pane + ":main.0 move selection to trust the folder"))
      << server_->stderrText();
  EXPECT_TRUE(server_->stderrText().contains("[claude-auto-confirm] " + pane + ":main.0 trust workspace"))
      << server_->stderrText();
  auto capture = [&] {
    auto cap = request("POST", "/api/tmux/capture", bearer, toJSON(Json{{"pane_id", pane}}));
    Json o = parseJSON(cap.body).value_or(Json::object());
    return o.is_object() ? o.value("output", std::string()) : std::string();
  };
  auto sent = request("POST", "/api/tmux/send", bearer, toJSON(Json{{"pane_id", pane}, {"text", "Say hello"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string screen;
  EXPECT_TRUE(eventually([&] {
    screen = capture();
    return screen.contains(FakeAnthropic::kAnswer);
  }, std::chrono::minutes(2), std::chrono::milliseconds(200)))
      << screen << "\n" << server_->stderrText();

  // The provider saw its own key and nothing the pane holds: no placeholder, no token.
  std::string paneEnv = readFile(home_ + "/zanu-ai/run/" + pane + ".env").value_or("");
  auto at = paneEnv.find("ZANU_API_TOKEN='");
  ASSERT_NE(at, std::string::npos) << paneEnv;
  const std::string agentToken = paneEnv.substr(at + 16, 64);
  ASSERT_EQ(agentToken.find('\''), std::string::npos) << paneEnv;
  auto seen = model.seen();
  ASSERT_FALSE(seen.empty());
  bool keyed = false;
  for (const auto& [headers, body] : seen) {
    keyed = keyed || headers.get("X-Api-Key") == providerKey;
    for (const auto& [name, values] : headers.all()) {
      for (const auto& v : values) {
        for (const std::string& secret : {std::string("ykyzez-omhk-izf-te"), master, agentToken}) {
          EXPECT_FALSE(v.contains(secret)) << name << ": " << v;
        }
      }
    }
    EXPECT_FALSE(body.contains(master));
    EXPECT_FALSE(body.contains(agentToken));
  }
  EXPECT_TRUE(keyed);
  // Nor does the server's log hold the provider's key or the pane's token.
  const std::string log = server_->stderrText();
  EXPECT_FALSE(log.contains(providerKey));
  EXPECT_FALSE(log.contains(agentToken));
  // The key is in global.json and in no other file: not in the recorded turns either. (grep
  // passes over the files Claude Code is still creating and removing.)
  auto holders = runProcess({"grep", "-rlsF", "-D", "skip", "--", providerKey, home_},
                            {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(trimSpace(holders.out), home_ + "/zanu-ai/global.json");
}

}  // namespace
}  // namespace zanu::test
