// Read limit, deadlines, pong callback, close code and reason, and the upgrade's origin rule.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "net/frame.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::eventually;
using SteadyClock = std::chrono::steady_clock;

// One WebSocket route whose server side each test writes; the server side runs to its end
// before the test's checks on it.
class WsControls : public testing::Test {
 protected:
  WsControls() {
    router_.mustHandle("/ws", [this](ResponseWriter& w, Request& r) {
      auto ws = upgradeWebSocket(w, r);
      if (!ws) return;
      serverSide_(**ws);
      std::lock_guard lock(mu_);
      serverDone_ = true;
    });
    router_.mustHandle("/ws-tty", [](ResponseWriter& w, Request& r) {
      WsAcceptOptions opts;
      opts.subprotocols = {"webtty", "other"};
      auto ws = acceptWebSocket(w, r, opts);
    });
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())));
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  bool serverDone() {
    return eventually([&] {
      std::lock_guard lock(mu_);
      return serverDone_;
    });
  }

  std::function<void(WebSocket&)> serverSide_;
  Router router_;
  std::mutex mu_;
  bool serverDone_ = false;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(WsControls, MessageOverTheReadLimitFailsTheReadAndClosesWith1009) {
  std::string firstRead, secondError;
  serverSide_ = [&](WebSocket& ws) {
    ws.setReadLimit(1000);
    auto m = ws.read();
    firstRead = m ? m->data : "error";
    auto big = ws.read();
    secondError = big ? "read" : big.error().message;
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE((*ws)->write(std::string(1000, 'a')));  // exactly the limit passes
  ASSERT_TRUE((*ws)->write(std::string(1001, 'b')));
  auto end = (*ws)->read();
  EXPECT_FALSE(end);
  EXPECT_EQ((*ws)->peerClose().code, 1009) << (end ? "" : end.error().message) << " / " << secondError;
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(firstRead, std::string(1000, 'a'));
  EXPECT_NE(secondError, "read");
}

TEST_F(WsControls, ReadDeadlineEndsAWaitingRead) {
  Error readError;
  serverSide_ = [&](WebSocket& ws) {
    ws.setReadDeadline(SteadyClock::now() + std::chrono::milliseconds(50));
    auto m = ws.read();
    if (!m) readError = m.error();
    // Past its deadline a read fails at once.
    auto again = ws.read();
    EXPECT_FALSE(again);
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(readError.kind, ErrorKind::Timeout) << readError.message;
  EXPECT_FALSE((*ws)->read());  // the connection was cut
}

// The hub's pattern: each pong moves the deadline of the read in progress.
TEST_F(WsControls, PongMovingTheDeadlineKeepsTheReadInProgress) {
  std::string got;
  std::atomic<bool> ponged{false};
  serverSide_ = [&](WebSocket& ws) {
    ws.setPongHandler([&](std::string_view) {
      ws.setReadDeadline(SteadyClock::now() + std::chrono::minutes(10));
      ponged = true;
    });
    ws.setReadDeadline(SteadyClock::now() + std::chrono::seconds(1));
    auto reader = std::async(std::launch::async, [&] {
      auto m = ws.read();
      return m ? m->data : "error: " + m.error().message;
    });
    EXPECT_TRUE(ws.ping());
    got = reader.get();
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  auto clientReader = std::async(std::launch::async, [&] { return (*ws)->read(); });  // answers the ping
  ASSERT_TRUE(eventually([&] { return ponged.load(); }));
  // Past the first deadline: the read is still waiting for this message.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE((*ws)->write("late"));
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(got, "late");
  (*ws)->drop();
  clientReader.wait();
}

TEST_F(WsControls, PongCallbackSeesEachPong) {
  std::atomic<int> pongs{0};
  std::string payload;
  serverSide_ = [&](WebSocket& ws) {
    ws.setPongHandler([&](std::string_view p) {
      payload = std::string(p);
      pongs++;
    });
    auto reader = std::async(std::launch::async, [&] { return ws.read(); });
    EXPECT_TRUE(ws.ping("hi"));
    EXPECT_TRUE(eventually([&] { return pongs.load() == 1; }));
    ws.close(1000, "");
    reader.wait();
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_FALSE((*ws)->read());  // answers the ping inside, then sees the close
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_EQ(payload, "hi");
}

TEST_F(WsControls, PingsBetweenConcurrentWritesKeepFramesWhole) {
  constexpr int kWriters = 2, kEach = 100, kPings = 50;
  int whole = 0;
  serverSide_ = [&](WebSocket& ws) {
    // Up to the client's "end", sent after every write and ping: the pings still on their way
    // after the last data frame are read (and answered) too.
    for (;;) {
      auto m = ws.read();
      if (!m) return;
      if (m->data == "end") break;
      char c = m->data[0];
      whole += m->data.size() == 20000 && m->data.find_first_not_of(c) == std::string::npos;
    }
    EXPECT_TRUE(ws.write("done"));
    ws.close(1000, "");
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  std::atomic<int> pongs{0};
  (*ws)->setPongHandler([&](std::string_view) { pongs++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE((*ws)->write(std::string(20000, static_cast<char>('a' + t))));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPings; i++) EXPECT_TRUE((*ws)->ping("p"));
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE((*ws)->write("end"));
  auto done = (*ws)->read();  // pongs are handled inside this read, ahead of the reply
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->data, "done");
  EXPECT_EQ(pongs.load(), kPings);
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(whole, kWriters * kEach);
}

// The server's writers fill the socket while the client pings: the pongs Beast answers inside
// the server's read must wait for the frame that holds the wire, never cut into it.
TEST_F(WsControls, PongsWaitForAFrameTheSocketTakesSlowly) {
  constexpr int kWriters = 2, kEach = 60, kPings = 40;
  constexpr size_t kSize = 256 * 1024;
  std::atomic<int> writeFailures{0};
  serverSide_ = [&](WebSocket& ws) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          if (!ws.write(std::string(kSize, static_cast<char>('a' + t)))) writeFailures++;
        }
      });
    }
    for (;;) {  // answers the pings until the client's "end"
      auto m = ws.read();
      if (!m || m->data == "end") break;
    }
    for (auto& t : writers) t.join();
    ws.close(1000, "");
  };
  auto ws = dialWebSocket(url());
  ASSERT_TRUE(ws) << ws.error().message;
  std::atomic<int> pongs{0};
  (*ws)->setPongHandler([&](std::string_view p) { pongs += p == "p"; });
  for (int i = 0; i < kPings; i++) ASSERT_TRUE((*ws)->ping("p"));
  ASSERT_TRUE((*ws)->write("end"));
  int whole = 0;
  for (int n = 0; n < kWriters * kEach; n++) {
    auto m = (*ws)->read();
    ASSERT_TRUE(m) << m.error().message;
    whole += m->data.size() == kSize && m->data.find_first_not_of(m->data[0]) == std::string::npos;
  }
  EXPECT_EQ(whole, kWriters * kEach);
  EXPECT_FALSE((*ws)->read());  // the close frame, after every data frame
  EXPECT_EQ((*ws)->peerClose().code, 1000);
  EXPECT_EQ(pongs.load(), kPings);
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(writeFailures.load(), 0);
}

// A ping behind a data frame the peer never takes: the ping's deadline ends the wait and cuts
// the connection, which ends the stuck writer too; nothing is written after.
TEST_F(WsControls, PingDeadlineEndsAWaitBehindAStuckWriter) {
  Error pingError;
  bool laterWriteFailed = false;
  serverSide_ = [&](WebSocket& ws) {
    auto writer = std::async(std::launch::async, [&] {
      std::string chunk(1 << 20, 'x');
      while (ws.write(chunk)) {
      }
    });
    // Pings, each with a fresh deadline, until one has to wait for the wire (the writer holds
    // it once the socket is full) past its deadline.
    for (;;) {
      ws.setPingDeadline(SteadyClock::now() + std::chrono::milliseconds(300));
      auto st = ws.ping("p");
      if (!st) {
        pingError = st.error();
        break;
      }
    }
    writer.wait();
    laterWriteFailed = !ws.write("late");
  };
  auto ws = dialWebSocket(url());  // never reads
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(pingError.kind, ErrorKind::Timeout) << pingError.message;
  EXPECT_TRUE(laterWriteFailed);  // serverDone: the writer ended too
}

TEST_F(WsControls, CloseCodeAndReasonReachThePeer) {
  struct Case {
    int code;
    std::string reason;
    int seen;
  };
  const std::vector<Case> cases = {
      {4409, "slot held by active connection", 4409},
      {1000, "", 1000},
      {1005, "", 1005},  // sent as an empty close frame
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      serverDone_ = false;
    }
    serverSide_ = [&](WebSocket& ws) { ws.close(c.code, c.reason, std::chrono::seconds(20)); };
    auto ws = dialWebSocket(url());
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_FALSE((*ws)->read());
    EXPECT_EQ((*ws)->peerClose().code, c.seen) << c.code;
    EXPECT_EQ((*ws)->peerClose().reason, c.reason) << c.code;
    ASSERT_TRUE(serverDone());
  }
}

TEST_F(WsControls, WriteDeadlineEndsAWriteToAPeerThatDoesNotRead) {
  Error writeError;
  serverSide_ = [&](WebSocket& ws) {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1000; i++) {
      ws.setWriteDeadline(SteadyClock::now() + std::chrono::milliseconds(100));
      auto st = ws.write(chunk);
      if (!st) {
        writeError = st.error();
        return;
      }
    }
  };
  auto ws = dialWebSocket(url());  // never reads
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(writeError.kind, ErrorKind::Timeout) << writeError.message;
}

TEST_F(WsControls, CloseGivesUpOnAWriterThatIsStuck) {
  std::atomic<bool> writerEnded{false};
  serverSide_ = [&](WebSocket& ws) {
    auto writer = std::async(std::launch::async, [&] {
      std::string chunk(1 << 20, 'x');
      while (ws.write(chunk)) {
      }
      writerEnded = true;
    });
    // The writer blocks once the buffers are full; close cannot get its frame out and cuts.
    ws.close(4409, "superseded (existing stale)", std::chrono::milliseconds(200));
    writer.wait();
  };
  auto ws = dialWebSocket(url());  // never reads
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(serverDone());
  EXPECT_TRUE(writerEnded.load());
}

TEST_F(WsControls, UpgradeRefusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](std::string origin) {
    auto h = upgrade;
    h.push_back({"Origin", origin});
    return h;
  };
  const std::vector<Case> cases = {
      {{}, 400, "{\"detail\":\"websocket upgrade required\"}\n"},
      {with("http://evil.example"), 403, "{\"detail\":\"origin not allowed\"}\n"},
      // The origin is checked before anything else.
      {{{"Origin", "http://evil.example"}}, 403, "{\"detail\":\"origin not allowed\"}\n"},
      {with("http://localhost:9"), 101, ""},
  };
  for (const auto& c : cases) {
    serverSide_ = [](WebSocket&) {};
    test::TestRequest req;
    req.target = "/ws";
    req.headers = c.headers;
    auto res = test::httpRequest(server_->url("/ws"), req);
    EXPECT_EQ(res.status, c.status);
    if (c.status != 101) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    }
  }
}

TEST_F(WsControls, SubprotocolIsTheServersFirstThatTheClientOffers) {
  struct Case {
    std::string offered;  // "" : no header
    std::string chosen;   // "" : none in the reply
  };
  const std::vector<Case> cases = {
      {"webtty", "webtty"},
      {"chat, other ,webtty", "webtty"},
      {"other", "other"},
      {"chat", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    test::TestRequest req;
    req.target = "/ws-tty";
    req.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!c.offered.empty()) req.headers.push_back({"Sec-WebSocket-Protocol", c.offered});
    auto res = test::httpRequest(server_->url("/ws-tty"), req);
    EXPECT_EQ(res.status, 101) << c.offered;
    EXPECT_EQ(res.headers.get("Sec-WebSocket-Protocol"), c.chosen) << c.offered;
  }
}

TEST(WebSocketOrigin, TheRule) {
  struct Case {
    std::string origin;  // "-": no Origin header
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"-", "example.com:8008", true},
      {"http://example.com:8008", "example.com:8008", true},
      {"https://EXAMPLE.com:8008", "example.COM:8008", true},
      {"http://example.com:8009", "example.com:8008", false},
      {"http://example.com", "example.com:8008", false},
      {"http://localhost:9", "example.com:8008", true},
      {"http://LOCALHOST", "example.com:8008", true},
      {"http://127.8.9.10:3000", "example.com:8008", true},
      {"http://[::1]:5173", "example.com:8008", true},
      {"http://localhost.evil.example", "example.com:8008", false},
      {"http://127.0.0.1.evil.example", "example.com:8008", false},
      {"http://evil.example", "example.com:8008", false},
      {"http://user@localhost", "example.com:8008", false},
      {"null", "example.com:8008", false},
      {"", "example.com:8008", false},
      {"http://10.0.0.1:8008", "10.0.0.1:8008", true},
      {"http://10.0.0.1:8008", "10.0.0.2:8008", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.host = c.host;
    if (c.origin != "-") r.header.set("Origin", c.origin);
    EXPECT_EQ(websocketOriginAllowed(r), c.allowed) << c.origin << " on " << c.host;
  }
}

}  // namespace
}  // namespace zanu
