// Drives the built binary as a user would: flags, liveness routes, CORS, gzip, signals.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/fd.h"
#include "base/strings.h"
#include "net/websocket.h"
#include "support/http_test_client.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/ws_test_client.h"

namespace zanu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CurlReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Uses the curl program: what a user would point at the server.
CurlReply curlDo(const std::string& url, std::vector<std::string> extra = {}) {
  char tmpl[] = "/tmp/zanu-curl-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-D", dir + "/h", "-o",
                                   dir + "/b"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  runProcess(argv, {.timeout = std::chrono::seconds(15)});
  CurlReply r;
  std::string head = readFile(dir + "/h").value_or("");
  r.body = readFile(dir + "/b").value_or("");
  for (const auto& line : splitString(head, "\r\n")) {
    if (line.starts_with("HTTP/")) {
      auto parts = splitFields(line);
      if (parts.size() >= 2) r.status = std::atoi(parts[1].c_str());
      r.headers.clear();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers[toLowerASCII(line.substr(0, colon))] = trimSpace(line.substr(colon + 1));
  }
  removeTestDir(dir);
  return r;
}


class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    server_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    removeTestDir(home_);
  }
  // Starts the server on a free port and waits for it.
  void startServer(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                   const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(startOnFreePort(server_, port_, home_, std::move(args), env, host))
        << (server_ ? server_->stderrText() : "");
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(E2E, VersionPrintsIdentityAndCreatesNothing) {
  auto r = runBinary(home_, {"--version", "--port", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zanu-code 2.2.18\n");
  EXPECT_FALSE(fileExists(home_ + "/zanu-ai/db/data.db"));
}

TEST_F(E2E, NoHomeFolderEndsStartUp) {
  auto r = runBinary(home_, {"--version"}, {{"HOME", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("[startup] failed to resolve home directory for zanu root "
                               "\"~/zanu-ai\": $HOME is not defined"));
}

TEST_F(E2E, HelpIsTheUsageText) {
  auto r = runBinary(home_, {"--port", "1", "--help"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.out.ends_with("\n"));
  auto lines = splitString(r.out.substr(0, r.out.size() - 1), "\n");
  EXPECT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines.back(), "\t  SQLITE_PATH   SQLite database file (default: " + home_ + "/zanu-ai/db/data.db)");
}

TEST_F(E2E, PortFollowedByHelpFailsToListen) {
  auto r = runBinary(home_, {"--port", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, Not(HasSubstr("Usage")));
  auto lines = splitString(trimSpace(r.err), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("--help"));
}

TEST_F(E2E, SubcommandsNotInThisBuildExitTwo) {
  for (const char* word : {"audit", "mitm", "reseed-memory"}) {
    auto r = runBinary(home_, {word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_THAT(r.err, HasSubstr(word));
  }
}

TEST_F(E2E, HealthAndPing) {
  startServer();
  auto h = curlDo(url("/health"));
  EXPECT_EQ(h.status, 200);
  auto health = parseJSON(h.body);
  ASSERT_TRUE(health.has_value()) << h.body;
  EXPECT_EQ((*health)["status"], "ok");
  EXPECT_EQ((*health)["source"], "zanu-code");
  EXPECT_EQ((*health)["version"], "2.2.18");
  EXPECT_EQ((*health)["pid"], server_->pid());
  EXPECT_GE((*health)["uptime_sec"].get<int64_t>(), 0);
  EXPECT_GT((*health)["mem_bytes"].get<int64_t>(), 0);
  EXPECT_GE((*health)["threads"].get<int64_t>(), 1);
  EXPECT_TRUE((*health)["agents_count"].is_number_integer());
  // The reply is the JSON writer's own rendering of the document, key order included.
  EXPECT_EQ(h.body, toJSON(*health) + "\n");
  EXPECT_TRUE(h.body.starts_with(R"({"status":"ok","source":"zanu-code","version":"2.2.18","pid":)")) << h.body;
  auto api = curlDo(url("/api/health"), {"-X", "POST"});
  EXPECT_EQ(api.status, 200);
  auto p = curlDo(url("/api/ping"));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "{\"status\":\"ok\",\"version\":\"2.2.18\",\"source\":\"zanu-code\"}\n");
}

// Whether the server closed this client's connection (its end reads as end of stream).
bool closedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST_F(E2E, RunningOutOfDescriptorsRefusesConnectionsAndRecovers) {
  startServer();
  ASSERT_EQ(curlDo(url("/health")).status, 200);
  const int idle = openDescriptorCount(server_->pid());
  ASSERT_GT(idle, 0);
  // Far fewer descriptors than clients; the server may not raise it again.
  const rlim_t limit = static_cast<rlim_t>(idle + 100);
  rlimit tight{limit, limit};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  std::vector<int> clients;
  for (int i = 0; i < 600; ++i) {
    int fd = connectLoopback(port_);
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_GT(clients.size(), 300u);
  // What it cannot hold it closes, instead of leaving clients waiting or ending.
  EXPECT_TRUE(eventually([&] {
    return std::count_if(clients.begin(), clients.end(), closedByServer) > 100;
  })) << server_->stderrText();
  EXPECT_TRUE(server_->running());
  for (int fd : clients) ::close(fd);

  EXPECT_TRUE(eventually([&] { return curlDo(url("/health")).status == 200; }));
  EXPECT_TRUE(eventually([&] { return openDescriptorCount(server_->pid()) <= idle + 10; }))
      << openDescriptorCount(server_->pid()) << " open, " << idle << " when idle";
  EXPECT_TRUE(server_->running());
  // One line for the whole burst.
  std::string log = server_->stderrText();
  size_t lines = 0;
  for (size_t at = log.find("[http] cannot take a connection"); at != std::string::npos;
       at = log.find("[http] cannot take a connection", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(E2E, CorsPreflightAndOrigins) {
  startServer();
  std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto ok = curlDo(url("/no/such"), {"-X", "OPTIONS", "-H", "Origin: " + origin});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.headers["access-control-allow-origin"], origin);
  EXPECT_EQ(ok.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(ok.headers["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(ok.headers["access-control-allow-headers"], "Authorization, Content-Type, Accept");
  auto bad = curlDo(url("/no/such"), {"-X", "OPTIONS", "-H", "Origin: http://evil.example"});
  EXPECT_EQ(bad.status, 204);
  EXPECT_EQ(bad.headers.count("access-control-allow-origin"), 0u);
  // A route with the per-route layer adds X-Agent-Show-Id.
  auto ping = curlDo(url("/api/ping"), {"-H", "Origin: http://localhost:" + std::to_string(port_)});
  EXPECT_EQ(ping.headers["access-control-allow-headers"],
            "Authorization, Content-Type, Accept, X-Agent-Show-Id");
}

TEST_F(E2E, GzipOnlyForSuccessfulJSON) {
  startServer();
  auto z = curlDo(url("/api/ping"), {"-H", "Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.headers["content-encoding"], "gzip");
  EXPECT_EQ(z.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(z.headers.count("content-length"), 0u);
  EXPECT_EQ(gunzip(z.body), "{\"status\":\"ok\",\"version\":\"2.2.18\",\"source\":\"zanu-code\"}\n");
  auto plain = curlDo(url("/api/ping"));
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  // An error reply is never compressed.
  auto err = curlDo(url("/api/auth/tokens"), {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(err.status, 401);
  EXPECT_EQ(err.headers.count("content-encoding"), 0u);
  EXPECT_EQ(err.body, "{\"detail\":\"Not authenticated\"}\n");
}

TEST_F(E2E, DotSegmentsRedirectToCleanPath) {
  startServer();
  auto r = curlDo(url("/x/../api/ping?a=1"), {"--path-as-is"});
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/api/ping?a=1");
}

TEST_F(E2E, SighupIgnoredSigtermStops) {
  startServer();
  server_->signal(SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(curlDo(url("/api/ping")).status, 200);
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0);
  EXPECT_THAT(server_->stderrText(), HasSubstr("[shutdown] stopping..."));
}

TEST_F(E2E, BindHostFollowsContainerAndLocal) {
  startServer({}, {{"K_SERVICE", "x"}}, "127.0.0.1");
  EXPECT_THAT(server_->stderrText(), HasSubstr("zanu-code starting on 0.0.0.0:" + std::to_string(port_)));
  EXPECT_THAT(server_->stderrText(), HasSubstr("[startup] mode=container"));
  EXPECT_THAT(server_->stderrText(), HasSubstr("URL:   http://127.0.0.1:" + std::to_string(port_) + "/?token="));
  server_.reset();
  startServer({"--local"}, {{"K_SERVICE", "x"}});
  EXPECT_THAT(server_->stderrText(), HasSubstr("zanu-code starting on 127.0.0.1:" + std::to_string(port_)));
}

TEST_F(E2E, TokenCreatedOnceAndKept) {
  startServer();
  std::string path = home_ + "/zanu-ai/global.json";
  auto cfg = parseJSON(readFile(path).value_or(""));
  ASSERT_TRUE(cfg.has_value());
  std::string token = (*cfg)["api_token"];
  EXPECT_TRUE(token.size() == 37 && token.starts_with("zanu_")) << token;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(server_->stderrText(), HasSubstr("  Token: " + token));
  server_->signal(SIGTERM);
  server_->wait();
  startServer();
  EXPECT_EQ((*parseJSON(readFile(path).value_or("")))["api_token"], token);
  auto list = curlDo(url("/api/auth/tokens"), {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(list.status, 200);
}

// A global.json that does not parse is logged and left as it is; start-up goes on with the
// environment's token, else with a new one that serves this run only.
TEST_F(E2E, DamagedGlobalConfigIsLeftAsItIs) {
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai"));
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/global.json", "{broken", 0600));
  startServer({}, {{"ZANU_API_TOKEN", "e2e-env-token"}});
  EXPECT_THAT(server_->stderrText(), HasSubstr("[startup] global.json is unreadable ("));
  EXPECT_EQ(curlDo(url("/api/auth/tokens"), {"-H", "Authorization: Bearer e2e-env-token"}).status, 200);
  server_.reset();

  startServer();
  const std::string log = server_->stderrText();
  EXPECT_THAT(log, HasSubstr("); it is left as it is"));
  const size_t at = log.find("  Token: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string token = log.substr(at + 9, log.find('\n', at) - at - 9);
  EXPECT_EQ(curlDo(url("/api/auth/tokens"), {"-H", "Authorization: Bearer " + token}).status, 200);
  EXPECT_EQ(curlDo(url("/api/auth/tokens"), {"-H", "Authorization: Bearer e2e-env-token"}).status, 401);
  EXPECT_EQ(readFile(home_ + "/zanu-ai/global.json"), "{broken");
}

// A second server on a taken port ends at once with the listen error: no banner, no token
// written, no tmux session.
TEST_F(E2E, TakenPortEndsStartUpBeforeAnythingStarts) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto r = runBinary(home_, {"--port", std::to_string(port), "--local"});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[startup] listen tcp 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_THAT(toLowerASCII(r.err), HasSubstr("address already in use"));
  EXPECT_THAT(r.err, Not(HasSubstr("Token:")));
  EXPECT_THAT(r.err, Not(HasSubstr("[startup] mode=")));
  EXPECT_FALSE(fileExists(home_ + "/zanu-ai/global.json"));
  ProcessOptions o;
  o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
  EXPECT_EQ(trimSpace(runProcess({"tmux", "list-sessions", "-F", "#{session_name}"}, o).out), "");
}

TEST_F(E2E, StartupClearsPaneStatusAndServesPollData) {
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/db"));
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/db/kv.json",
                              R"({"other":"kept","pane_status_map":"{}"})", 0600));
  // No Redis: the file store holds the map.
  startServer({}, {{"REDIS_PORT", std::to_string(freeLoopbackPort())}});
  auto logged = [&](const std::string& line) {
    return server_->stderrText().find(line) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return logged("[watcher] disabled\n"); })) << server_->stderrText();
  ASSERT_TRUE(eventually([&] { return logged("[tmux-health] started | interval=30s\n"); }));
  EXPECT_EQ(readFile(home_ + "/zanu-ai/db/kv.json"), std::optional<std::string>(R"({"other":"kept"})"));

  auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or(""));
  ASSERT_TRUE(cfg.has_value());
  std::string auth = "Authorization: Bearer " + getString(*cfg, "api_token");
  auto poll = curlDo(url("/api/poll?pane_id=w-1001:main.0"), {"-H", auth});
  EXPECT_EQ(poll.status, 200);
  auto j = parseJSON(poll.body);
  ASSERT_TRUE(j.has_value()) << poll.body;
  EXPECT_EQ((*j)["pane_id"], "w-1001");
  EXPECT_EQ((*j)["system_resources"]["cpu_cores"],
            std::stoll(trimSpace(runProcess({"nproc"}).out)));
  EXPECT_EQ(curlDo(url("/api/poll"), {"-H", auth, "-X", "POST"}).status, 405);
  EXPECT_EQ(curlDo(url("/api/poll")).status, 401);
  auto res = curlDo(url("/api/system/resources"), {"-H", auth});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(parseJSON(res.body).value_or(Json()).contains("load_1")) << res.body;
}

// The built-in agents started during start-up reach this server, on the port it was given.
TEST_F(E2E, BuiltInAgentsTalkToThePortGiven) {
  startServer();
  const std::string boot = home_ + "/zanu-ai/workers/w-997/.zanu/boot.sh";
  ASSERT_TRUE(eventually([&] { return readFile(boot).value_or("").find("zanu-repl") != std::string::npos; }))
      << server_->stderrText();
  const std::string script = readFile(boot).value_or("");
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_THAT(script, HasSubstr("--server '" + base + "'"));
  EXPECT_THAT(script, HasSubstr("ZANU_ANTHROPIC_BASE_URL='" + base + "/api/ai-gateway/anthropic/w-997'"));
  EXPECT_THAT(script, Not(HasSubstr(":8008")));
}

// A browser window on the event hub: the sampler's pushes, its poll data, a push from the API.
TEST_F(E2E, BrowserWindowOnTheEventHub) {
  const std::string token = "e2e-hub-token";
  startServer({}, {{"ZANU_API_TOKEN", token}});
  WsTestOptions o;
  o.token = token;
  o.clientID = "win-1";
  o.origin = "http://127.0.0.1:" + std::to_string(port_);
  auto c = WsTestClient::dial(chatWsURL(port_, "w-1001:main.0", o), o);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->waitType("system_resources")) << server_->stderrText();
  ASSERT_TRUE((*c)->sendEvent("poll_request"));
  ASSERT_TRUE((*c)->waitType("poll_data"));
  Json poll = (*c)->framesOfType("poll_data").at(0)["data"];
  EXPECT_EQ(poll["pane_id"], "w-1001");
  EXPECT_EQ(poll["success"], true);

  auto pushed = curlDo(url("/api/chat/push"), {"-H", "Authorization: Bearer " + token, "-d",
                                               R"({"client_id":"win-1","type":"hello","data":{"n":1}})"});
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, "{\"mode\":\"direct\",\"success\":true}\n");
  ASSERT_TRUE((*c)->waitType("hello"));
  auto clients = curlDo(url("/api/chat/clients"), {"-H", "Authorization: Bearer " + token});
  auto list = parseJSON(clients.body);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << clients.body;
  EXPECT_EQ((*list)[0]["client_id"], "win-1");
  EXPECT_THAT(server_->stderrText(), HasSubstr("[chat-ws] connect master_agent_id=w-1001 client_id=win-1 clients=1"));
}

// Every descriptor of the running server closes on exec: the listening socket, a kept-alive
// connection, the sockets of a window on the event hub and of an attached terminal, the
// database and the logs. A program the server starts, by whatever road, inherits none of them.
// Libraries' socket pairs are no exception (libcurl's wake-up pairs live as long as the threads
// that made them). The failure names what each inherited descriptor is.
TEST_F(E2E, EveryDescriptorOfTheServerClosesOnExec) {
  const std::string token = "e2e-cloexec-token";
  startServer({}, {{"ZANU_API_TOKEN", token}});
  auto created = httpPost(url("/api/panes/create"), R"({"agent_type":"codex"})",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session = parseJSON(created.body).value_or(Json::object()).value("session", "");
  ASSERT_FALSE(session.empty()) << created.body;
  WsTestOptions term;
  term.headers.set("Sec-WebSocket-Protocol", "webtty");
  auto terminal = WsTestClient::dial("ws://127.0.0.1:" + std::to_string(port_) + "/termd/" + session + "/ws?token=" + token, term);
  ASSERT_TRUE(terminal) << terminal.error().message;
  ASSERT_TRUE(eventually([&] { return (*terminal)->rawFrames().size() >= 3; })) << server_->stderrText();
  WsTestOptions window;
  window.token = token;
  window.clientID = "win-1";
  window.origin = url("");
  auto hub = WsTestClient::dial(chatWsURL(port_, "w-1001:main.0", window), window);
  ASSERT_TRUE(hub) << hub.error().message;
  ASSERT_TRUE((*hub)->waitType("system_resources"));
  // A connection kept alive after its request was answered.
  const int fd = connectLoopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply;
  while (reply.find("\"source\":\"zanu-code\"}") == std::string::npos && recvAppend(fd, reply)) {
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;

  auto inherited = inheritableDescriptors(server_->pid());
  for (int standard : {0, 1, 2}) inherited.erase(standard);
  std::string listed;
  for (const auto& [n, what] : inherited) listed += fmt::format("\n  {} {}", n, describeDescriptor(server_->pid(), what));
  EXPECT_TRUE(inherited.empty()) << "descriptors a started program would inherit:" << listed;
  ::close(fd);
}

// Threads of process pid whose names start with one of the prefixes.
int namedThreads(int pid, const std::vector<std::string>& prefixes) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string name = readFile(e.path().string() + "/comm").value_or("");
    for (const auto& p : prefixes) {
      if (name.starts_with(p)) {
        n++;
        break;
      }
    }
  }
  return n;
}

// The process ids whose parent is pid.
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  const std::string parent = std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = readFile(e.path().string() + "/stat").value_or("");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = splitFields(stat.substr(close + 2));
    if (fields.size() > 1 && fields[1] == parent) out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

const std::vector<std::string> kTerminalThreads = {"termd-", "webtty-", "pty-waiter"};

class E2ETerminal : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    startServer({}, {{"ZANU_API_TOKEN", token_}});
    auto created = httpPost(url("/api/panes/create"), R"({"agent_type":"codex"})",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}});
    ASSERT_EQ(created.status, 200) << created.body;
    session_ = parseJSON(created.body).value_or(Json::object()).value("session", "");
    ASSERT_FALSE(session_.empty()) << created.body;
  }
  Result<std::unique_ptr<WsTestClient>> openTerminal() {
    WsTestOptions term;
    term.headers.set("Sec-WebSocket-Protocol", "webtty");
    return WsTestClient::dial("ws://127.0.0.1:" + std::to_string(port_) + "/termd/" + session_ + "/ws", term);
  }
  std::string opening() const { return toJSON(Json{{"Arguments", "?token=" + token_}, {"AuthToken", ""}}); }

  const std::string token_ = "e2e-terminal-token";
  std::string session_;
};

// Terminals that end at any moment (before their tmux client is attached, during their first
// frames, many at once) give back their threads, descriptors and children.
TEST_F(E2ETerminal, SessionsClosedAsTheyOpenLeaveNothing) {
  const int pid = server_->pid();
  {
    auto c = openTerminal();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE((*c)->send(opening()));
    ASSERT_TRUE(eventually([&] { return (*c)->rawFrames().size() >= 3; })) << server_->stderrText();
    (*c)->close();
  }
  ASSERT_TRUE(eventually([&] { return childrenOf(pid).empty() && namedThreads(pid, kTerminalThreads) == 0; }));
  const int fdsBefore = openDescriptorCount(pid);
  const int64_t threadsBefore = procStatusField(pid, "Threads");

  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> batch;
    for (int i = 0; i < 10; ++i) {
      batch.emplace_back([&] {
        Headers h;
        h.set("Sec-WebSocket-Protocol", "webtty");
        auto c = dialWebSocket("ws://127.0.0.1:" + std::to_string(port_) + "/termd/" + session_ + "/ws", h);
        if (!c) return;
        switch ((round + i) % 4) {
          case 0:
            (*c)->drop();
            break;
          case 1:
            (void)(*c)->write(opening());
            (*c)->drop();
            break;
          case 2:
            (void)(*c)->write(opening());
            (void)(*c)->write(R"(3{"columns":100,"rows":30})");
            (*c)->drop();
            break;
          default:
            (void)(*c)->write(opening());
            (void)(*c)->write(R"(3{"columns":100,"rows":30})");
            (*c)->close(1000, "", std::chrono::milliseconds(200));
        }
      });
    }
    for (auto& t : batch) t.join();
  }
  const auto limit = std::chrono::seconds(20);
  EXPECT_TRUE(eventually([&] { return namedThreads(pid, kTerminalThreads) == 0; }, limit))
      << namedThreads(pid, kTerminalThreads) << " terminal threads left";
  EXPECT_TRUE(eventually([&] { return childrenOf(pid).empty(); }, limit)) << childrenOf(pid).size() << " children left";
  EXPECT_TRUE(eventually([&] { return openDescriptorCount(pid) <= fdsBefore; }, limit))
      << openDescriptorCount(pid) << " descriptors against " << fdsBefore;
  // Request threads left idle by the burst end after the server's idle time (30 s).
  EXPECT_TRUE(eventually([&] { return procStatusField(pid, "Threads") <= threadsBefore; }, std::chrono::seconds(60)))
      << procStatusField(pid, "Threads") << " threads against " << threadsBefore;
  // Sessions ended are no longer counted among the pane's terminals: none was refused.
  EXPECT_THAT(server_->stderrText(), Not(HasSubstr("refused a terminal")));
}

// The tmux client of a terminal still open is ended and reaped before the server exits.
TEST_F(E2ETerminal, SigtermReapsTheTerminalsTmuxClient) {
  auto c = openTerminal();
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->send(opening()));
  ASSERT_TRUE(eventually([&] { return (*c)->rawFrames().size() >= 3; })) << server_->stderrText();
  std::vector<int> children;
  ASSERT_TRUE(eventually([&] {
    children = childrenOf(server_->pid());
    return children.size() == 1;
  }));
  const int child = children[0];
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(30000), 0) << server_->stderrText();
  // Reaped before the server ended: nothing of it is left, not even a zombie handed to init.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << "the tmux client outlived the server";
}

}  // namespace
}  // namespace zanu::test
