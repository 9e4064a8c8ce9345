#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "net/frame.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::TestServer;
using namespace std::chrono_literals;

TEST(HttpDo, MethodsHeadersAndBodies) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.header().set("X-Method", r.method);
    w.header().set("X-Got", r.header.get("X-Send"));
    w.header().set("X-Type", r.header.get("Content-Type"));
    w.header().add("X-Multi", "a");
    w.header().add("X-Multi", "b");
    w.writeHeader(r.method == "DELETE" ? 202 : 200);
    if (r.method != "HEAD") w.write("body:" + r.body);
  });
  struct Case {
    std::string method, body;
    int status;
    std::string replyBody;
  };
  std::vector<Case> cases = {
      {"GET", "", 200, "body:"},
      {"POST", "{\"a\":1}", 200, "body:{\"a\":1}"},
      {"PUT", "x", 200, "body:x"},
      {"PATCH", "", 200, "body:"},
      {"DELETE", "", 202, "body:"},
      {"HEAD", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpClientRequest req;
    req.method = c.method;
    req.url = server.url("/echo");
    req.body = c.body;
    req.headers.set("X-Send", "value 1");
    auto res = httpDo(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.replyBody);
    EXPECT_EQ(res->headers.get("X-Method"), c.method);
    EXPECT_EQ(res->headers.get("x-got"), "value 1");
    EXPECT_EQ(res->headers.get("X-Type"), "");  // no type invented
    EXPECT_EQ(res->headers.values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(HttpDo, StreamsBodyAsItArrives) {
  std::promise<void> gotFirst;
  auto first = gotFirst.get_future();
  TestServer server([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: 1\n\n");
    w.flush();
    if (first.wait_for(20s) != std::future_status::ready) return;
    w.write("data: 2\n\n");
  });
  std::vector<std::string> events;
  int headerCalls = 0;
  bool headersBeforeData = false;
  HttpClientRequest req;
  req.url = server.url("/stream");
  req.onHeaders = [&](int status, const Headers& h) {
    headerCalls++;
    headersBeforeData = events.empty() && status == 200 && h.get("Content-Type") == "text/event-stream";
  };
  std::string seen;
  req.onData = [&](std::string_view chunk) {
    seen.append(chunk);
    events.emplace_back(chunk);
    if (seen == "data: 1\n\n") gotFirst.set_value();
    return true;
  };
  auto res = httpDo(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(headerCalls, 1);
  EXPECT_TRUE(headersBeforeData);
  EXPECT_TRUE(res->body.empty());
}

TEST(HttpDo, OnDataFalseStopsTheTransfer) {
  TestServer server([](ResponseWriter& w, Request&) {
    std::string piece(16384, 'x');
    // Streams until the client has gone (bounded, so a broken client cannot hang us).
    for (int i = 0; i < 100000; i++) {
      if (w.write(piece) == 0) return;
      w.flush();
    }
  });
  size_t got = 0;
  HttpClientRequest req;
  req.url = server.url("/");
  req.onData = [&](std::string_view chunk) {
    got += chunk.size();
    return false;
  };
  auto res = httpDo(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 100000u * 16384u);
}

TEST(HttpDo, TimeoutIsAnError) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer server([released](ResponseWriter& w, Request&) {
    released.wait_for(20s);
    w.write("late");
  });
  HttpClientRequest req;
  req.url = server.url("/slow?token=secret-value");
  req.timeout = 200ms;
  auto res = httpDo(req);
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
  EXPECT_EQ(res.error().message.find("secret-value"), std::string::npos);
}

TEST(HttpDo, ConnectionRefusedIsAnError) {
  HttpClientRequest req;
  req.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(httpDo(req));
}

// The descriptors of this process without close-on-exec.
std::set<int> inheritable() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

// libcurl makes socket pairs it never hands out: a wake-up pair for each multi handle, kept
// while the handle lives, and one for each lookup of its threaded resolver. The definition of
// socketpair that libraries are bound to is the program's, which makes every pair close-on-exec.
TEST(HttpDo, LibrarySocketPairsCloseOnExec) {
  using SocketPair = int (*)(int, int, int, int*);
  auto bound = reinterpret_cast<SocketPair>(::dlsym(RTLD_DEFAULT, "socketpair"));
  ASSERT_NE(bound, nullptr);
  int fds[2];
  ASSERT_EQ(bound(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int fd : fds) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a library's socket pair is inherited";
    ::close(fd);
  }

  // A transfer on a thread of its own leaves its multi handle (and the pair) behind until the
  // thread ends: nothing it opened is inherited.
  TestServer server([](ResponseWriter& w, Request&) { w.write("ok"); });
  const std::set<int> before = inheritable();
  std::set<int> during;
  std::thread([&] {
    HttpClientRequest req;
    req.url = server.url("/x");
    auto res = httpDo(req);
    EXPECT_TRUE(res && res->body == "ok");
    during = inheritable();
  }).join();
  EXPECT_EQ(during, before);
}

TEST(HttpDo, GzipDecodedUnlessCallerNegotiates) {
  Router router;
  router.mustHandle("/j", [](ResponseWriter& w, Request&) { J(w, Json{{"text", std::string(2000, 'q')}}); });
  TestServer server(withGzip(router.asHandler()));
  std::string expected = toJSON(Json{{"text", std::string(2000, 'q')}}) + "\n";

  HttpClientRequest req;
  req.url = server.url("/j");
  auto decoded = httpDo(req);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->body, expected);
  EXPECT_FALSE(decoded->headers.has("Content-Encoding"));

  req.headers.set("Accept-Encoding", "gzip");
  auto raw = httpDo(req);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->headers.get("Content-Encoding"), "gzip");
  EXPECT_NE(raw->body, expected);
  EXPECT_TRUE(raw->body.starts_with("\x1f\x8b"));
}

TEST(HttpDo, Redirects) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/from") {
      w.header().set("Location", "/to");
      w.writeHeader(302);
      return;
    }
    w.write("arrived");
  });
  HttpClientRequest req;
  req.url = server.url("/from");
  std::vector<int> statuses;
  req.onHeaders = [&](int status, const Headers&) { statuses.push_back(status); };
  auto stay = httpDo(req);
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->headers.get("Location"), "/to");

  statuses.clear();
  req.followRedirects = true;
  auto follow = httpDo(req);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "arrived");
  EXPECT_EQ(statuses, std::vector<int>{200});
}

TEST(HttpDo, ProxyOnlyWhenAsked) {
  // A forward proxy answers absolute-form requests itself.
  TestServer proxy([](ResponseWriter& w, Request& r) { w.write("via proxy for " + r.host + r.path); });
  TestServer target([](ResponseWriter& w, Request&) { w.write("direct"); });
  std::string proxyURL = proxy.url("");
  setenv("http_proxy", proxyURL.c_str(), 1);
  setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  setenv("NO_PROXY", "", 1);
  setenv("no_proxy", "", 1);

  HttpClientRequest req;
  req.url = target.url("/p");
  auto direct = httpDo(req);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");

  req.proxy = proxyURL;
  auto proxied = httpDo(req);
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy for 127.0.0.1:" + std::to_string(target.port()) + "/p");
  for (const char* v : {"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"}) unsetenv(v);
}

}  // namespace
}  // namespace zanu
