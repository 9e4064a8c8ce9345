#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "gateway/openclaw_gateway.h"
#include "mitm/proxy_routes.h"
#include "net/frame.h"
#include "net/websocket.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/route_server.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

// A console on loopback: answers "console <path>" and remembers what reached it; an upgrade
// becomes a WebSocket that echoes.
class FakeConsole {
 public:
  struct Seen {
    std::string method, path, query, host, body;
    Headers header;
  };
  FakeConsole()
      : server_([this](ResponseWriter& w, Request& r) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.rawPath, r.rawQuery, r.host, r.body, r.header});
          }
          if (!r.header.get("Upgrade").empty()) {
            auto ws = acceptWebSocket(w, r);
            if (!ws) return;
            while (auto m = (*ws)->read()) {
              if (!(*ws)->write("echo " + m->data)) break;
            }
            return;
          }
          if (r.rawPath == "/hang") {
            while (!w.clientGone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hangLeft = true;
            return;
          }
          if (r.rawPath == "/stream") {
            w.write("part1\n");
            w.flush();
            while (!release && !w.clientGone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            w.write("part2\n");
            return;
          }
          w.header().set("X-Console", "yes");
          w.write("console " + r.rawPath);
        }) {}
  Seen last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  int port() const { return server_.port(); }
  std::string url() const { return server_.url(""); }
  std::atomic<bool> release{false};
  std::atomic<bool> hangLeft{false};

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  test::TestServer server_;
};

struct ConsoleRoutes : ::testing::Test {
  ConsoleRoutes() {
    home.initDatabase();
    setEnv("ZANU_MITM_CONSOLE_URL", console.url());
    setEnv("OPENCLAW_PORT", std::to_string(gateway.port()));
    setEnv("OPENCLAW_GATEWAY_TOKEN", "a&b+c");
    server = std::make_unique<test::RouteServer>(registerConsoleRoutes);
    token = getFirstToken();
  }
  ~ConsoleRoutes() override {
    for (const char* v : {"ZANU_MITM_CONSOLE_URL", "OPENCLAW_PORT", "OPENCLAW_GATEWAY_TOKEN"}) unsetEnv(v);
  }
  test::TestResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                         const std::string& method = "GET", const std::string& body = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    req.body = body;
    return test::httpRequest("http://127.0.0.1:" + std::to_string(server->port()) + target, req);
  }

  test::TempHome home;
  FakeConsole console, gateway;
  std::unique_ptr<test::RouteServer> server;
  std::string token;
};

TEST_F(ConsoleRoutes, TrafficConsoleBehindTheToken) {
  auto r = get("/mitm/?token=" + token + "&x=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "console /");
  EXPECT_EQ(r.headers.get("X-Console"), "yes");
  EXPECT_EQ(r.headers.get("Set-Cookie"), "console_token=" + token + "; Path=/mitm; HttpOnly; SameSite=Strict");
  EXPECT_EQ(console.last().path, "/");
  EXPECT_EQ(console.last().query, "x=1");

  // The cookie alone passes; neither it nor a header token reaches the console.
  // Connection-level headers stay on this hop.
  r = get("/mitm/x/y?a=b",
          {{"Cookie", "theme=dark; console_token=" + token + "; lang=en"}, {"Connection", "X-Hop"}, {"X-Hop", "1"},
           {"Keep-Alive", "timeout=5"}, {"X-Keep", "2"}},
          "POST", "payload");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Set-Cookie"), "");
  FakeConsole::Seen seen = console.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/x/y");
  EXPECT_EQ(seen.query, "a=b");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.header.get("Cookie"), "theme=dark; lang=en");
  EXPECT_FALSE(seen.header.has("Authorization"));
  EXPECT_FALSE(seen.header.has("X-Hop"));
  EXPECT_FALSE(seen.header.has("Keep-Alive"));
  EXPECT_EQ(seen.header.get("X-Keep"), "2");
  EXPECT_EQ(seen.header.get("X-Forwarded-For"), "127.0.0.1");

  r = get("/mitm", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.body, "console /");
  EXPECT_FALSE(console.last().header.has("Authorization"));
  EXPECT_EQ(console.last().query, "");
  EXPECT_EQ(r.headers.get("Set-Cookie"), "console_token=" + token + "; Path=/mitm; HttpOnly; SameSite=Strict");

  size_t reached = console.count();
  for (const auto& target : {std::string("/mitm/x"), std::string("/mitm/x?token=wrong")}) {
    r = get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "{\"detail\":\"Not authenticated\"}\n") << target;
  }
  EXPECT_EQ(get("/mitm/x", {{"Cookie", "console_token=wrong"}}).status, 401);

  // A token row without the route's right.
  ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, 'prompt', '')", {std::string(64, 'p')}).has_value());
  r = get("/mitm/?token=" + std::string(64, 'p'));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], "permission denied");
  EXPECT_EQ(console.count(), reached);

  // A WebSocket through the console proxy.
  Headers h;
  h.set("Cookie", "console_token=" + token);
  auto ws = dialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/mitm/socket", h);
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  ASSERT_TRUE((*ws)->write("hi"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "echo hi");
  (*ws)->close();
  EXPECT_EQ(console.last().path, "/socket");

  setEnv("ZANU_MITM_CONSOLE_URL", "http://127.0.0.1:1");
  r = get("/mitm/x?token=" + token);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
}

// A reply the console sends in parts reaches the browser part by part.
TEST_F(ConsoleRoutes, RepliesAreStreamed) {
  test::TestConnection c(server->port());
  ASSERT_TRUE(c.sendRaw("GET /mitm/stream?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.readUntil("part1\n");
  EXPECT_NE(head.find("part1\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("part2"), std::string::npos);
  console.release = true;
  EXPECT_NE(c.readUntil("part2\n").find("part2"), std::string::npos);
}

// A console that never answers is let go when the browser leaves.
TEST_F(ConsoleRoutes, ABrowserLeavingEndsTheWait) {
  {
    test::TestConnection c(server->port());
    ASSERT_TRUE(c.sendRaw("GET /mitm/hang?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::eventually([&] { return console.last().path == "/hang"; }));
  }
  EXPECT_TRUE(test::eventually([&] { return console.hangLeft.load(); }));
}

TEST_F(ConsoleRoutes, OpenClawConsole) {
  const std::string gw = "127.0.0.1:" + std::to_string(gateway.port());
  auto r = get("/openclaw?token=" + token);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location"), "/openclaw/#token=a%26b%2Bc");
  EXPECT_EQ(r.headers.get("Set-Cookie"), "console_token=" + token + "; Path=/openclaw; HttpOnly; SameSite=Strict");
  EXPECT_EQ(get("/openclaw/?token=" + token).status, 302);
  EXPECT_EQ(gateway.count(), 0u);

  r = get("/openclaw/", {{"Cookie", "console_token=" + token}, {"Origin", "http://localhost:5173"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "console /");
  EXPECT_EQ(gateway.last().host, gw);
  EXPECT_EQ(gateway.last().header.get("Origin"), "http://" + gw);
  EXPECT_FALSE(gateway.last().header.has("Cookie"));

  r = get("/openclaw/assets/app.js", {{"Cookie", "console_token=" + token}});
  EXPECT_EQ(r.body, "console /assets/app.js");
  EXPECT_FALSE(gateway.last().header.has("Origin"));

  Headers h;
  h.set("Cookie", "console_token=" + token);
  h.set("Origin", "http://127.0.0.1:" + std::to_string(server->port()));
  auto ws = dialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/openclaw/", h);
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  ASSERT_TRUE((*ws)->write("ping"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "echo ping");
  (*ws)->close();
  EXPECT_EQ(gateway.last().path, "/");
  EXPECT_EQ(gateway.last().host, gw);
  EXPECT_EQ(gateway.last().header.get("Origin"), "http://" + gw);
  EXPECT_FALSE(gateway.last().header.has("Cookie"));

  EXPECT_EQ(get("/openclaw/x").status, 401);
  EXPECT_EQ(get("/openclaw/?token=nope").status, 401);
  EXPECT_FALSE(dialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/openclaw/").has_value());
}

// Both consoles apply the server's origin rule before they relay anything: a page elsewhere,
// with the console cookie its browser sends along, reaches neither console, by socket or by
// request. The server's own origin and loopback pages pass; the OpenClaw relay then presents
// the gateway's own loopback origin.
TEST_F(ConsoleRoutes, ForeignOriginsAreRefusedBeforeTheRelay) {
  const std::string port = std::to_string(server->port());
  const std::string gw = "http://127.0.0.1:" + std::to_string(gateway.port());
  struct Case {
    std::string path;
    std::string origin;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"/mitm/updates", "http://evil.example", false},
      {"/mitm/updates", "null", false},
      {"/mitm/updates", "http://127.0.0.1.evil.example:" + port, false},
      {"/mitm/updates", "http://127.0.0.1:" + port, true},
      {"/mitm/updates", "http://localhost:5173", true},
      {"/mitm/updates", "", true},
      {"/openclaw/", "http://evil.example", false},
      {"/openclaw/ws", "https://evil.example:" + port, false},
      {"/openclaw/ws", "http://[::1]:9", true},
      {"/openclaw/ws", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.origin);
    FakeConsole& backend = c.path.starts_with("/mitm") ? console : gateway;
    // An upgrade with the cookie alone.
    size_t before = backend.count();
    Headers h;
    h.set("Cookie", "console_token=" + token);
    if (!c.origin.empty()) h.set("Origin", c.origin);
    auto ws = dialWebSocket("ws://127.0.0.1:" + port + c.path, h);
    EXPECT_EQ(ws.has_value(), c.relayed);
    if (ws) {
      ASSERT_TRUE((*ws)->write("hi"));
      auto m = (*ws)->read();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data, "echo hi");
      (*ws)->close();
      if (&backend == &gateway) {
        EXPECT_EQ(gateway.last().header.get("Origin"), gw);
      }
    }
    EXPECT_EQ(backend.count(), before + (c.relayed ? 1 : 0));

    // A plain request with the token in the query: refused before any cookie is handed out.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    auto r = get(c.path + "x?token=" + token, headers, "POST", "{}");
    if (c.relayed) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(backend.count(), before + 2);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"detail\":\"origin not allowed\"}\n");
      EXPECT_EQ(r.headers.get("Set-Cookie"), "");
      EXPECT_EQ(backend.count(), before);
    }
  }
}

// OpenClaw writes its own folder, and so may any agent that runs it: whatever stands where its
// configuration should be, "/openclaw" answers at once. A named pipe is not waited on, a link to
// /dev/zero or to a folder outside is not followed, a 300 MB sparse file is refused by its size
// before a byte is read; each refusal is logged, and the redirect carries no token. The variable
// the server sets at start-up names the same file and is read the same way; a plain file works.
TEST_F(ConsoleRoutes, OpenClawConfigurationThatIsNoPlainFileAnswersAtOnce) {
  namespace fs = std::filesystem;
  unsetEnv("OPENCLAW_GATEWAY_TOKEN");
  const std::string oldPath = envOr("PATH", "");
  // No "openclaw" program: the dashboard fallback finds no token either.
  setEnv("PATH", home.root() + "/no-openclaw:/usr/bin:/bin");
  const std::string dir = home.home() + "/.openclaw";
  const std::string file = dir + "/openclaw.json";
  const std::string outside = home.root() + "/outside";
  ASSERT_TRUE(mkdirAll(outside));
  ASSERT_TRUE(writeFileDirect(outside + "/openclaw.json", R"({"gateway":{"auth":"outside-token"}})", 0600, false));
  enum class Kind { Plain, Pipe, LinkToZero, Sparse, LinkAsFolder, LinkAsFile };
  struct Case {
    const char* name;
    Kind kind;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"link as the folder", Kind::LinkAsFolder, "/openclaw/"},
      {"link as the file", Kind::LinkAsFile, "/openclaw/"},
      {"300 MB sparse file", Kind::Sparse, "/openclaw/"},
      {"named pipe", Kind::Pipe, "/openclaw/"},
      {"link to /dev/zero", Kind::LinkToZero, "/openclaw/"},
      {"plain file", Kind::Plain, "/openclaw/#token=plain-token"},
  };
  for (bool named : {false, true}) {
    if (named) {
      setEnv("OPENCLAW_CONFIG_PATH", file);
    } else {
      unsetEnv("OPENCLAW_CONFIG_PATH");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? " (named by the variable)" : ""));
      fs::remove_all(dir);
      if (c.kind == Kind::LinkAsFolder) {
        ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);
      } else {
        ASSERT_TRUE(mkdirAll(dir));
      }
      switch (c.kind) {
        case Kind::Plain:
          ASSERT_TRUE(writeFileDirect(file, R"({"gateway":{"auth":{"token":"plain-token"}}})", 0600, false));
          break;
        case Kind::Pipe: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Kind::LinkToZero: ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); break;
        case Kind::LinkAsFile: ASSERT_EQ(::symlink((outside + "/openclaw.json").c_str(), file.c_str()), 0); break;
        case Kind::Sparse: {
          UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
          ASSERT_TRUE(fd);
          ASSERT_EQ(::ftruncate(fd.get(), 300ll << 20), 0);
          break;
        }
        case Kind::LinkAsFolder: break;
      }
      test::LogCapture logs;
      // A pipe or /dev/zero read without care never ends: the answer coming at all is the check.
      auto r = get("/openclaw?token=" + token);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.get("Location"), c.location);
      EXPECT_EQ(logs.contains("[openclaw] configuration"), c.kind != Kind::Plain) << logs.text();
      if (c.kind == Kind::Sparse) {
        EXPECT_TRUE(logs.contains("file larger than")) << logs.text();
      }
    }
  }
  fs::remove_all(dir);
  unsetEnv("OPENCLAW_CONFIG_PATH");
  setEnv("PATH", oldPath);
}

TEST_F(ConsoleRoutes, OpenClawGatewayDownAndUnstartable) {
  setEnv("OPENCLAW_PORT", "1");
  const std::string oldPath = envOr("PATH", "");
  setEnv("PATH", home.root() + "/no-openclaw:/usr/bin:/bin");
  setOpenClawGatewayStartWait(std::chrono::milliseconds(200));
  auto r = get("/openclaw/x", {{"Cookie", "console_token=" + token}});
  setOpenClawGatewayStartWait(std::chrono::seconds(12));
  setEnv("PATH", oldPath);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"detail\":\"openclaw_gateway_not_ready\"}\n");
}

}  // namespace
}  // namespace zanu
