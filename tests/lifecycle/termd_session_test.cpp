// Browser terminals of panes made through the creation route: the page and its files, the
// shell companion, and the terminal socket against real tmux on a private socket.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sys/socket.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "lifecycle/create_pane.h"
#include "net/frame.h"
#include "net/router.h"
#include "platform/local_command.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/ws_test_client.h"
#include "support/tmux_cli.h"
#include "terminal/termd_routes.h"
#include "terminal/tty_session.h"
#include "terminal/ws_api.h"

namespace zanu {
namespace {

constexpr const char* kPrefs =
    R"(4{"copy-on-select":true,"use-default-window-copy":true,"ctrl-c-copy":true,"ctrl-v-paste":true,"font-size":10,"foreground-color":"#c0c0c0"})";

class TermdSession : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    token_ = getFirstToken();
    apiRouter_.mustHandle("/api/health", [](ResponseWriter& w, Request&) { J(w, Json{{"status", "ok"}}); });
    setTermdAPIRouter(apiRouter_.asHandler());
    server_ = std::make_unique<test::TestServer>(serve);
    auto reply = test::httpPost(server_->url("/api/panes/create"), R"({"agent_type":"codex"})",
                                {{"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    session_ = parseJSON(reply.body).value_or(Json::object()).value("session", "");
    ASSERT_FALSE(session_.empty()) << reply.body;
  }
  void TearDown() override { setTermdAPIRouter(nullptr); }

  static void serve(ResponseWriter& w, Request& r) {
    if (r.path == "/api/panes/create") return handleCreatePane(w, r);
    if (r.path.starts_with("/termd-shell/")) return handleTermdShellProxy(w, r);
    handleTermdProxy(w, r);
  }

  std::string wsURL(const std::string& path, const test::TestServer* on = nullptr) {
    return "ws://127.0.0.1:" + std::to_string((on ? on : server_.get())->port()) + path;
  }
  std::unique_ptr<test::WsTestClient> open(const std::string& path, const test::TestServer* on = nullptr) {
    test::WsTestOptions o;
    o.headers.set("Sec-WebSocket-Protocol", "webtty");
    auto c = test::WsTestClient::dial(wsURL(path, on), o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }
  std::string opening(const std::string& token) {
    return toJSON(Json{{"Arguments", "?token=" + token}, {"AuthToken", ""}});
  }
  // Every "1" frame's output so far, decoded.
  static std::string output(const test::WsTestClient& c) {
    std::string out;
    for (const auto& f : c.rawFrames()) {
      if (f.starts_with("1")) out += base64Decode(f.substr(1)).value_or("");
    }
    return out;
  }
  int tmuxClients() {
    auto out = test::tmuxCli({"list-clients", "-F", "#{client_name}"});
    if (!out || out->empty()) return 0;
    return static_cast<int>(std::count(out->begin(), out->end(), '\n')) + 1;
  }
  std::string insertToken(const std::string& perms, const std::string& pane = "") {
    std::string t = "tok_" + perms + "_" + pane;
    std::vector<SqlValue> args{t, perms};
    args.push_back(pane.empty() ? SqlValue(nullptr) : SqlValue(pane));
    auto r = db()->run("INSERT INTO tokens (token, perms, pane_id) VALUES (?,?,?)", args);
    EXPECT_TRUE(r.has_value());
    return t;
  }

  std::string windowSize(const std::string& target) {
    return test::tmuxCli({"display-message", "-p", "-t", target, "#{window_width}x#{window_height}"})
        .value_or("no answer from tmux");
  }
  std::string clientFlags() { return test::tmuxCli({"list-clients", "-F", "#{client_flags}"}).value_or(""); }
  // The terminal of the one tmux client attached, as its pty says at this moment.
  std::string clientTerminalSize() {
    const std::string tty = test::tmuxCli({"list-clients", "-F", "#{client_tty}"}).value_or("");
    int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY);
    if (fd < 0) return "no client terminal: " + tty;
    winsize ws{};
    int r = ioctl(fd, TIOCGWINSZ, &ws);
    ::close(fd);
    if (r != 0) return "TIOCGWINSZ failed";
    return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
  }
  // Sends the frames, then a ping: its pong shows that every frame before it was handled.
  void sendThenPong(test::WsTestClient& c, const std::vector<std::string>& frames) {
    auto pongs = [&] {
      auto all = c.rawFrames();
      return std::count(all.begin(), all.end(), std::string("2"));
    };
    const auto before = pongs();
    for (const auto& f : frames) ASSERT_TRUE(c.send(f)) << f;
    ASSERT_TRUE(c.send("2"));
    ASSERT_TRUE(test::eventually([&] { return pongs() > before; }));
  }

  test::TempHome home_;
  Router apiRouter_;
  std::unique_ptr<test::TestServer> server_;
  std::string token_;
  std::string session_;
};

TEST_F(TermdSession, PageFilesAndRefusals) {
  const std::string voice = insertToken("voice_to_text");
  const std::string reader = insertToken("termd_read");
  const std::string other = insertToken("termd_write", "w-9999:main.0");
  struct Case {
    std::string path;
    int status;
    std::string bodyHas;
  };
  const std::string p = "/termd/" + session_;
  const std::vector<Case> cases = {
      {p + "/?token=" + token_, 200, "<title>" + session_ + "</title>"},
      {"/termd/" + session_ + ":main.0/?token=" + token_, 200, "<title>" + session_ + "</title>"},
      {p + "/?token=" + reader, 200, "<title>"},
      {p + "/", 401, R"({"detail":"token required"})"},
      {p + "/?token=wrong", 401, R"({"detail":"token required"})"},
      {"/termd/w-9999/?token=wrong", 401, "token required"},
      {p + "/?token=" + voice, 403, R"({"detail":"permission denied"})"},
      {p + "/?token=" + other, 403, "permission denied"},
      {p + "/config.js", 200, "var gotty_term = 'xterm-256color';"},
      {p + "/auth_token.js", 200, "var gotty_auth_token = '';"},
      {"/termd/w-9999/css/index.css", 404, "pane not found or inactive"},
      {"/termd-shell/w-9999/css/index.css", 404, "agent not found or inactive"},
  };
  for (const auto& c : cases) {
    auto r = test::httpGet(server_->url(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.path << "\n" << r.body;
  }
  auto css = test::httpGet(server_->url(p + "/css/index.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body.size(), 181u);
  EXPECT_TRUE(css.headers.get("Content-Type").starts_with("text/css")) << css.headers.get("Content-Type");
  // A Codex pane on the system's gateway gets the mask line.
  ASSERT_TRUE(db()->run("UPDATE agent_config SET use_custom_gateway=1, default_model='gpt-5.4' WHERE pane_id=?",
                        {session_ + ":main.0"}));
  EXPECT_EQ(test::httpGet(server_->url(p + "/config.js")).body,
            "var gotty_term = 'xterm-256color';\nwindow.zanuModelMask=\"gpt-5.4\";\n");
}

TEST_F(TermdSession, ShellCompanionMadeOnce) {
  auto first = test::httpGet(server_->url("/termd-shell/" + session_ + "/?token=" + token_));
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<title>" + session_ + "-sh</title>"), std::string::npos);
  EXPECT_TRUE(test::tmuxCli({"has-session", "-t", "=" + session_ + "-sh"}));
  const std::string windows = test::tmuxCli({"list-windows", "-a"}).value_or("");
  EXPECT_NE(windows.find("shell"), std::string::npos);
  EXPECT_EQ(test::httpGet(server_->url("/termd-shell/" + session_ + "/?token=" + token_)).status, 200);
  EXPECT_EQ(test::tmuxCli({"list-windows", "-a"}).value_or(""), windows);
}

TEST_F(TermdSession, ShellTerminalEchoesInputAndCounts) {
  test::LogCapture logs;
  const std::string target = session_ + "-sh";
  auto c = open("/termd-shell/" + session_ + "/ws");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(opening(token_)));
  ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3; }));
  auto frames = c->rawFrames();
  EXPECT_EQ(frames[0], "3" + target);
  EXPECT_EQ(frames[1], "530");
  EXPECT_EQ(frames[2], kPrefs);
  EXPECT_EQ(termdActiveCount(target), 1);
  EXPECT_EQ(termdActiveCount(session_ + ":main.0"), 0);
  EXPECT_TRUE(test::eventually([&] { return tmuxClients() == 1; }));

  ASSERT_TRUE(c->send("1echo hi\r"));
  // The typed line echoes "echo hi"; the command's own output adds a second "hi".
  auto his = [&] {
    std::string out = output(*c);
    int n = 0;
    for (size_t at = out.find("hi"); at != std::string::npos; at = out.find("hi", at + 2)) ++n;
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return his() >= 2; })) << output(*c);
  EXPECT_TRUE(test::eventually([&] { return logs.contains(R"([webtty-input] len=8 raw="echo hi\r")"); }));

  // An answer to a device-attributes query alone is dropped; the session goes on.
  ASSERT_TRUE(c->send("0\x1b[0c"));
  EXPECT_TRUE(test::eventually([&] { return logs.contains("[ws-filter] DA detected in input"); }));
  // API requests share the socket.
  ASSERT_TRUE(c->send(R"(6{"id":"req-1","method":"GET","path":"api/health"})"));
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& f : c->rawFrames()) {
      if (f.starts_with("6{")) return f.find(R"("id":"req-1")") != std::string::npos;
    }
    return false;
  }));
  EXPECT_FALSE(c->ended());

  c->close();
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(target) == 0; }));
  EXPECT_TRUE(test::eventually([&] { return tmuxClients() == 0; }));
}

TEST_F(TermdSession, CountsTwoAgentTerminalsAndEndsWithTheSession) {
  const std::string target = session_ + ":main.0";
  auto a = open("/termd/" + session_ + "/ws?token=" + token_);
  auto b = open("/termd/" + session_ + "/ws");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->send(opening(token_)));
  ASSERT_TRUE(test::eventually([&] { return a->rawFrames().size() >= 3 && b->rawFrames().size() >= 3; }));
  EXPECT_EQ(termdActiveCount(target), 2);
  a->close();
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(target) == 1; }));
  // Killing the pane's session ends the terminal still open.
  ASSERT_TRUE(test::tmuxCli({"kill-session", "-t", "=" + session_}));
  EXPECT_TRUE(b->waitEnded());
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(target) == 0; }));
}

TEST_F(TermdSession, RefusedSocketsGetNothing) {
  const std::string target = session_ + ":main.0";
  const std::string voice = insertToken("voice_to_text");
  const std::vector<std::string> firstFrames = {opening("wrong"), "1echo hi\r", opening(voice)};
  for (const auto& first : firstFrames) {
    auto c = open("/termd/" + session_ + "/ws");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(first));
    EXPECT_TRUE(c->waitEnded()) << first;
    EXPECT_TRUE(c->rawFrames().empty()) << first;
    EXPECT_EQ(termdActiveCount(target), 0);
    EXPECT_EQ(tmuxClients(), 0);
  }
}

// Each terminal is a tmux client with its pty: a pane has a bounded number of them, and one
// beyond the bound is refused with a close frame that says so, before a client is started.
TEST_F(TermdSession, ViewersBeyondTheBoundAreRefused) {
  const std::string target = session_ + ":main.0";
  const std::string reader = insertToken("termd_read");
  std::vector<std::unique_ptr<test::WsTestClient>> open_;
  for (int i = 0; i < kTTYViewerLimit; ++i) {
    auto c = open("/termd/" + session_ + "/ws?token=" + (i % 2 ? reader : token_));
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3; })) << i;
    open_.push_back(std::move(c));
  }
  ASSERT_TRUE(test::eventually([&] { return tmuxClients() == kTTYViewerLimit; }));
  EXPECT_EQ(termdActiveCount(target), kTTYViewerLimit);

  for (const std::string& token : {token_, reader}) {
    auto extra = open("/termd/" + session_ + "/ws?token=" + token);
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->waitEnded());
    EXPECT_EQ(extra->closeStatus().code, kTTYBusyCloseCode);
    EXPECT_NE(extra->closeStatus().reason.find("too many terminals"), std::string::npos) << extra->closeStatus().reason;
    EXPECT_TRUE(extra->rawFrames().empty());
  }
  EXPECT_EQ(termdActiveCount(target), kTTYViewerLimit);
  EXPECT_EQ(tmuxClients(), kTTYViewerLimit);

  // A place given back is taken again.
  open_.back()->close();
  ASSERT_TRUE(test::eventually([&] { return termdActiveCount(target) == kTTYViewerLimit - 1; }));
  auto again = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(test::eventually([&] { return again->rawFrames().size() >= 3; }));
  EXPECT_FALSE(again->ended());
  for (auto& c : open_) c->close();
  again->close();
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(target) == 0 && tmuxClients() == 0; }));
}

// The shell route's scripts and files need no token, so they make nothing: the companion
// session is made for the page (token checked) and the socket (after its own check) only.
TEST_F(TermdSession, ShellFilesWithoutATokenMakeNoSession) {
  const std::string windows = test::tmuxCli({"list-windows", "-a", "-F", "#{session_name}:#{window_name}"}).value_or("");
  for (const std::string sub : {"/auth_token.js", "/config.js", "/css/index.css", "/favicon.png"}) {
    auto r = test::httpGet(server_->url("/termd-shell/" + session_ + sub));
    EXPECT_NE(r.status, 401) << sub;
  }
  auto refused = test::httpGet(server_->url("/termd-shell/" + session_ + "/"));
  EXPECT_EQ(refused.status, 401);
  auto noToken = open("/termd-shell/" + session_ + "/ws");
  ASSERT_TRUE(noToken);
  ASSERT_TRUE(noToken->send(opening("wrong")));
  EXPECT_TRUE(noToken->waitEnded());
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=" + session_ + "-sh"}));
  EXPECT_EQ(test::tmuxCli({"list-windows", "-a", "-F", "#{session_name}:#{window_name}"}).value_or(""), windows);

  // The socket with a token makes it.
  auto c = open("/termd-shell/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3; }));
  EXPECT_TRUE(test::tmuxCli({"has-session", "-t", "=" + session_ + "-sh"}));
  c->close();
}

// A pane with a row and no session (the built-in agent's panes) beside the user's own session
// whose name begins with the pane's: its terminals end without showing or typing into it.
TEST_F(TermdSession, APaneWithoutASessionNeverShowsOneNamedLikeIt) {
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type) VALUES ('w-999:main.0', 999, 1, 'zanu')"));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-9990", "-n", "main", "echo USER-SCREEN-9990; exec cat"}));
  ASSERT_TRUE(test::eventually([] {
    return test::tmuxCli({"capture-pane", "-p", "-t", "=w-9990:main.0"}).value_or("").find("USER-SCREEN-9990") !=
           std::string::npos;
  }));
  const std::string reader = insertToken("termd_read");
  const std::string writer = insertToken("termd_write");
  for (const std::string path : {"/termd/w-999/ws", "/termd-shell/w-999/ws"}) {
    for (const std::string& token : {token_, reader, writer}) {
      auto c = open(path + "?token=" + token);
      ASSERT_TRUE(c) << path;
      if (!c->waitEnded()) (void)c->send("1typed-by-viewer\r");
      EXPECT_TRUE(c->waitEnded()) << path;
      EXPECT_EQ(output(*c).find("USER-SCREEN-9990"), std::string::npos) << path;
      EXPECT_TRUE(test::eventually([&] { return tmuxClients() == 0; })) << path;
    }
  }
  EXPECT_EQ(termdActiveCount("w-999:main.0"), 0);
  EXPECT_EQ(termdActiveCount("w-999-sh"), 0);
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-999-sh"}));
  EXPECT_FALSE(test::tmuxCli({"has-session", "-t", "=w-999"}));
  EXPECT_EQ(test::tmuxCli({"capture-pane", "-p", "-t", "=w-9990:main.0"}).value_or("").find("typed-by-viewer"),
            std::string::npos);
}

TEST_F(TermdSession, UnknownTypeEndsTheSession) {
  test::LogCapture logs;
  auto c = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3; }));
  ASSERT_TRUE(c->send("6"));
  EXPECT_TRUE(c->waitEnded());
  EXPECT_TRUE(test::eventually([&] { return logs.contains("unknown message type `6`"); }));
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(session_ + ":main.0") == 0; }));
}

TEST_F(TermdSession, SilentClientIsCutAtTheReadDeadline) {
  TTYTimings saved = ttyTimings();
  setTTYTimings({std::chrono::milliseconds(100), std::chrono::milliseconds(600), std::chrono::milliseconds(500)});
  // The test client answers pings (its reads run), so it stays past several deadlines.
  auto ponging = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(ponging);
  ASSERT_TRUE(test::eventually([&] { return ponging->rawFrames().size() >= 3; }));
  // One that stops reading answers no ping and is cut.
  auto silent = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(silent);
  silent->stopReading();
  EXPECT_TRUE(test::eventually([&] { return termdActiveCount(session_ + ":main.0") == 1; }));
  EXPECT_FALSE(ponging->ended());
  setTTYTimings(saved);
}

TEST_F(TermdSession, ReadOnlyViewerLeavesThePaneAsItWas) {
  const std::string reader = insertToken("termd_read");
  // The shell companion exists once its page has been asked for.
  ASSERT_EQ(test::httpGet(server_->url("/termd-shell/" + session_ + "/?token=" + token_)).status, 200);
  struct Case {
    std::string path, target;
  };
  const std::vector<Case> cases = {
      {"/termd/" + session_ + "/ws", session_ + ":main.0"},
      {"/termd-shell/" + session_ + "/ws", session_ + "-sh"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const std::string before = windowSize(k.target);
    ASSERT_NE(before, "no answer from tmux");
    auto c = open(k.path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(opening(reader)));
    ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3 && tmuxClients() == 1; }));
    EXPECT_NE(clientFlags().find("read-only"), std::string::npos) << clientFlags();
    // Attaching took the window's own size.
    EXPECT_EQ(windowSize(k.target), before);
    const std::string terminal = clientTerminalSize();

    sendThenPong(*c, {R"(3{"columns":23,"rows":7})"});
    EXPECT_EQ(clientTerminalSize(), terminal);
    EXPECT_EQ(windowSize(k.target), before);
    EXPECT_FALSE(c->ended());

    c->close();
    ASSERT_TRUE(test::eventually([&] { return tmuxClients() == 0; }));
    EXPECT_EQ(windowSize(k.target), before);
  }
}

TEST_F(TermdSession, WriterResizeIsBounded) {
  const std::string target = session_ + ":main.0";
  auto c = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3 && tmuxClients() == 1; }));
  const std::string bound = std::to_string(localcommand::kMaxTerminalColumns) + "x" +
                            std::to_string(localcommand::kMaxTerminalRows);

  sendThenPong(*c, {R"(3{"columns":65535,"rows":65535})"});
  EXPECT_EQ(clientTerminalSize(), bound);
  ASSERT_TRUE(test::eventually([&] {
    return windowSize(target).starts_with(std::to_string(localcommand::kMaxTerminalColumns) + "x");
  })) << windowSize(target);
  const std::string size = windowSize(target);
  EXPECT_LE(std::stoi(size.substr(size.find('x') + 1)), localcommand::kMaxTerminalRows) << size;
  // A window of that size costs tmux next to nothing: it answers well inside this limit (at
  // 65535 by 65535 it took minutes).
  EXPECT_TRUE(test::tmuxCli({"list-sessions"}, std::chrono::seconds(5)).has_value());

  // Sizes of nothing or less are refused and leave the terminal as it was; the session goes on.
  sendThenPong(*c, {R"(3{"columns":-1,"rows":-1})", "3{}", R"(3{"columns":0,"rows":40})"});
  EXPECT_EQ(clientTerminalSize(), bound);
  EXPECT_FALSE(c->ended());
  sendThenPong(*c, {R"(3{"columns":100,"rows":30})"});
  EXPECT_EQ(clientTerminalSize(), "100x30");
  EXPECT_TRUE(test::eventually([&] { return windowSize(target).starts_with("100x"); })) << windowSize(target);
}

// The tmux client behind a terminal holds its terminal and what it opened itself (its pipes
// and its connection to the tmux server), nothing of the server's: no listening or client
// socket, no database file, no log.
TEST_F(TermdSession, TerminalClientHoldsNothingOfTheServer) {
  auto c = open("/termd/" + session_ + "/ws?token=" + token_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3 && tmuxClients() == 1; }));
  const auto client = splitFields(test::tmuxCli({"list-clients", "-F", "#{client_pid} #{client_tty}"}).value_or(""));
  ASSERT_EQ(client.size(), 2u);
  const int pid = std::stoi(client[0]);
  const std::string& tty = client[1];

  std::set<std::string> mine;  // what this process (the server) holds
  for (const auto& [fd, what] : test::openDescriptors(0)) mine.insert(what);
  ASSERT_TRUE(mine.contains(home_.stateRoot() + "/db/data.db")) << "the fixture's database is open here";
  const auto held = test::openDescriptors(pid);
  for (int fd : {0, 1, 2}) {
    ASSERT_TRUE(held.contains(fd)) << fd;
    EXPECT_EQ(held.at(fd), tty) << fd;
  }
  for (const auto& [fd, what] : held) {
    EXPECT_FALSE(mine.contains(what)) << "the tmux client holds the server's " << what << " as " << fd;
  }
}

// A keep-alive connection the server closes for idleness ends at its client, also when a
// terminal was started while the connection was open and stays attached.
TEST_F(TermdSession, IdleCloseReachesTheClientBesideAnAttachedTerminal) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions opts;
  opts.headerReadTimeoutSeconds = 1;  // the idle close
  test::TestServer idle(
      [released](ResponseWriter& w, Request& r) {
        if (r.path != "/held") return serve(w, r);
        released.wait();
        w.write("held");
      },
      opts);
  // The request is in its handler, so the server holds the connection while the terminal's
  // program starts.
  const int fd = test::connectLoopback(idle.port());
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_TRUE(sendAll(fd, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto c = open("/termd/" + session_ + "/ws?token=" + token_, &idle);
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::eventually([&] { return c->rawFrames().size() >= 3 && tmuxClients() == 1; }));
  release.set_value();

  std::string got;
  bool ended = test::eventually([&] {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n == 0;
  });
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nheld")) << got;
  EXPECT_TRUE(ended) << "the client never saw the server's close";
  EXPECT_FALSE(c->ended());
  EXPECT_EQ(tmuxClients(), 1);
  EXPECT_EQ(termdActiveCount(session_ + ":main.0"), 1);
}

}  // namespace
}  // namespace zanu
