// The one gate of requests that hold their connection open (streams, sockets, waits for an
// answer), through the real route table: every such route, called by a token whose share of
// the pool is taken, is refused with 429 and its connection closed before its handler runs;
// with the pool's part for lesser tokens taken, another token gets 503; the master token still
// passes, and what it held goes back to the pool when its request ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <gtest/gtest.h>

#include "app/routes.h"
#include "base/json.h"
#include "core/db.h"
#include "core/held_connections.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/token_route_server.h"

namespace zanu {
namespace {

constexpr const char* kMaster = "held-gate-master";

// The bytes the server sends on a fresh connection after the request, until it closes the
// connection, the reply's head is in and the want test holds, or limit passes.
// afterHead goes out once the reply's head is in (a socket's first message).
std::string exchange(int port, const std::string& request, const std::function<bool(const std::string&)>& enough,
                     const std::string& afterHead = "", std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool sentAfter = afterHead.empty();
    while (!enough(got) && std::chrono::steady_clock::now() < until) {
      if (!sentAfter && got.find("\r\n\r\n") != std::string::npos) {
        sentAfter = true;
        if (::send(fd, afterHead.data(), afterHead.size(), MSG_NOSIGNAL) < 0) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        got += "<closed>";
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

bool headIn(const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }

int statusOf(const std::string& got) { return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0; }

enum class Via { Bearer, Query };

struct HeldRouteCase {
  std::string pattern;
  std::string method;
  std::string target;  // the token goes to the query as "token" when via is Query
  Via via;
  bool upgrade;
  std::string body;
  bool masterCall = true;  // false: the master's request would start an outside program
};

const std::vector<HeldRouteCase>& cases() {
  static const std::vector<HeldRouteCase> all = {
      {"/api/chat/ws", "GET", "/api/chat/ws?master_agent_id=w-1001", Via::Query, true, ""},
      {"/api/notify/stream", "GET", "/api/notify/stream?pane=w-1001", Via::Query, false, ""},
      {"/api/fs/watch", "GET", "/api/fs/watch?agent_id=w-1001", Via::Bearer, true, ""},
      {"/termd/", "GET", "/termd/w-1001/ws?x=1", Via::Query, true, ""},
      {"/termd-shell/", "GET", "/termd-shell/w-1001/ws?x=1", Via::Query, true, ""},
      {"/mitm", "GET", "/mitm", Via::Bearer, true, ""},
      {"/mitm/", "GET", "/mitm/updates", Via::Bearer, true, ""},
      {"/openclaw", "GET", "/openclaw", Via::Bearer, true, "", false},
      {"/openclaw/", "GET", "/openclaw/ws", Via::Bearer, true, "", false},
      {"/api/zanu/chat", "POST", "/api/zanu/chat", Via::Bearer, false, R"({"agent_id":"w-1001","text":"hi"})"},
      {"/api/dispatcher/chat", "POST", "/api/dispatcher/chat", Via::Bearer, false, R"({"agent_id":"w-1001","text":"hi"})"},
      {"/api/agents/install", "POST", "/api/agents/install", Via::Bearer, false, R"({"agent_type":"none"})"},
      {"/api/tmux/send", "POST", "/api/tmux/send", Via::Bearer, false, R"({"win_id":"w-1001","keys":"Enter"})"},
      {"/api/chat/push", "POST", "/api/chat/push", Via::Bearer, false, R"({"client_id":"none","type":"t","wait_ack":true})"},
      {"/api/chat/ping-client", "POST", "/api/chat/ping-client", Via::Bearer, false, R"({"client_id":"none"})"},
      {"/api/chat/exec-js", "POST", "/api/chat/exec-js", Via::Bearer, false, R"({"client_id":"none","code":"1"})"},
      {"/api/chat/code-open", "POST", "/api/chat/code-open", Via::Bearer, false, R"({"client_id":"none","path":"/x"})"},
  };
  return all;
}

std::string requestFor(const HeldRouteCase& c, const std::string& token) {
  std::string target = c.target;
  if (c.via == Via::Query) target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + token;
  std::string req = c.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (c.via == Via::Bearer) req += "Authorization: Bearer " + token + "\r\n";
  if (c.upgrade) {
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: webtty\r\n";
  }
  if (!c.body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
  }
  return req + "\r\n" + c.body;
}

class HeldConnectionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZANU_API_TOKEN", kMaster, 1);
    home_.initDatabase();
    registerRoutes(router_);
    server_ = test::serveAsConsole(router_);
    saved_ = heldConnectionLimits();
    setHeldConnectionLimits({.ceiling = 8, .perToken = 2, .masterReserve = 3});
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type, workspace, title) "
                          "VALUES ('w-1001:main.0', 7001, 1, 'claude', ?, 'w')",
                          {home_.home()}));
  }
  void TearDown() override {
    held_.clear();
    setHeldConnectionLimits(saved_);
    ::unsetenv("ZANU_API_TOKEN");
  }

  // Takes n places for token, as n open requests of its would.
  void hold(const std::string& token, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      HeldPlace p = takeHeldPlace(token);
      ASSERT_TRUE(p) << token << " place " << i;
      held_.push_back(std::move(p));
    }
  }

  // What the route answers token: the reply head.
  std::string call(const HeldRouteCase& c, const std::string& token) {
    return exchange(server_->port(), requestFor(c, token), headIn);
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  HeldConnectionLimits saved_;
  std::vector<HeldPlace> held_;
};

// The table names every route the gate knows, and each is bound where the case sends it.
TEST_F(HeldConnectionGate, TableCoversEveryHeldRoute) {
  std::set<std::string> gated, tried;
  for (const auto& r : heldConnectionRoutes()) gated.insert(r.pattern);
  for (const auto& c : cases()) {
    tried.insert(c.pattern);
    EXPECT_EQ(router_.match(c.target.substr(0, c.target.find('?'))), c.pattern);
  }
  EXPECT_EQ(gated, tried);
}

TEST_F(HeldConnectionGate, TokenPastItsShareIsRefusedOnEveryHeldRoute) {
  const std::string lesser = test::tokenWithPerms("api_full");
  hold(lesser, 2);
  const size_t before = heldConnectionsOpen();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.pattern);
    std::string got = call(c, lesser);
    EXPECT_EQ(statusOf(got), 429) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("too many open connections for this token"), std::string::npos) << got;
    EXPECT_EQ(heldConnectionsOpen(), before);
  }
}

TEST_F(HeldConnectionGate, LesserTokensLeaveTheReserveToTheMaster) {
  // Three lesser tokens fill the part of the pool below the master's reserve (8 - 3 = 5).
  for (const char* perms : {"api_full,termd_read", "api_full,termd_write"}) hold(test::tokenWithPerms(perms), 2);
  const std::string third = test::tokenWithPerms("api_full");
  hold(third, 1);
  const std::string fourth = test::tokenWithPerms("api_full,prompt");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.pattern);
    std::string got = call(c, fourth);
    EXPECT_EQ(statusOf(got), 503) << got;
    EXPECT_NE(got.find("too many open connections"), std::string::npos) << got;
  }
  // The master passes the gate on every route: its handler answers (or upgrades, or streams);
  // what each of its requests held is given back once it ends.
  for (const auto& c : cases()) {
    if (!c.masterCall) continue;
    SCOPED_TRACE(c.pattern);
    std::string got = call(c, kMaster);
    EXPECT_NE(statusOf(got), 0) << got;
    EXPECT_NE(statusOf(got), 429) << got;
    EXPECT_NE(statusOf(got), 503) << got;
    EXPECT_TRUE(test::eventually([] { return heldConnectionsOpen() == 5; })) << heldConnectionsOpen();
  }
}

// A terminal socket opened without a token waits on the place of token-less requests, and
// moves to its token's once its first message names it.
TEST_F(HeldConnectionGate, TerminalSocketNamingItsTokenLaterTakesThatTokensPlace) {
  const HeldRouteCase socket{"/termd/", "GET", "/termd/w-1001/ws", Via::Query, true, ""};
  const std::string lesser = test::tokenWithPerms("termd_read");
  hold(lesser, 2);
  // The first message, as the terminal page sends it (a client's frame is masked).
  const std::string open = toJSON(Json{{"Arguments", ""}, {"AuthToken", lesser}});
  ASSERT_LT(open.size(), 126u);
  std::string frame = {'\x81', static_cast<char>(0x80 | open.size()), 0, 0, 0, 0};
  frame += open;
  std::string got = exchange(
      server_->port(), requestFor(socket, ""),
      [](const std::string& g) { return headIn(g) && g.find('\x88', g.find("\r\n\r\n")) != std::string::npos; },
      frame);
  EXPECT_EQ(statusOf(got), 101) << got;
  EXPECT_NE(got.find(std::string("\x03\xf5", 2)), std::string::npos) << got;  // 1013: try again later
  EXPECT_TRUE(test::eventually([] { return heldConnectionsOpen() == 2; })) << heldConnectionsOpen();
  // Token-less sockets past their share are refused before they are opened.
  hold("", 2);
  EXPECT_EQ(statusOf(exchange(server_->port(), requestFor(socket, ""), headIn)), 429);
  // The page itself holds nothing.
  held_.clear();
  hold("", 2);
  const std::string page = exchange(server_->port(), "GET /termd/w-1001/config.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", headIn);
  EXPECT_EQ(statusOf(page), 200) << page;
}

}  // namespace
}  // namespace zanu
