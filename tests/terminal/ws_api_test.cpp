#include <gtest/gtest.h>

#include <mutex>
#include <re2/re2.h>

#include "base/base64.h"
#include "net/frame.h"
#include "net/router.h"
#include "terminal/ws_api.h"

namespace zanu {
namespace {

class FrameRecorder : public SocketWriter {
 public:
  Status writeText(std::string_view frame) override {
    if (failWith) return fail(*failWith);
    frames.emplace_back(frame);
    return {};
  }
  std::vector<std::string> frames;
  std::optional<std::string> failWith;
};

// What the upload route saw.
struct Seen {
  std::string method, path, rawQuery, body, contentType, authorization, remoteAddr, host;
};

class WSAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.mustHandle("/api/health", [](ResponseWriter& w, Request&) {
      J(w, Json{{"status", "ok"}, {"ok", true}});
    });
    router_.mustHandle("/api/missing", [](ResponseWriter& w, Request&) { httpErr(w, 404, "no such thing"); });
    router_.mustHandle("/api/method", [](ResponseWriter& w, Request&) {
      writeText(w, 405, "Method Not Allowed");
    });
    router_.mustHandle("/api/empty", [](ResponseWriter& w, Request&) { w.writeHeader(204); });
    router_.mustHandle("/api/text", [](ResponseWriter& w, Request&) { w.write("plain words"); });
    router_.mustHandle("/api/badjson", [](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "application/json");
      w.write("{not json");
    });
    router_.mustHandle("/api/stream", [](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "application/json");
      w.write("{\"a\":");
      w.flush();
      w.write("1}");
    });
    router_.mustHandle("/api/throws", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
    router_.mustHandle("/assets/files", [this](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu_);
      seen_ = {r.method, r.path, r.rawQuery, r.body, r.header.get("Content-Type"), r.header.get("Authorization"),
               r.remoteAddr, r.host};
      J(w, Json{{"saved", true}});
    });
    setTermdAPIRouter(router_.asHandler());
  }
  void TearDown() override { setTermdAPIRouter(nullptr); }

  // The one answer frame, decoded (the "6" checked and stripped).
  Json ask(std::string_view request) {
    FrameRecorder ws;
    auto st = handleWSAPIRequest(ws, "w-1001:main.0", request);
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(ws.frames.size(), 1u);
    if (ws.frames.empty()) return Json();
    lastFrame_ = ws.frames[0];
    EXPECT_EQ(lastFrame_[0], '6');
    return Json::parse(lastFrame_.substr(1));
  }

  Router router_;
  std::mutex mu_;
  Seen seen_;
  std::string lastFrame_;
};

TEST_F(WSAPI, Answers) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the exact frame after "6"
  };
  const std::vector<Case> cases = {
      {"health without leading slash", R"({"id":"req-1","method":"GET","path":"api/health"})",
       R"({"id":"req-1","ok":true,"status":200,"body":{"ok":true,"status":"ok"}})"},
      {"404 with a json error", R"({"id":"a","method":"GET","path":"/api/missing"})",
       R"({"id":"a","ok":false,"status":404,"body":{"detail":"no such thing"},"error":"request failed with status 404"})"},
      {"405 in plain text", R"({"id":"b","method":"POST","path":"/api/method"})",
       R"({"id":"b","ok":false,"status":405,"body":"Method Not Allowed","error":"Method Not Allowed"})"},
      {"204 has no body", R"({"id":"c","method":"DELETE","path":"/api/empty"})", R"({"id":"c","ok":true,"status":204})"},
      {"text body", R"({"id":"d","method":"GET","path":"/api/text"})",
       R"({"id":"d","ok":true,"status":200,"body":"plain words"})"},
      {"json type that does not decode", R"({"id":"e","method":"GET","path":"/api/badjson"})",
       R"({"id":"e","ok":true,"status":200,"body":"{not json"})"},
      {"streamed reply collected whole", R"({"id":"f","method":"GET","path":"/api/stream"})",
       R"({"id":"f","ok":true,"status":200,"body":{"a":1}})"},
      {"handler failure is a 500", R"({"id":"g","method":"GET","path":"/api/throws"})",
       R"({"id":"g","ok":false,"status":500,"body":"Internal Server Error\n","error":"Internal Server Error\n"})"},
      {"unknown route", R"({"ID":"h","Method":"GET","Path":"/nowhere"})",
       R"({"id":"h","ok":false,"status":404,"body":"404 page not found\n","error":"404 page not found\n"})"},
      {"bad base64", R"({"id":"i","method":"POST","path":"/assets/files","bodyBase64":"@@"})",
       R"({"id":"i","ok":false,"status":400,"error":"invalid base64 body: illegal base64 data at input byte 0"})"},
      {"bad method", R"({"id":"j","method":"GE T","path":"/api/health"})",
       R"({"id":"j","ok":false,"status":400,"error":"failed to create request: net/http: invalid method \"GE T\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.request);
    EXPECT_EQ(lastFrame_, "6" + c.want);
  }
}

TEST_F(WSAPI, RefusedRequests) {
  Json notJSON = ask("not-json");
  EXPECT_EQ(notJSON["id"], "");
  EXPECT_EQ(notJSON["ok"], false);
  EXPECT_EQ(notJSON["status"], 400);
  EXPECT_TRUE(notJSON["error"].get<std::string>().starts_with("invalid ws api request: "));
  EXPECT_GT(notJSON["error"].get<std::string>().size(), std::string("invalid ws api request: ").size());
  EXPECT_FALSE(notJSON.contains("body"));
  // Keys in answer order.
  EXPECT_TRUE(lastFrame_.starts_with(R"(6{"id":"","ok":false,"status":400,"error":"invalid ws api request: )"));

  Json wrongType = ask(R"({"id":7,"method":"GET","path":"/api/health"})");
  EXPECT_EQ(wrongType["status"], 400);
  EXPECT_EQ(wrongType["id"], "");

  Json empty = ask("{}");
  EXPECT_EQ(empty["ok"], false);
  EXPECT_EQ(empty["status"], 400);
  EXPECT_EQ(empty["error"], "ws api request requires method and path");
  EXPECT_TRUE(RE2::FullMatch(empty["id"].get<std::string>(), "req-[0-9]+")) << empty["id"];
  EXPECT_FALSE(empty.contains("body"));

  Json noPath = ask(R"({"id":"x","method":"GET"})");
  EXPECT_EQ(noPath["id"], "x");
  EXPECT_EQ(noPath["error"], "ws api request requires method and path");
}

TEST_F(WSAPI, MultipartUploadArrivesByteExact) {
  std::string boundary = "----zanuBoundary7MA4YWxkTrZu0gW";
  std::string upload = "--" + boundary + "\r\n" +
                       "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + std::string("\x00\x01\xff\xfe\r\n\x7f", 7) +
                       "\r\n--" + boundary + "--\r\n";
  Json req = {{"id", "up-1"},
              {"method", "POST"},
              {"path", "assets/files?pane=w-1001"},
              {"headers", {{"authorization", "Bearer T"}}},
              {"bodyBase64", base64Encode(upload)},
              {"contentType", "multipart/form-data; boundary=" + boundary}};
  Json ans = ask(toJSON(req));
  EXPECT_EQ(ans["ok"], true);
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.body, upload);
  EXPECT_EQ(seen_.contentType, "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(seen_.authorization, "Bearer T");
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.path, "/assets/files");
  EXPECT_EQ(seen_.rawQuery, "pane=w-1001");
  EXPECT_EQ(seen_.remoteAddr, "termd-ws:w-1001:main.0");
}

TEST_F(WSAPI, JSONBodyPassedAsSentWithItsContentType) {
  struct Case {
    const char* name;
    std::string request;
    std::string body, contentType;
  };
  const std::vector<Case> cases = {
      {"object text exactly", R"({"method":"POST","path":"/assets/files","body": {"b" : 1, "a":"<x>"}})",
       R"({"b" : 1, "a":"<x>"})", "application/json"},
      {"contentType wins over the json default", R"({"method":"POST","path":"/assets/files","body":"hi","contentType":"text/plain"})",
       R"("hi")", "text/plain"},
      {"header wins over contentType", R"({"method":"POST","path":"/assets/files","body":1,"headers":{"content-type":"x/y"},"contentType":"text/plain"})",
       "1", "x/y"},
      {"no body, no type", R"({"method":"POST","path":"/assets/files"})", "", ""},
      {"base64 without a type", R"({"method":"POST","path":"/assets/files","bodyBase64":"aGk="})", "hi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.request);
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_.body, c.body);
    EXPECT_EQ(seen_.contentType, c.contentType);
    EXPECT_EQ(seen_.host, kWSAPIPlaceholderHost);
  }
}

TEST_F(WSAPI, WriteFailureIsReturned) {
  FrameRecorder ws;
  ws.failWith = "socket gone";
  auto st = handleWSAPIRequest(ws, "w-1", R"({"method":"GET","path":"/api/health"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "socket gone");
}

}  // namespace
}  // namespace zanu
