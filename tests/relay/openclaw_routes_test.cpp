// The OpenClaw routes: gateway information, the loopback provider relay and message sending,
// with a fake "openclaw" program on a private search path and a fake model upstream.
#include "relay/openclaw_routes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "gateway/openclaw_gateway.h"
#include "net/response_recorder.h"
#include "relay/retry_transport.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/token_route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using test::FakeReply;
using test::FakeUpstream;

// Each call of the fake appends its arguments as "[a][b]..." to calls; its answers come from
// files the test writes: dashboard.out, send.out, send.code, and send.sleep (seconds).
constexpr const char* kFakeOpenClaw = R"sh(#!/bin/sh
d="$FAKE_OPENCLAW_DIR"
{ for a in "$@"; do printf '[%s]' "$a"; done; printf '\n'; } >> "$d/calls"
case "$1" in
  gateway) echo "fake gateway starting"; exit 0 ;;
  dashboard) cat "$d/dashboard.out" 2>/dev/null; exit 0 ;;
esac
cat "$d/send.out" 2>/dev/null
if [ -f "$d/send.sleep" ]; then sleep "$(cat "$d/send.sleep")"; fi
exit "$(cat "$d/send.code" 2>/dev/null || echo 0)"
)sh";

// A loopback port bound now and listening only once listen() is called.
class LateListener {
 public:
  LateListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LateListener() { ::close(fd_); }
  void listen() { EXPECT_EQ(::listen(fd_, 16), 0); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class OpenClawRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OPENCLAW_PORT", "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_CONFIG_PATH"}) unsetEnv(v);
    home_.initDatabase();
    fakeDir_ = home_.home() + "/fakebin";
    ASSERT_TRUE(mkdirAll(fakeDir_).has_value());
    ASSERT_TRUE(writeFileAtomic(fakeDir_ + "/openclaw", kFakeOpenClaw, 0755).has_value());
    oldPath_ = getEnv("PATH").value_or("");
    setEnv("PATH", fakeDir_ + ":" + oldPath_);
    setEnv("FAKE_OPENCLAW_DIR", fakeDir_);
    setOpenClawGatewayStartWait(std::chrono::milliseconds(200));
    server_ = std::make_unique<test::TokenRouteServer>(registerOpenClawRoutes);
  }
  void TearDown() override {
    setEnv("PATH", oldPath_);
    for (const char* v : {"OPENCLAW_PORT", "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_CONFIG_PATH", "FAKE_OPENCLAW_DIR"}) {
      unsetEnv(v);
    }
    setOpenClawGatewayStartWait(std::chrono::seconds(12));
  }
  void fakeFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(fakeDir_ + "/" + name, text).has_value());
  }
  std::string calls() const { return readFile(fakeDir_ + "/calls").value_or(""); }
  void homeFile(const std::string& rel, const std::string& text) {
    std::string path = home_.home() + "/" + rel;
    ASSERT_TRUE(mkdirAll(pathDir(path)).has_value());
    ASSERT_TRUE(writeFileAtomic(path, text).has_value());
  }
  test::TestResponse send(const std::string& body) { return server_->call("POST", "/api/openclaw/message/send", body); }

  test::TempHome home_;
  std::string fakeDir_, oldPath_;
  std::unique_ptr<test::TokenRouteServer> server_;
};

TEST_F(OpenClawRoutes, GatewayInfoUsesTheForwardedAddress) {
  test::TestServer gateway([](ResponseWriter& w, Request&) { w.write("ok"); });
  setEnv("OPENCLAW_PORT", std::to_string(gateway.port()));
  setEnv("OPENCLAW_GATEWAY_TOKEN", " tok ");
  test::TestRequest req;
  req.target = "/api/openclaw/gateway";
  req.headers = {{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "a.example, b.example"}};
  auto r = server_->request(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ws_url":"wss://a.example/openclaw/","token":"tok","session_key":"main"})"
                    "\n");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");

  // A plain connection without forwarding headers: "ws" and the request's own host.
  auto plain = server_->call("GET", "/api/openclaw/gateway");
  EXPECT_EQ(Json::parse(plain.body)["ws_url"], "ws://127.0.0.1:" + std::to_string(server_->port()) + "/openclaw/");
  EXPECT_TRUE(calls().empty()) << calls();  // a running gateway is never started again
}

TEST_F(OpenClawRoutes, GatewayInfoRefusesWithoutGatewayOrToken) {
  test::RefusedPort down;
  setEnv("OPENCLAW_PORT", std::to_string(down.port()));
  setEnv("OPENCLAW_GATEWAY_TOKEN", "tok");
  // No "openclaw" to start: only one test ever runs a fake "openclaw gateway run", since the
  // start is skipped while any such process is seen.
  setEnv("PATH", oldPath_);
  auto notReady = server_->call("GET", "/api/openclaw/gateway");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "{\"detail\":\"openclaw_gateway_not_ready\"}\n");
  setEnv("PATH", fakeDir_ + ":" + oldPath_);

  test::TestServer gateway([](ResponseWriter& w, Request&) { w.write("ok"); });
  setEnv("OPENCLAW_PORT", std::to_string(gateway.port()));
  unsetEnv("OPENCLAW_GATEWAY_TOKEN");
  fakeFile("dashboard.out", "Dashboard: http://127.0.0.1/ (no token here)\n");
  auto noToken = server_->call("GET", "/api/openclaw/gateway");
  EXPECT_EQ(noToken.status, 503);
  EXPECT_EQ(noToken.body, "{\"detail\":\"openclaw_gateway_token_not_ready\"}\n");
}

// A gateway that is down is started through "openclaw gateway run", which logs to a private
// file in the logs folder; the caller waits until the port opens. (A start is skipped while any
// such process is seen, so an attempt may find another test's and give up: it is repeated.)
TEST_F(OpenClawRoutes, EnsureStartsTheGatewayAndWaitsForItsPort) {
  LateListener port;
  setEnv("OPENCLAW_PORT", std::to_string(port.port()));
  setOpenClawGatewayStartWait(std::chrono::seconds(5));
  std::atomic<bool> stop{false};
  std::thread opener([&] {
    while (!stop && calls().find("[gateway][run]") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stop) port.listen();
  });
  bool ready = false;
  for (int attempt = 0; attempt < 6 && !ready; ++attempt) ready = ensureOpenClawGatewayReady();
  stop = true;
  opener.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(calls(), "[gateway][run]\n");
  const std::string log = statePaths().logsDir + "/openclaw-gateway.log";
  EXPECT_TRUE(test::eventually([&] { return readFile(log).value_or("").find("fake gateway starting") != std::string::npos; }));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Open now: no second start.
  EXPECT_TRUE(ensureOpenClawGatewayReady());
  EXPECT_EQ(calls(), "[gateway][run]\n");
}

TEST_F(OpenClawRoutes, TokenComesFromEnvironmentConfigOrDashboard) {
  struct Case {
    std::string env, config, dashboard, want;
  };
  const std::vector<Case> cases = {
      {" e1 ", R"({"gateway":{"auth":{"token":"c1"}}})", "#token=d1", "e1"},
      {"", R"({"gateway":{"auth":{"token":" c1 "}}})", "#token=d1", "c1"},
      {"", R"({"gateway":{"auth":" c2 "}})", "#token=d1", "c2"},
      {"", R"({"gateway":{"auth":{"token":5}}})", "open http://x/#token=a%26b%2Bc+d now\n", "a&b+c d"},
      {"", R"({"gateway":"x"})", "#token= \n#token=second", "second"},
      {"", "{broken", "#token=%zz", "%zz"},
      {"", "", "nothing", ""},
  };
  const std::string configPath = home_.home() + "/oc/openclaw.json";
  setEnv("OPENCLAW_CONFIG_PATH", configPath);
  for (const Case& c : cases) {
    if (c.env.empty()) {
      unsetEnv("OPENCLAW_GATEWAY_TOKEN");
    } else {
      setEnv("OPENCLAW_GATEWAY_TOKEN", c.env);
    }
    ::unlink(configPath.c_str());
    if (!c.config.empty()) homeFile("oc/openclaw.json", c.config);
    fakeFile("dashboard.out", c.dashboard);
    EXPECT_EQ(resolveOpenClawGatewayToken(), c.want) << c.config << " / " << c.dashboard;
  }
  // Without the variable the file in the home folder is read.
  unsetEnv("OPENCLAW_CONFIG_PATH");
  homeFile(".openclaw/openclaw.json", R"({"gateway":{"auth":{"token":"home-token"}}})");
  EXPECT_EQ(readOpenClawTokenFromConfig(), "home-token");
  EXPECT_NE(calls().find("[dashboard][--no-open]"), std::string::npos);
}

// The dashboard is asked through a login shell: a program only the user's profile puts on the
// search path is found, and the server's own search path is still looked at first.
TEST_F(OpenClawRoutes, DashboardTokenThroughALoginShell) {
  const std::string profileBin = home_.home() + "/profilebin";
  ASSERT_TRUE(mkdirAll(profileBin).has_value());
  ASSERT_TRUE(writeFileAtomic(profileBin + "/openclaw", "#!/bin/sh\necho 'open http://x/#token=from-profile'\n", 0755)
                  .has_value());
  homeFile(".bash_profile", "export PATH=\"$HOME/profilebin:$PATH\"\n");
  fakeFile("dashboard.out", "#token=from-server-path");
  EXPECT_EQ(readOpenClawTokenFromDashboard(), "from-server-path");
  setEnv("PATH", oldPath_);
  EXPECT_EQ(readOpenClawTokenFromDashboard(), "from-profile");
}

TEST_F(OpenClawRoutes, SessionKeyPrefersTheNewestDirectSession) {
  const std::string sessions = ".openclaw-w-1001/agents/main/sessions/sessions.json";
  const std::string accounts = ".openclaw-w-1001/openclaw-weixin/accounts/";
  EXPECT_EQ(resolvePreferredOpenClawSessionKey(), "main");

  homeFile(accounts + "a.json", R"({"userId":" UserA "})");
  homeFile(accounts + "b.json", R"({"userId":"userB"})");
  homeFile(accounts + "c.sync.json", R"({"userId":"sync"})");
  homeFile(accounts + "d.context-tokens.json", R"({"userId":"ctx"})");
  ASSERT_TRUE(mkdirAll(home_.home() + "/" + accounts + "z.json").has_value());  // a folder: skipped
  EXPECT_EQ(resolvePreferredOpenClawSessionKey(), "agent:main:openclaw-weixin:direct:userb");

  // Sessions without the prefix never count; the account still decides.
  homeFile(sessions, R"({"agent:main:other":{"updatedAt":99},"main":{"updatedAt":100}})");
  EXPECT_EQ(resolvePreferredOpenClawSessionKey(), "agent:main:openclaw-weixin:direct:userb");

  homeFile(sessions, R"({"agent:main:openclaw-weixin:direct:y":{"updatedAt":5},
      "agent:main:openclaw-weixin:direct:x":{"updatedAt":5},"agent:main:openclaw-weixin:direct:old":{"updatedAt":1},
      "agent:main:other":{"updatedAt":99}})");
  EXPECT_EQ(resolvePreferredOpenClawSessionKey(), "agent:main:openclaw-weixin:direct:x");

  homeFile(sessions, "not json");
  homeFile(accounts + "b.json", R"({"userId":"  "})");
  EXPECT_EQ(resolvePreferredOpenClawSessionKey(), "main");  // the last account has no user
}

// The master's OpenClaw profile is written by OpenClaw and the agent that runs it: a link as the
// profile folder, as the accounts folder or as an account file is not followed, and a named
// pipe as the sessions file is not waited on; a plain account beside them still counts.
TEST_F(OpenClawRoutes, SessionKeyFollowsNoLinkInTheProfile) {
  namespace fs = std::filesystem;
  const std::string h = home_.home();
  const std::string profile = h + "/.openclaw-w-1001";
  const std::string outside = h + "/outside";
  ASSERT_TRUE(mkdirAll(outside + "/agents/main/sessions"));
  ASSERT_TRUE(mkdirAll(outside + "/openclaw-weixin/accounts"));
  ASSERT_TRUE(writeFileAtomic(outside + "/agents/main/sessions/sessions.json",
                              R"({"agent:main:openclaw-weixin:direct:stolen":{"updatedAt":9}})"));
  ASSERT_TRUE(writeFileAtomic(outside + "/openclaw-weixin/accounts/z.json", R"({"userId":"outsider"})"));
  enum class Trap { ProfileLink, AccountsLink, AccountFileLink, SessionsPipe };
  struct Case {
    const char* name;
    Trap trap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link as the profile folder", Trap::ProfileLink, "main"},
      {"link as the accounts folder", Trap::AccountsLink, "main"},
      {"link as the last account file", Trap::AccountFileLink, "agent:main:openclaw-weixin:direct:plain"},
      {"named pipe as the sessions file", Trap::SessionsPipe, "agent:main:openclaw-weixin:direct:plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile);
    switch (c.trap) {
      case Trap::ProfileLink: ASSERT_EQ(::symlink(outside.c_str(), profile.c_str()), 0); break;
      case Trap::AccountsLink:
        ASSERT_TRUE(mkdirAll(profile + "/openclaw-weixin"));
        ASSERT_EQ(::symlink((outside + "/openclaw-weixin/accounts").c_str(), (profile + "/openclaw-weixin/accounts").c_str()), 0);
        break;
      case Trap::AccountFileLink:
        homeFile(".openclaw-w-1001/openclaw-weixin/accounts/a.json", R"({"userId":"plain"})");
        ASSERT_EQ(::symlink((outside + "/openclaw-weixin/accounts/z.json").c_str(),
                            (profile + "/openclaw-weixin/accounts/z.json").c_str()), 0);
        break;
      case Trap::SessionsPipe:
        homeFile(".openclaw-w-1001/openclaw-weixin/accounts/a.json", R"({"userId":"plain"})");
        ASSERT_TRUE(mkdirAll(profile + "/agents/main/sessions"));
        ASSERT_EQ(::mkfifo((profile + "/agents/main/sessions/sessions.json").c_str(), 0600), 0);
        break;
    }
    // A pipe waited on never answers: returning at all is the check.
    EXPECT_EQ(resolvePreferredOpenClawSessionKey(), c.want);
  }
}

TEST_F(OpenClawRoutes, SendRunsTheProgramWithTheTenArguments) {
  fakeFile("send.out", "Sent via telegram\nMessage ID: 42\n");
  fakeFile("send.code", "1");
  auto r = send(R"({"pane_id":"w-1001:main.0","channel":"telegram","target":"123","message":"hi","timeout_seconds":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"profile":"w-1001","channel":"telegram","target":"123","message":"hi",)"
                    R"("message_id":"42","output":"Sent via telegram\nMessage ID: 42"})"
                    "\n");
  EXPECT_EQ(calls(), "[--profile][w-1001][message][send][--channel][telegram][--target][123][--message][hi]\n");

  // An option-like target or message can only be that value.
  ASSERT_TRUE(writeFileAtomic(fakeDir_ + "/calls", "").has_value());
  auto dashed = send(R"({"profile":" p_1 ","channel":"wx.work","target":"--help","message":"-rf me"})");
  ASSERT_EQ(dashed.status, 200) << dashed.body;
  EXPECT_EQ(calls(), "[--profile][p_1][message][send][--channel][wx.work][--target=--help][--message=-rf me]\n");

  // Finished without "Sent via": answered, not an error.
  fakeFile("send.out", "queued\n");
  fakeFile("send.code", "0");
  auto quiet = send(R"({"profile":"p","channel":"c","target":"t","message":"m"})");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(Json::parse(quiet.body)["success"], false);
  EXPECT_FALSE(Json::parse(quiet.body).contains("message_id"));
}

TEST_F(OpenClawRoutes, SendFailuresAndRefusals) {
  fakeFile("send.out", "  boom \n");
  fakeFile("send.code", "2");
  auto failed = send(R"({"profile":"p","channel":"c","target":"t","message":"m"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"detail\":\"boom\"}\n");

  struct Case {
    std::string method, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "[1]", 400, "invalid request body"},
      {"POST", R"({"profile":5})", 400, "invalid request body"},
      {"POST", R"({"profile":"p","timeout_seconds":"9"})", 400, "invalid request body"},
      {"POST", R"({"channel":"c","target":"t","message":"m"})", 400, "profile or pane_id required"},
      {"POST", R"({"pane_id":"  ","channel":"c","target":"t","message":"m"})", 400, "profile or pane_id required"},
      {"POST", R"({"profile":"p","channel":"c","target":" ","message":"m"})", 400, "channel, target, message required"},
      {"POST", R"({"profile":"../x","channel":"c","target":"t","message":"m"})", 400, "invalid profile"},
      {"POST", R"({"pane_id":"w 1","channel":"c","target":"t","message":"m"})", 400, "invalid profile"},
      {"POST", R"({"profile":"p","channel":"--x y","target":"t","message":"m"})", 400, "invalid channel"},
  };
  ASSERT_TRUE(writeFileAtomic(fakeDir_ + "/calls", "").has_value());
  for (const Case& c : cases) {
    auto r = server_->call(c.method, "/api/openclaw/message/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("detail", ""), c.detail) << c.body;
  }
  EXPECT_EQ(calls(), "");  // none of them ran the program

  // The program missing from the search path: a failure with no output.
  setEnv("PATH", "/nonexistent");
  auto missing = send(R"({"profile":"p","channel":"c","target":"t","message":"m"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"detail\":\"\"}\n");
}

TEST_F(OpenClawRoutes, SendStopsAtItsLimit) {
  EXPECT_EQ(openclawSendTimeout(0), std::chrono::seconds(20));
  EXPECT_EQ(openclawSendTimeout(-3), std::chrono::seconds(20));
  EXPECT_EQ(openclawSendTimeout(7), std::chrono::seconds(7));
  EXPECT_EQ(openclawSendTimeout(500), std::chrono::seconds(120));

  fakeFile("send.out", "partial\n");
  fakeFile("send.sleep", "60");
  std::optional<std::string> err;
  auto res = sendOpenClawMessage("p", "c", "t", "m", std::chrono::milliseconds(300), err);
  EXPECT_TRUE(res.timedOut);
  EXPECT_FALSE(res.success);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(res.output, "partial");
  EXPECT_EQ(toJSON(res.toJson()),
            R"({"success":false,"profile":"p","channel":"c","target":"t","message":"m","output":"partial","timed_out":true})");
}

TEST(OpenClawSendOutput, MarkersAreFoundAnywhere) {
  struct Case {
    std::string output, id;
    bool success;
  };
  const std::vector<Case> cases = {
      {"Sent via x\nMessage ID:\t abc-1 tail", "abc-1", true},
      {"Message ID:\n 7", "7", false},
      {"Message ID:   ", "", false},
      {"message id: 9 (sent via x)", "", false},
      {"prefix Sent viaX", "", true},
  };
  for (const auto& c : cases) {
    auto res = parseOpenClawMessageSendResult(" p ", "c", "t", "m", false, c.output);
    EXPECT_EQ(res.messageID, c.id) << c.output;
    EXPECT_EQ(res.success, c.success) << c.output;
    EXPECT_EQ(res.profile, "p");
  }
  EXPECT_EQ(firstForwardedHeaderValue(""), "");
  EXPECT_EQ(firstForwardedHeaderValue(" a , b"), "a");
  EXPECT_EQ(openclawProfileFromPaneID(" w-1001 "), "w-1001");
  EXPECT_EQ(openclawProfileFromPaneID("w-1002:main.0"), "w-1002");
  EXPECT_EQ(openclawProfileFromPaneID(""), "");
}

class OpenClawProviderRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    Json cfg = {{"zanuAiUrl", upstream_.url()}, {"zanuAiapikey", "zk-legacy-123"}};
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
    server_ = std::make_unique<test::TokenRouteServer>(registerOpenClawRoutes);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

  test::TempHome home_;
  FakeUpstream upstream_;
  std::unique_ptr<test::TokenRouteServer> server_;
};

TEST_F(OpenClawProviderRelay, RelaysToTheLegacyProviderWithRetries) {
  upstream_.script({FakeUpstream::json(429, R"({"error":"busy"})", {{"Retry-After", "0"}}),
                    FakeUpstream::json(200, R"({"id":"c1","choices":[]})")});
  const std::string body = R"({"model":"gpt-5.5","messages":[{"role":"user","content":"hi"}]})";
  test::TestRequest req;
  req.method = "POST";
  req.target = "/api/openclaw/provider/v1/chat/completions?x=1";
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer caller-key"},
                 {"X-Stainless-Os", "Linux"},
                 {"X-Zanu-Adapt-Responses-To-ChatCompletions", "1"}};
  auto r = test::httpRequest(url(req.target), req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":"c1","choices":[]})");

  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/v1/chat/completions");  // not doubled under the base's "/v1"
    EXPECT_EQ(s.query, "x=1");
    EXPECT_EQ(s.body, body);
    EXPECT_EQ(s.headers.get("Authorization"), "Bearer zk-legacy-123");
    EXPECT_FALSE(s.headers.has("X-Stainless-Os"));
    EXPECT_FALSE(s.headers.has("X-Zanu-Adapt-Responses-To-ChatCompletions"));
  }
  // Nothing is recorded for the agent name.
  EXPECT_FALSE(std::filesystem::exists(statePaths().workersDir + "/openclaw"));
}

TEST_F(OpenClawProviderRelay, RefusesOutsidePeersPagesAndBadTargets) {
  upstream_.script({FakeUpstream::json(200, "{}")});
  Request outside;
  outside.method = "POST";
  outside.path = "/api/openclaw/provider/v1/chat/completions";
  outside.remoteAddr = "192.168.1.5:4000";
  outside.header.set("X-Forwarded-For", "127.0.0.1");
  ResponseRecorder w;
  handleOpenClawProviderProxy(w, outside);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(Json::parse(w.body)["detail"], "openclaw_provider_proxy_loopback_only");

  test::TestRequest page;
  page.method = "POST";
  page.target = "/api/openclaw/provider/v1/models";
  page.headers = {{"Origin", "http://evil.example"}};
  auto fromPage = test::httpRequest(url(page.target), page);
  EXPECT_EQ(fromPage.status, 403);
  EXPECT_EQ(upstream_.hits(), 0u);

  // The bare prefix reaches the base address itself.
  auto root = test::httpGet(url("/api/openclaw/provider/"));
  EXPECT_EQ(root.status, 200) << root.body;
  ASSERT_EQ(upstream_.hits(), 1u);
  EXPECT_EQ(upstream_.requests()[0].path, "/v1/");

  ASSERT_TRUE(writeGlobalJSONConfig(Json{{"zanuAiUrl", "ftp://nowhere"}}).has_value());
  auto invalid = test::httpGet(url("/api/openclaw/provider/v1/models"));
  EXPECT_EQ(invalid.status, 503);
  EXPECT_EQ(Json::parse(invalid.body)["detail"], "openclaw_provider_proxy_target_invalid");

  test::RefusedPort refused;
  ASSERT_TRUE(writeGlobalJSONConfig(Json{{"zanuAiUrl", refused.url()}}).has_value());
  setAIGatewayRetrySleep([](const std::function<bool()>&, std::chrono::milliseconds) { return true; });
  auto unreachable = test::httpGet(url("/api/openclaw/provider/v1/models"));
  setAIGatewayRetrySleep({});
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(Json::parse(unreachable.body)["detail"], "ai_gateway_proxy_upstream_error");
}

}  // namespace
}  // namespace zanu
