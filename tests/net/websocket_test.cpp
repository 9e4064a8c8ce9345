#include <gtest/gtest.h>

#include <future>
#include <set>

#include "net/frame.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::TestServer;

// Echoes every message back until the client goes; the frame wraps it as in production.
class WebSocketTest : public testing::Test {
 protected:
  WebSocketTest() {
    router_.mustHandle("/ws", [this](ResponseWriter& w, Request& r) {
      seenHeader_ = r.header.get("X-Test");
      auto ws = acceptWebSocket(w, r);
      if (!ws) {
        acceptError_ = ws.error().message;
        return;
      }
      for (;;) {
        auto m = (*ws)->read();
        if (!m) break;
        if (!(*ws)->write(m->data, m->binary)) break;
      }
      std::lock_guard lock(mu_);
      serverDone_++;
      cv_.notify_all();
    });
    // The server says goodbye from one thread while another is blocked reading.
    router_.mustHandle("/ws-bye", [this](ResponseWriter& w, Request& r) {
      auto ws = acceptWebSocket(w, r);
      if (!ws) return;
      auto readerEnded = std::async(std::launch::async, [&] {
        while ((*ws)->read()) {
        }
      });
      EXPECT_TRUE((*ws)->write("bye"));
      (*ws)->close(4000, "done");
      EXPECT_EQ(readerEnded.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    });
    server_ = std::make_unique<TestServer>(globalCORS(withGzip(router_.asHandler())));
  }

  std::string wsURL(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(server_->port()) + path; }

  Router router_;
  std::string seenHeader_;
  std::string acceptError_;
  std::mutex mu_;
  std::condition_variable cv_;
  int serverDone_ = 0;  // echo loops that saw their client go
  std::unique_ptr<TestServer> server_;
};

TEST_F(WebSocketTest, EchoRoundTrip) {
  Headers h;
  h.set("X-Test", "hello-header");
  h.set("Cookie", "session=" + std::string(6000, 'c'));  // browsers send long upgrade requests
  auto ws = dialWebSocket(wsURL("/ws?x=1"), h);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE((*ws)->write("text message"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "text message");
  EXPECT_FALSE(m->binary);

  std::string bin("\0\1\2\xff", 4);
  ASSERT_TRUE((*ws)->write(bin, true));
  m = (*ws)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, bin);
  EXPECT_TRUE(m->binary);
  EXPECT_TRUE((*ws)->ping("p"));
  EXPECT_EQ(seenHeader_, "hello-header");

  (*ws)->close();
  EXPECT_FALSE((*ws)->read());
}

TEST_F(WebSocketTest, ConcurrentWritersKeepFramesWhole) {
  auto ws = dialWebSocket(wsURL("/ws"));
  ASSERT_TRUE(ws) << ws.error().message;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Sizes past one write buffer, so a frame takes several socket writes.
        std::string msg = fmt::format("{}-{}-", t, i) + std::string(5000 + i * 37, static_cast<char>('a' + t));
        EXPECT_TRUE((*ws)->write(msg));
      }
    });
  }
  std::set<std::string> got;
  for (int n = 0; n < kThreads * kEach; n++) {
    auto m = (*ws)->read();
    ASSERT_TRUE(m) << m.error().message;
    auto dash = m->data.find('-');
    auto dash2 = m->data.find('-', dash + 1);
    int t = std::stoi(m->data.substr(0, dash));
    int i = std::stoi(m->data.substr(dash + 1, dash2 - dash - 1));
    EXPECT_EQ(m->data.size(), dash2 + 1 + 5000 + i * 37);
    EXPECT_EQ(m->data.find_first_not_of(static_cast<char>('a' + t), dash2 + 1), std::string::npos);
    got.insert(m->data.substr(0, dash2));
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  (*ws)->close();
}

TEST_F(WebSocketTest, CloseWhileAnotherThreadReads) {
  auto ws = dialWebSocket(wsURL("/ws-bye"));
  ASSERT_TRUE(ws) << ws.error().message;
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "bye");
  auto end = (*ws)->read();
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().message.find("closed"), std::string::npos) << end.error().message;
}

TEST_F(WebSocketTest, PlainRequestIsRefusedWith400) {
  auto res = test::httpGet(server_->url("/ws"));
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(acceptError_.empty());
}

TEST_F(WebSocketTest, DialErrors) {
  auto notWs = dialWebSocket(wsURL("/missing"));
  ASSERT_FALSE(notWs);
  EXPECT_NE(notWs.error().message.find("404"), std::string::npos) << notWs.error().message;
  EXPECT_FALSE(dialWebSocket("ftp://127.0.0.1/x"));
  EXPECT_FALSE(dialWebSocket("ws://127.0.0.1:1/x"));  // nothing listens there
}

TEST_F(WebSocketTest, ServerSeesClientGo) {
  {
    auto ws = dialWebSocket(wsURL("/ws"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE((*ws)->write("x"));
    ASSERT_TRUE((*ws)->read());
  }  // dropped without a close handshake
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return serverDone_ > 0; }));
}

}  // namespace
}  // namespace zanu
