#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <zlib.h>

#include "net/frame.h"
#include "net/response_recorder.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::TestServer;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string kBigJSONText(3000, 'x');

// The server as the process builds it: global CORS, gzip, then the router.
class FrameTest : public testing::Test {
 protected:
  FrameTest() {
    router_.mustHandle("/api/json", w([this](ResponseWriter& rw, Request&) {
      calls_++;
      J(rw, Json{{"html", "<b>x</b> & y"}, {"text", kBigJSONText}});
    }));
    router_.mustHandle("/api/plain", [](ResponseWriter& rw, Request&) { J(rw, Json{{"ok", true}}); });
    router_.mustHandle("/api/err", [](ResponseWriter& rw, Request&) { httpErr(rw, 400, "bad thing"); });
    router_.mustHandle("/api/sse", [](ResponseWriter& rw, Request&) {
      rw.header().set("Content-Type", "text/event-stream");
      rw.write("data: " + kBigJSONText + "\n\n");
      rw.flush();
    });
    router_.mustHandle("/api/charset", [](ResponseWriter& rw, Request&) {
      rw.header().set("Content-Type", "application/json; charset=utf-8");
      rw.write("{\"t\":\"" + kBigJSONText + "\"}");
    });
    router_.mustHandle("/api/encoded", [](ResponseWriter& rw, Request&) {
      rw.header().set("Content-Type", "application/json");
      rw.header().set("Content-Encoding", "identity-ish");
      rw.write("raw-bytes");
    });
    router_.mustHandle("/api/late-type", [](ResponseWriter& rw, Request&) {
      rw.write("first ");
      rw.header().set("Content-Type", "application/json");
      rw.write(kBigJSONText);
    });
    router_.mustHandle("/api/gated", apiOnlyUnsupportedM([](ResponseWriter& rw, Request&) {
      J(rw, Json{{"ok", true}});
    }));
    server_ = std::make_unique<TestServer>(globalCORS(withGzip(router_.asHandler())));
    port_ = std::to_string(server_->port());
    setServerPortForOrigins(port_);
    setOriginConfigReader(nullptr);
  }
  ~FrameTest() override { setOriginConfigReader(nullptr); }

  test::TestResponse get(const std::string& path, HeaderList headers = {}) {
    return test::httpGet(server_->url(path), std::move(headers));
  }
  test::TestResponse options(const std::string& path, HeaderList headers = {}) {
    test::TestRequest req;
    req.method = "OPTIONS";
    req.headers = std::move(headers);
    return test::httpRequest(server_->url(path), std::move(req));
  }
  std::string ownOrigin() const { return "http://127.0.0.1:" + port_; }

  Router router_;
  std::atomic<int> calls_{0};
  std::unique_ptr<TestServer> server_;
  std::string port_;
};

TEST_F(FrameTest, OptionsAnsweredEverywhereBeforeTheRouter) {
  for (std::string path : {"/api/json", "/not/registered", "/api/gated"}) {
    SCOPED_TRACE(path);
    auto withOrigin = options(path, {{"Origin", ownOrigin()}});
    EXPECT_EQ(withOrigin.status, 204);
    EXPECT_EQ(withOrigin.body, "");
    EXPECT_EQ(withOrigin.headers.get("Access-Control-Allow-Origin"), ownOrigin());
    EXPECT_EQ(withOrigin.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(withOrigin.headers.get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(withOrigin.headers.get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, Accept");

    auto bare = options(path);
    EXPECT_EQ(bare.status, 204);
    EXPECT_FALSE(bare.headers.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(bare.headers.has("Access-Control-Allow-Headers"));
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(FrameTest, RouteCORSReplacesGlobalHeadersAndDisallowedOriginGetsNone) {
  auto routed = get("/api/json", {{"Origin", "http://localhost:" + port_}});
  EXPECT_EQ(routed.headers.get("Access-Control-Allow-Origin"), "http://localhost:" + port_);
  EXPECT_EQ(routed.headers.values("Access-Control-Allow-Headers"),
            std::vector<std::string>{"Authorization, Content-Type, Accept, X-Agent-Show-Id"});

  auto global = get("/api/plain", {{"Origin", ownOrigin()}});
  EXPECT_EQ(global.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type, Accept");

  for (std::string origin : {"http://evil.example", "http://127.0.0.1:1", "null"}) {
    SCOPED_TRACE(origin);
    auto res = get("/api/json", {{"Origin", origin}});
    EXPECT_EQ(res.status, 200);
    for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                          "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
      EXPECT_FALSE(res.headers.has(h)) << h;
    }
  }
}

TEST(Gzip, FlushSendsWhatIsDecodableSoFar) {
  std::promise<void> seenFirst;
  auto seen = seenFirst.get_future();
  test::TestServer server(withGzip([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html");
    w.write("part one;");
    w.flush();
    if (seen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    w.write("part two");
  }));
  test::TestConnection c(server.port());
  ASSERT_TRUE(c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  std::string got = c.readUntil("\r\n\r\n");
  ASSERT_NE(got.find("Content-Encoding: gzip"), std::string::npos);
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  // The first chunk: "<hex size>\r\n<bytes>\r\n".
  size_t size = 0, eol;
  for (;;) {
    eol = body.find("\r\n");
    if (eol != std::string::npos) {
      size = std::stoul(body.substr(0, eol), nullptr, 16);
      if (body.size() >= eol + 2 + size) break;
    }
    std::string more = c.readSome();
    ASSERT_FALSE(more.empty());
    body += more;
  }
  std::string chunk = body.substr(eol + 2, size);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  char out[256];
  zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_in = static_cast<uInt>(chunk.size());
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = sizeof out;
  inflate(&zs, Z_SYNC_FLUSH);
  EXPECT_EQ(std::string(out, sizeof out - zs.avail_out), "part one;");
  inflateEnd(&zs);
  seenFirst.set_value();
  // The whole reply, once ended, is one valid gzip stream.
  body += c.readUntil("0\r\n\r\n");
  std::string all;
  for (size_t pos = 0;;) {
    size_t e = body.find("\r\n", pos);
    ASSERT_NE(e, std::string::npos);
    size_t n = std::stoul(body.substr(pos, e - pos), nullptr, 16);
    if (n == 0) break;
    all += body.substr(e + 2, n);
    pos = e + 2 + n + 2;
  }
  EXPECT_EQ(test::gunzip(all), "part one;part two");
}

// What a fresh deflate stream at the reply's settings makes of text in one piece.
std::string freshGzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::vector<unsigned char> out(text.size() * 2 + 1024);  // past deflate's bound
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  std::string bytes(reinterpret_cast<const char*>(out.data()), zs.total_out);
  deflateEnd(&zs);
  return bytes;
}

TEST(Gzip, ReusedStreamsGiveTheBytesOfAFreshOne) {
  // Replies of different sizes, some flushed half-way and one abandoned by a failing write,
  // leave streams in every state; each reply after them must still be byte-for-byte fresh,
  // whether it came whole or in pieces, was compressed or taken from the kept small replies.
  std::string mixed;
  for (int i = 0; mixed.size() < 1025; ++i) mixed += "{\"i\":" + std::to_string(i * 7919 % 1000) + "},";
  mixed.resize(1025);
  const std::vector<std::string> texts = {
      "{\"ok\":true}", std::string(70000, 'a') + "tail", "{\"n\":1,\"s\":\"" + std::string(300, 'z') + "\"}",
      mixed.substr(0, 1024), mixed, mixed.substr(0, 1023) + "!"};
  enum class Mode { Whole, Pieces, FlushHalfway };
  auto serve = [](const std::string& text, Mode mode) {
    ResponseRecorder rec;
    auto req = newInProcessRequest("GET", "http://x/", "");
    EXPECT_TRUE(req);
    req->header.set("Accept-Encoding", "gzip");
    withGzip([&](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "application/json");
      switch (mode) {
        case Mode::Whole:
          w.write(text);
          return;
        case Mode::Pieces:
          for (size_t at = 0; at < text.size(); at += 100) w.write(text.substr(at, 100));
          return;
        case Mode::FlushHalfway:
          w.write(text.substr(0, text.size() / 2));
          w.flush();
          w.write(text.substr(text.size() / 2));
          return;
      }
    })(rec, *req);
    EXPECT_EQ(rec.headers.get("Content-Encoding"), "gzip");
    return rec.body;
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& text : texts) {
      std::string fresh = freshGzip(text);
      EXPECT_EQ(serve(text, Mode::Whole), fresh) << "round " << round << ", " << text.size() << " bytes";
      EXPECT_EQ(serve(text, Mode::Pieces), fresh) << "round " << round << ", " << text.size() << " bytes";
      EXPECT_EQ(test::gunzip(serve(text, Mode::FlushHalfway)), text);
    }
  }
}

TEST(Gzip, UnflushedReplyOnTheWire) {
  // A reply the handler never flushed goes out whole, but framed exactly as a flushed one:
  // chunked for HTTP/1.1, until the close for HTTP/1.0, no body for HEAD.
  const std::string text = toJSON(Json{{"status", "ok"}, {"version", "2.2.18"}}) + "\n";
  test::TestServer server(withGzip([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    w.write(text);
  }));
  const std::string gz = freshGzip(text);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", gz.size());
  struct Case {
    std::string request;
    std::string until;  // "" = read until the server closes
    std::string body;
    std::string framing;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", "\r\n0\r\n\r\n",
       std::string(size) + "\r\n" + gz + "\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"},
      {"GET / HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", "", gz, "Connection: close\r\n"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", "\r\n\r\n", "",
       "Content-Encoding: gzip\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    test::TestConnection conn(server.port());
    ASSERT_TRUE(conn.sendRaw(c.request));
    std::string got;
    if (c.until.empty()) {
      for (std::string more = conn.readSome(); !more.empty(); more = conn.readSome()) got += more;
      EXPECT_TRUE(conn.peerClosed());
    } else {
      got = conn.readUntil(c.until);
    }
    size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << got;
    std::string head = got.substr(0, headEnd + 4);
    EXPECT_NE(head.find(c.framing), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(got.substr(headEnd + 4), c.body);
  }
}

TEST(AllowedOrigin, Table) {
  setServerPortForOrigins("8080");
  struct Case {
    std::string config;  // global.json as the reader returns it; "" = no reader
    std::string origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"", "http://127.0.0.1:8080", true},
      {"", "http://localhost:8080", true},
      {"", "https://127.0.0.1:8080", false},
      {"", "http://localhost:8081", false},
      {"", "", false},
      {R"({"public_url": "  https://Zanu.Example.com/app/  "})", "https://zanu.example.com", true},
      {R"({"public_url": "https://zanu.example.com:443/"})", "https://zanu.example.com", true},
      {R"({"public_url": "http://box.lan:9000/x?y"})", "http://box.lan:9000", true},
      {R"({"public_url": "http://box.lan:9000"})", "http://box.lan", false},
      {R"({"public_url": "not a url"})", "not a url", false},
      {R"({"public_url": 42})", "http://localhost:8080", true},
      {R"({"allowed_origins": ["https://a.example", 7]})", "https://a.example", true},
      {R"({"allowed_origins": ["https://a.example"]})", "https://b.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " / " + c.origin);
    if (c.config.empty()) {
      setOriginConfigReader(nullptr);
    } else {
      Json cfg = *parseJSON(c.config);
      setOriginConfigReader([cfg] { return cfg; });
    }
    EXPECT_EQ(isAllowedOrigin(c.origin), c.allowed);
  }
  // A reader that fails leaves only the server's own origins.
  setOriginConfigReader([]() -> Json { throw std::runtime_error("unreadable"); });
  EXPECT_TRUE(isAllowedOrigin("http://127.0.0.1:8080"));
  EXPECT_FALSE(isAllowedOrigin("https://zanu.example.com"));
  setOriginConfigReader(nullptr);
}

TEST_F(FrameTest, PublicURLOriginGetsCORSOverTheWire) {
  setOriginConfigReader([] { return Json{{"public_url", "https://team.example.org/"}}; });
  auto res = get("/api/json", {{"Origin", "https://team.example.org"}});
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "https://team.example.org");
}

TEST_F(FrameTest, GzipOfJSON) {
  auto gz = get("/api/json", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers.values("Vary"), std::vector<std::string>{"Accept-Encoding"});
  EXPECT_FALSE(gz.headers.has("Content-Length"));
  EXPECT_LT(gz.rawBody.size(), kBigJSONText.size());

  auto plain = get("/api/json");
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  EXPECT_EQ(plain.headers.get("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_EQ(gz.body, plain.body);
  EXPECT_EQ(plain.body, toJSON(Json{{"html", "<b>x</b> & y"}, {"text", kBigJSONText}}) + "\n");
}

TEST_F(FrameTest, GzipDecisionTable) {
  struct Case {
    std::string path;
    HeaderList headers;
    bool gzipped;
  };
  HeaderList gzipOnly = {{"Accept-Encoding", "gzip"}};
  auto plus = [&](HeaderList extra) {
    HeaderList h = gzipOnly;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  std::vector<Case> cases = {
      {"/api/json", {{"Accept-Encoding", "gzip;q=0"}}, true},  // quality values are not read
      {"/api/json", {{"Accept-Encoding", "GZIP"}}, false},     // case-sensitive test
      {"/api/json", {{"Accept-Encoding", "deflate, br"}}, false},
      {"/api/err", gzipOnly, false},
      {"/api/sse", gzipOnly, false},
      {"/api/charset", gzipOnly, true},
      {"/api/late-type", gzipOnly, false},
      {"/api/json", plus({{"Upgrade", "WebSocket"}}), false},
      {"/api/json", plus({{"Connection", "Upgrade"}}), false},
      {"/api/json", plus({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), false},
      {"/api/json", plus({{"Connection", "keep-alive, Upgrade"}}), true},
      {"/api/json", plus({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers.back().first + ": " + c.headers.back().second);
    auto res = get(c.path, c.headers);
    ASSERT_NE(res.status, 0) << res.error;
    EXPECT_EQ(res.headers.get("Content-Encoding") == "gzip", c.gzipped);
    if (c.gzipped) {
      EXPECT_FALSE(res.body.empty());
    } else {
      EXPECT_EQ(res.body, res.rawBody);
      EXPECT_FALSE(res.headers.has("Vary"));
    }
  }
}

TEST_F(FrameTest, HandlerEncodingAndErrorsPassUntouched) {
  auto enc = get("/api/encoded", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(enc.headers.get("Content-Encoding"), "identity-ish");
  EXPECT_EQ(enc.rawBody, "raw-bytes");
  EXPECT_FALSE(enc.headers.has("Vary"));

  auto err = get("/api/err", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(err.rawBody, "{\"detail\":\"bad thing\"}\n");
}

TEST_F(FrameTest, APIOnlyGate) {
  unsetenv("ZANU_RUNTIME_API_ONLY");
  setenv("ZANU_RUNTIME_MODE", " Gateway-Only ", 1);
  auto gated = get("/api/gated");
  EXPECT_EQ(gated.status, 501);
  EXPECT_EQ(gated.body, "{\"detail\":\"not_supported_in_api_only_runtime\"}\n");
  unsetenv("ZANU_RUNTIME_MODE");
  auto open = get("/api/gated");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "{\"ok\":true}\n");
}

TEST(APIOnly, EnvironmentTable) {
  struct Case {
    const char* mode;     // nullptr = unset
    const char* apiOnly;  // nullptr = unset
    bool on;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, false}, {"  API-ONLY  ", nullptr, true}, {"apionly", nullptr, true},
      {"gateway-only", nullptr, true}, {"gateway", nullptr, false}, {"api only", nullptr, false},
      {nullptr, "2", false}, {nullptr, " TRUE ", true}, {nullptr, "on", true},
      {nullptr, "Yes", true}, {nullptr, "1", true}, {nullptr, "0", false},
      {"full", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "<unset>") + " / " + (c.apiOnly ? c.apiOnly : "<unset>"));
    c.mode ? setenv("ZANU_RUNTIME_MODE", c.mode, 1) : unsetenv("ZANU_RUNTIME_MODE");
    c.apiOnly ? setenv("ZANU_RUNTIME_API_ONLY", c.apiOnly, 1) : unsetenv("ZANU_RUNTIME_API_ONLY");
    EXPECT_EQ(isAPIOnlyRuntime(), c.on);
  }
  unsetenv("ZANU_RUNTIME_MODE");
  unsetenv("ZANU_RUNTIME_API_ONLY");
}

TEST(GetToken, Table) {
  struct Case {
    const char* header;  // nullptr = no Authorization header
    std::string token;
  };
  std::vector<Case> cases = {
      {"Bearer abc123", "abc123"}, {"bearer abc123", ""}, {"Bearer ", ""},
      {"Bearer  spaced ", " spaced "}, {"Basic dXNlcjpwYXNz", ""}, {"Bearer", ""},
      {"BEARER abc", ""}, {nullptr, ""},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.header) r.header.set("authorization", c.header);
    EXPECT_EQ(getToken(r), c.token) << (c.header ? c.header : "<none>");
  }
}

TEST(GzipCompressibleType, Table) {
  struct Case {
    std::string type;
    bool yes;
  };
  std::vector<Case> cases = {
      {"", false}, {"text/event-stream", false}, {"text/event-stream; charset=utf-8", false},
      {"multipart/form-data; boundary=x", false}, {"text/html; charset=utf-8", true},
      {"text/xml", true}, {" Application/JSON ; charset=utf-8", true},
      {"application/ld+json", true}, {"application/manifest+json", true},
      {"application/javascript", true}, {"application/x-javascript", true},
      {"application/xml", true}, {"application/wasm", true}, {"image/svg+xml", true},
      {"font/woff2", true}, {"application/vnd.ms-fontobject", true},
      {"application/x-font-ttf", true}, {"image/png", false}, {"application/pdf", false},
      {"application/octet-stream", false}, {"application/zip", false},
      {"application/jsonx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gzipCompressibleType(c.type), c.yes) << c.type;
}

TEST(ReplyHelpers, JAndHttpErrAndWriteText) {
  Router router;
  router.mustHandle("/j", [](ResponseWriter& w, Request&) {
    w.writeHeader(202);
    J(w, Json{{"b", "<script>&</script>"}, {"a", 1.5}, {"n", 20.0}});
  });
  router.mustHandle("/err", [](ResponseWriter& w, Request&) { httpErr(w, 404, "no \"pane\" <x>"); });
  router.mustHandle("/text", [](ResponseWriter& w, Request&) { writeText(w, 409, "busy"); });
  test::TestServer server(router.asHandler());

  auto j = test::httpGet(server.url("/j"));
  EXPECT_EQ(j.status, 202);
  EXPECT_EQ(j.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(j.body, "{\"b\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"a\":1.5,\"n\":20}\n");

  auto err = test::httpGet(server.url("/err"));
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "{\"detail\":\"no \\\"pane\\\" \\u003cx\\u003e\"}\n");

  auto text = test::httpGet(server.url("/text"));
  EXPECT_EQ(text.status, 409);
  EXPECT_EQ(text.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "busy");
}

}  // namespace
}  // namespace zanu
