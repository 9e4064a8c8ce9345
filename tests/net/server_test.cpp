#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>
#include <dirent.h>

#include "net/frame.h"
#include "net/router.h"
#include "net/server.h"
#include "support/http_test_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::TestConnection;
using test::TestRequest;
using test::TestServer;
using namespace std::chrono_literals;

TEST(HttpServer, RequestFields) {
  Request seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    seen = r;
    w.write("ok");
  });
  TestRequest req;
  req.method = "PUT";
  req.target = "/a%20b/c?x=1&x=2&y=hello%20world&flag";
  req.headers = {{"x-custom-thing", "v1"}, {"Cookie", "sid=\"s1\"; theme=dark"}};
  req.body = std::string("bin\0ary", 7);
  TestConnection c(server.port());
  auto res = c.request(req);
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.rawPath, "/a%20b/c");
  EXPECT_EQ(seen.rawQuery, "x=1&x=2&y=hello%20world&flag");
  EXPECT_EQ(seen.query("x"), "1");
  EXPECT_EQ(seen.queryValues("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.query("y"), "hello world");
  EXPECT_TRUE(seen.hasQuery("flag"));
  EXPECT_FALSE(seen.hasQuery("nope"));
  EXPECT_EQ(seen.header.get("X-Custom-Thing"), "v1");
  EXPECT_EQ(seen.cookie("sid"), "s1");
  EXPECT_EQ(seen.cookie("theme"), "dark");
  EXPECT_EQ(seen.cookie("missing"), "");
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.body, std::string("bin\0ary", 7));
  EXPECT_TRUE(seen.remoteAddr.starts_with("127.0.0.1:"));
  EXPECT_TRUE(seen.fromLoopback());
  EXPECT_EQ(res.headers.get("Content-Length"), "2");
}

TEST(Request, FromLoopbackTable) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:5000", true}, {"127.8.9.10:1", true}, {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true}, {"10.0.0.1:5000", false}, {"[::ffff:10.0.0.1]:1", false},
      {"[fe80::1]:80", false}, {"", false}, {"garbage", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.addr;
    EXPECT_EQ(r.fromLoopback(), c.loopback) << c.addr;
  }
}

// The guard of the token-less loopback routes: a loopback peer that names this machine, not a
// page (an Origin, or its own name rebound to 127.0.0.1).
TEST(Request, LoopbackClientNamesThisMachine) {
  struct Case {
    std::string peer, host, origin;
    bool host_ok, client;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "localhost", "", true, true},
      {"127.0.0.1:5000", "LOCALHOST:8008", "", true, true},
      {"127.0.0.1:5000", "127.0.0.1", "", true, true},
      {"127.0.0.1:5000", "127.0.0.1:8008", "", true, true},
      {"127.0.0.1:5000", "127.9.8.7:1", "", true, true},
      {"[::1]:5000", "[::1]:8008", "", true, true},
      {"[::1]:5000", "[::1]", "", true, true},
      {"127.0.0.1:5000", "evil.example:8008", "", false, false},
      {"127.0.0.1:5000", "evil.example", "", false, false},
      {"127.0.0.1:5000", "localhost.evil.example", "", false, false},
      {"127.0.0.1:5000", "127.0.0.1.nip.io:8008", "", false, false},
      {"127.0.0.1:5000", "10.0.0.1:8008", "", false, false},
      {"127.0.0.1:5000", "0.0.0.0:8008", "", false, false},
      {"127.0.0.1:5000", "[::1]:80x", "", false, false},
      {"127.0.0.1:5000", "localhost:", "", false, false},
      {"127.0.0.1:5000", "::1", "", false, false},
      {"127.0.0.1:5000", "[127.0.0.1]:80", "", false, false},
      {"127.0.0.1:5000", "", "", false, false},
      {"127.0.0.1:5000", "localhost:8008", "http://localhost:8008", true, false},
      {"10.0.0.5:5000", "localhost:8008", "", true, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.peer;
    r.host = c.host;
    if (!c.origin.empty()) r.header.set("Origin", c.origin);
    EXPECT_EQ(r.hostIsLoopback(), c.host_ok) << c.host;
    EXPECT_EQ(r.fromLoopbackClient(), c.client) << c.peer << " " << c.host << " " << c.origin;
  }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.method == "HEAD" || r.path == "/head") w.header().set("Content-Type", "text/plain");
    if (r.path == "/nobody") {
      w.writeHeader(204);
      w.write("dropped");
      return;
    }
    w.write(r.remoteAddr);
  });
  TestConnection c(server.port());
  TestRequest req;
  auto first = c.request(req);
  ASSERT_EQ(first.status, 200) << first.error;
  req.method = "HEAD";
  auto head = c.request(req);
  ASSERT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(first.body.size()));
  req.method = "GET";
  req.target = "/nobody";
  auto none = c.request(req);
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.headers.has("Content-Length"));
  req.target = "/";
  auto last = c.request(req);
  ASSERT_EQ(last.status, 200) << last.error;
  // The same client port each time: one connection carried all of them.
  EXPECT_EQ(first.body, last.body);
}

TEST(HttpServer, ConnectionCloseIsRespected) {
  TestServer server([](ResponseWriter& w, Request&) { w.write("bye"); });
  TestConnection c(server.port());
  TestRequest req;
  req.headers = {{"Connection", "close"}};
  auto res = c.request(req);
  EXPECT_EQ(res.body, "bye");
  EXPECT_EQ(res.headers.get("Connection"), "close");
  EXPECT_TRUE(c.peerClosed());
}

TEST(HttpServer, FirstStatusWins) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.writeHeader(201);
    w.writeHeader(500);
    w.write("made");
    EXPECT_EQ(w.status(), 201);
  });
  auto res = test::httpGet(server.url("/"));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
}

TEST(HttpServer, BodyOverTheCapIs413) {
  ServerOptions opts;
  opts.maxBodyBytes = 1024;
  TestServer server([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); }, opts);
  struct Case {
    std::string name;
    std::string request;  // raw bytes
    int status;
  };
  std::string at(1024, 'a');
  std::string over(1025, 'a');
  auto chunked = [](const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n";
  };
  std::vector<Case> cases = {
      {"at the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + at, 200},
      {"declared over", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + over, 413},
      {"chunked at the cap", chunked(at), 200},
      {"chunked over", chunked(over), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(server.port());
    ASSERT_TRUE(conn.sendRaw(c.request));
    auto res = conn.readResponse();
    EXPECT_EQ(res.status, c.status) << res.error;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "1024");
    } else {
      EXPECT_TRUE(conn.peerClosed());
    }
  }
}

TEST(HttpServer, ExpectContinueGetsInterimReply) {
  TestServer server([](ResponseWriter& w, Request& r) { w.write(r.body); });
  TestConnection c(server.port());
  ASSERT_TRUE(c.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_NE(c.readUntil("\r\n\r\n").find("100 Continue"), std::string::npos);
  ASSERT_TRUE(c.sendRaw("hello"));
  auto res = c.readResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
}

TEST(HttpServer, StalledClientDoesNotBlockOthersAndIsDropped) {
  ServerOptions opts;
  opts.headerReadTimeoutSeconds = 1;
  TestServer server([](ResponseWriter& w, Request&) { w.write("served"); }, opts);
  TestConnection stalled(server.port());
  ASSERT_TRUE(stalled.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes its headers
  auto res = test::httpGet(server.url("/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "served");
  EXPECT_TRUE(stalled.peerClosed());
}

TEST(HttpServer, HandlerExceptionAnswers500AndIsLogged) {
  test::LogCapture logs;
  TestServer server([](ResponseWriter& w, Request& r) {
    w.header().set("X-Partial", "yes");
    if (r.path == "/late") {
      w.header().set("Content-Type", "text/plain");
      w.write("part one");
      w.flush();
    }
    throw std::runtime_error("boom");
  });
  TestConnection c(server.port());
  TestRequest req;
  req.target = "/early";
  auto early = c.request(req);
  EXPECT_EQ(early.status, 500);
  EXPECT_FALSE(early.headers.has("X-Partial"));
  // The connection still serves requests after the failure.
  req.target = "/late";
  auto late = c.request(req);
  EXPECT_EQ(late.status, 200);
  EXPECT_FALSE(late.error.empty());  // the stream was cut, not finished
  EXPECT_TRUE(logs.contains("[http] GET \"/early\" panic: boom"));
}

TEST(HttpServer, FlushStreamsChunkedIncrementally) {
  std::promise<void> seenFirst;
  auto seen = seenFirst.get_future();
  TestServer server([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: one\n\n");
    w.flush();
    // Only goes on once the client has read the first event.
    if (seen.wait_for(20s) != std::future_status::ready) return;
    w.write("data: two\n\n");
  });
  TestConnection c(server.port());
  ASSERT_TRUE(c.sendRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.readUntil("data: one\n\n");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(first.find("Content-Length"), std::string::npos);
  seenFirst.set_value();
  std::string rest = c.readUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos);
}

TEST(HttpServer, LargeReplyArrivesWhole) {
  std::string big(9u << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  TestServer server([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/octet-stream");
    for (size_t i = 0; i < big.size(); i += 1u << 20) w.write(std::string_view(big).substr(i, 1u << 20));
  });
  TestConnection c(server.port());
  auto res = c.request(TestRequest{});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body.size(), big.size());
  EXPECT_TRUE(res.body == big);
}

TEST(HttpServer, HijackHandsOverSocketAndBufferedBytes) {
  TestServer server([](ResponseWriter& w, Request&) {
    auto conn = w.hijack();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(w.hijack());  // only once
    char buf[16];
    auto n = (*conn)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    std::string got(buf, *n);
    ASSERT_TRUE((*conn)->writeAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) +
                                  "\r\nConnection: close\r\n\r\n" + got));
  });
  TestConnection c(server.port());
  // The tunnel bytes travel in the same packet as the request.
  ASSERT_TRUE(c.sendRaw("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nEXTRA"));
  auto res = c.readResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "EXTRA");
}

TEST(HttpServer, ListenRejectsBadPorts) {
  for (std::string port : {"--help", "", "70000", "-1", "8o"}) {
    HttpServer s([](ResponseWriter&, Request&) {});
    EXPECT_FALSE(s.listen("127.0.0.1", port)) << port;
  }
  HttpServer s([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(s.listen("127.0.0.1", "0"));
  EXPECT_GT(s.port(), 0);
  // The port is taken now.
  HttpServer other([](ResponseWriter&, Request&) {});
  EXPECT_FALSE(other.listen("127.0.0.1", std::to_string(s.port())));
}

TEST(HttpServer, ServeReturnsAfterStop) {
  HttpServer s([](ResponseWriter& w, Request&) { w.write("x"); });
  ASSERT_TRUE(s.listen("127.0.0.1", "0"));
  auto done = std::async(std::launch::async, [&] { return s.serve(); });
  auto res = test::httpGet("http://127.0.0.1:" + std::to_string(s.port()) + "/");
  EXPECT_EQ(res.body, "x");
  s.stop();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// The guard stands for a route's token check: it sees the headers only.
ServerOptions guardedOptions() {
  ServerOptions opts;
  opts.beforeBody = [](ResponseWriter& w, Request& r) {
    if (!r.body.empty()) w.write("guard saw a body");
    if (r.header.get("Authorization") != "Bearer ok") {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(401);
      w.write("{\"detail\":\"Not authenticated\"}\n");
    }
  };
  return opts;
}

TEST(HttpServer, RefusedRequestIsAnsweredBeforeItsBodyIsRead) {
  std::atomic<int> handled{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        w.write(std::to_string(r.body.size()));
      },
      guardedOptions());
  // Declares 60 MB (past the default limit too) and sends none of it: the refusal comes
  // without waiting for the body, with no "100 Continue", and the connection is closed.
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "with Expect" : "without Expect");
    TestConnection c(server.port());
    ASSERT_TRUE(c.sendRaw(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n") +
                          (expect ? "Expect: 100-continue\r\n" : "") + "\r\n"));
    auto res = c.readResponse();
    EXPECT_EQ(res.status, 401) << res.error;
    EXPECT_EQ(res.body, "{\"detail\":\"Not authenticated\"}\n");
    EXPECT_EQ(res.headers.get("Connection"), "close");
    EXPECT_TRUE(c.peerClosed());
  }
  // A refused request without a body keeps its connection; an admitted one is served whole.
  TestConnection c(server.port());
  auto refused = c.request(TestRequest{"GET", "/", {}, ""});
  EXPECT_EQ(refused.status, 401);
  auto admitted = c.request(TestRequest{"POST", "/", {{"Authorization", "Bearer ok"}}, "hello"});
  EXPECT_EQ(admitted.status, 200) << admitted.error;
  EXPECT_EQ(admitted.body, "5");
  EXPECT_EQ(handled.load(), 1);
}

// A streamed route's handler runs once the headers are in and reads the body itself, piece by
// piece, whatever its framing; a body it leaves unread ends the connection after the reply.
TEST(HttpServer, StreamedBodyIsReadByItsHandlerAsItArrives) {
  Router router;
  std::atomic<int> started{0};
  ASSERT_TRUE(router.handle("/stream", [&](ResponseWriter& w, Request& r) {
    ++started;
    if (r.query("refuse") == "1") return w.writeHeader(400);
    std::string got;
    size_t reads = 0;
    char buf[1000];
    for (;;) {
      auto n = r.bodyReader ? r.bodyReader(buf, sizeof buf) : Result<size_t>(0);
      if (!n) {
        w.writeHeader(r.bodyTooLarge ? 413 : 400);
        return;
      }
      if (*n == 0) break;
      reads++;
      got.append(buf, *n);
    }
    if (!r.bodyReader) got = r.body;
    w.write(std::to_string(got.size()) + ":" + std::to_string(std::hash<std::string>{}(got)) + ":" +
            (reads > 1 ? "pieces" : "whole"));
  }));
  router.setStreamedBody("/stream", 1u << 20);
  ServerOptions opts;
  opts.beforeBody = router.guardHandler();
  TestServer server(router.asHandler(), opts);
  std::string data;
  for (int i = 0; data.size() < 300000; i++) data += std::to_string(i) + ",";
  const std::string want = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>{}(data));

  {
    // The handler starts before a byte of the body came: it is already running when the body is sent.
    TestConnection c(server.port());
    ASSERT_TRUE(c.sendRaw("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) +
                          "\r\n\r\n"));
    ASSERT_TRUE(test::eventually([&] { return started.load() == 1; }));
    ASSERT_TRUE(c.sendRaw(data));
    auto res = c.readResponse();
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, want + ":pieces");
    // The connection stays usable: the body was read to its end.
    auto chunked = std::string("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (size_t at = 0; at < data.size(); at += 70000) {
      std::string piece = data.substr(at, 70000);
      chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(c.sendRaw(chunked));
    auto second = c.readResponse();
    EXPECT_EQ(second.status, 200) << second.error;
    EXPECT_EQ(second.body, want + ":pieces");
  }
  {
    // Refused without reading: the reply comes, then the connection ends.
    TestConnection c(server.port());
    ASSERT_TRUE(c.sendRaw("POST /stream?refuse=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n"));
    auto res = c.readResponse();
    EXPECT_EQ(res.status, 400) << res.error;
    EXPECT_EQ(res.headers.get("Connection"), "close");
    EXPECT_TRUE(c.peerClosed());
  }
  {
    // Past the route's limit with no length announced: the reader fails and says why.
    TestConnection c(server.port());
    std::string big(700000, 'x');
    ASSERT_TRUE(c.sendRaw("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          fmt::format("{:x}\r\n", big.size()) + big + "\r\n" + fmt::format("{:x}\r\n", big.size()) +
                          big + "\r\n0\r\n\r\n"));
    auto res = c.readResponse();
    EXPECT_EQ(res.status, 413) << res.error;
  }
  // A small body that came with its headers reaches the handler whole, as before.
  auto small = test::httpPost(server.url("/stream"), "tiny");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.substr(0, 2), "4:");
}

TEST(HttpServer, DefaultBodyLimitAndARouteOfItsOwn) {
  EXPECT_EQ(ServerOptions{}.maxBodyBytes, 8u << 20);
  Router router;
  auto size = [](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); };
  ASSERT_TRUE(router.handle("/small", size));
  ASSERT_TRUE(router.handle("/big", size));
  router.setBodyLimit("/big", 4096);
  ServerOptions opts;
  opts.maxBodyBytes = 1024;
  opts.beforeBody = router.guardHandler();
  TestServer server(router.asHandler(), opts);
  struct Case {
    std::string path;
    size_t bytes;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"/small", 1024, 200}, {"/small", 1025, 413},
                                         {"/big", 4096, 200}, {"/big", 4097, 413}}) {
    auto res = test::httpPost(server.url(c.path), std::string(c.bytes, 'a'));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.bytes;
  }
}

TEST(HttpServer, BodyMustArriveWithinItsDeadlineOfTheHeaders) {
  ServerOptions opts;
  opts.bodyReadTimeoutSeconds = 1;
  std::atomic<int> handled{0};
  TestServer server([&](ResponseWriter& w, Request&) { ++handled; w.write("x"); }, opts);
  TestConnection slow(server.port(), 30s);
  ASSERT_TRUE(slow.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  // A byte now and then: each one would have restarted a per-read time-out.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      if (!slow.sendRaw("a")) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(slow.peerClosed());
  stop = true;
  trickle.join();
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, ConnectionsPastTheCapAreClosedAndLoggedOnce) {
  test::LogCapture logs;
  ServerOptions opts;
  opts.maxConnections = 2;
  TestServer server([](ResponseWriter& w, Request&) { w.write("served"); }, opts);
  auto held1 = std::make_unique<TestConnection>(server.port());
  TestConnection held2(server.port());
  // Both are being served (each has its own thread) once they can be answered.
  for (auto* c : {held1.get(), &held2}) {
    auto res = c->request(TestRequest{"GET", "/", {}, ""});
    ASSERT_EQ(res.status, 200) << res.error;
  }
  for (int i = 0; i < 3; ++i) {
    TestConnection extra(server.port());
    EXPECT_TRUE(extra.peerClosed());
  }
  std::string text = logs.text();
  const std::string line = "connections open: closing new ones";
  size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
  held1.reset();
  EXPECT_TRUE(test::eventually([&] { return test::httpGet(server.url("/")).status == 200; }));
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Connections that trickle their requests are read by the event loop: they cost no thread, and
// a whole request beside them is answered at once.
TEST(HttpServer, SlowSendersCostNoThread) {
  std::atomic<int> handled{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++handled;
    w.write("got " + std::to_string(r.body.size()));
  });
  ASSERT_EQ(test::httpGet(server.url("/")).status, 200);  // a handler thread exists now
  const int before = threadCount();
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<TestConnection>(server.port());
    ASSERT_TRUE(c->sendRaw(i % 2 ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"
                                 : "GET / HTTP/1.1\r\nHost: x\r\nX-Partial: "));
    slow.push_back(std::move(c));
  }
  auto res = test::httpGet(server.url("/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(handled.load(), 2);
  // Reading them took no thread: at most the one the request beside them may have needed.
  EXPECT_LE(threadCount(), before + 1);
  // A slow body, once whole, is handled with every byte.
  ASSERT_TRUE(slow[1]->sendRaw("defghij"));
  auto done = slow[1]->readResponse();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "got 10");
}

// After a burst that needed many handler threads, a light steady load is served by the thread
// that went idle last: the others run out their idle time and end, so the count follows the
// load of now rather than the busiest moment seen (each thread holds its stack and caches).
TEST(HttpServer, HandlerThreadsFollowThePresentLoad) {
  ServerOptions opts;
  opts.handlerIdleTime = std::chrono::milliseconds(1500);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++held;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        w.write("ok");
      },
      opts);
  ASSERT_EQ(test::httpGet(server.url("/")).status, 200);
  const int before = threadCount();
  constexpr int kBurst = 30;
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) burst.emplace_back([&] { (void)test::httpGet(server.url("/hold")); });
  ASSERT_TRUE(test::eventually([&] { return held.load() == kBurst; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : burst) t.join();
  EXPECT_GE(threadCount(), before + kBurst - 1);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread steady([&] {
    while (!stop.load()) {
      if (test::httpGet(server.url("/")).status == 200) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(test::eventually([&] { return threadCount() <= before + 4; }, std::chrono::seconds(20)))
      << threadCount() << " threads, " << before << " before the burst";
  const int atLow = served.load();
  EXPECT_TRUE(test::eventually([&] { return served.load() >= atLow + 10; }));  // still served
  stop = true;
  steady.join();
}

// One peer's connections still sending their requests are capped; past the cap its new ones
// are closed, while its whole requests are still answered.
TEST(HttpServer, PeerSendingCapClosesTheExtraSlowOnes) {
  test::LogCapture logs;
  ServerOptions opts;
  opts.maxSendingPerPeer = 3;
  TestServer server([](ResponseWriter& w, Request&) { w.write("served"); }, opts);
  // Half stall in their headers, half in their bodies.
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(slow.back()->sendRaw(i % 2 ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"
                                           : "GET / HTTP/1.1\r\nHost: x\r\n"));
  }
  auto closed = [&] {
    int n = 0;
    for (auto& c : slow) n += c->closedNow();
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return closed() == 3; })) << closed();
  EXPECT_NE(logs.text().find("3 connections from 127.0.0.1 still sending their requests"), std::string::npos)
      << logs.text();
  // An idle connection and a whole request do not count.
  TestConnection idle(server.port());
  EXPECT_EQ(test::httpGet(server.url("/")).body, "served");
  EXPECT_EQ(idle.request(TestRequest{"GET", "/", {}, ""}).body, "served");
  // The three that stayed finish their requests and are answered; that frees their places.
  for (size_t i = 0; i < slow.size(); ++i) {
    if (slow[i]->closedNow()) continue;
    ASSERT_TRUE(slow[i]->sendRaw(i % 2 ? "cde" : "\r\n"));
    EXPECT_EQ(slow[i]->readResponse().body, "served");
  }
  EXPECT_EQ(closed(), 3);
  TestConnection next(server.port());
  ASSERT_TRUE(next.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(next.sendRaw("\r\n"));
  EXPECT_EQ(next.readResponse().body, "served");
}

// Idle connections beyond the handler threads: a request on each of them is still answered,
// and the stopped server ends them.
TEST(HttpServer, ManyIdleConnectionsAndARequestOnEach) {
  TestServer server([](ResponseWriter& w, Request&) { w.write("ok"); });
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<TestConnection>(server.port()));
  EXPECT_EQ(test::httpGet(server.url("/")).body, "ok");
  for (auto& c : idle) ASSERT_EQ(c->request(TestRequest{"GET", "/", {}, ""}).body, "ok");
}

TEST(HttpServer, MalformedRequestsGetAnAnswer) {
  TestServer server([](ResponseWriter& w, Request&) { w.write("x"); });
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"header value over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'v') + "\r\n\r\n", 431},
      {"chunk size that overflows",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nab\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(server.port());
    ASSERT_TRUE(conn.sendRaw(c.request));
    auto res = conn.readResponse();
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_TRUE(conn.peerClosed());
  }
}

}  // namespace
}  // namespace zanu
