#pragma once
// A module's routes bound through their real wrappers and called with a token row of the
// database (not global.json's master token), for tests that rewrite or damage global.json.
// Needs the database of a TempHome.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu::test {

// A token row with these permissions ("prompt,agent_manage"), named after them; made once.
inline std::string tokenWithPerms(const std::string& perms) {
  std::string token = "tok-" + perms;
  for (char& c : token) {
    if (c == ',') c = '-';
  }
  EXPECT_TRUE(db()->exec("INSERT OR IGNORE INTO tokens (token, perms, note) VALUES (?, ?, 'test')", {token, perms})
                  .has_value());
  return token;
}

// One JSON request to a test server as the holder of token (none when empty).
inline TestResponse callAs(const TestServer& server, const std::string& token, const std::string& method,
                           const std::string& target, const std::string& body) {
  TestRequest req;
  req.method = method;
  req.target = target;
  req.body = body;
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Content-Type", "application/json"});
  return httpRequest(server.url(target), req);
}

// The router served as the console serves it: the token check before the body, CORS and gzip.
inline std::unique_ptr<TestServer> serveAsConsole(Router& router) {
  ServerOptions opts;
  opts.beforeBody = router.guardHandler();
  return std::make_unique<TestServer>(globalCORS(withGzip(router.asHandler())), opts);
}

class TokenRouteServer {
 public:
  explicit TokenRouteServer(const std::function<void(Router&)>& bind, const std::string& perms = "api_full") {
    EXPECT_TRUE(db()->exec("INSERT INTO tokens (token, perms, note) VALUES (?, ?, 'test')", {token_, perms}).has_value());
    bind(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<TestServer>(router_.asHandler(), opts);
  }

  // One request with "Authorization: Bearer <token>".
  TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") const {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    return request(std::move(req));
  }

  // A request of the caller's making, with the token added.
  TestResponse request(TestRequest req) const {
    req.headers.push_back({"Authorization", "Bearer " + token_});
    return httpRequest(server_->url(req.target), req);
  }

  int port() const { return server_->port(); }
  std::string url(const std::string& path) const { return server_->url(path); }

 private:
  std::string token_ = std::string(48, 't') + "0123456789abcdef";
  Router router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
