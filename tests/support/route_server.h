#pragma once
// A module's routes bound through their real wrappers on a router of their own, served on
// 127.0.0.1, and called with the process's access token. Needs the database of a TempHome.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "core/tokens.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu::test {

class RouteServer {
 public:
  explicit RouteServer(const std::function<void(Router&)>& bind) {
    unsetEnv("ZANU_API_TOKEN");
    token_ = getFirstToken();
    EXPECT_FALSE(token_.empty());
    bind(router_);
    server_ = std::make_unique<TestServer>(router_.asHandler());
  }

  // One request with "Authorization: Bearer <token>".
  TestResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") const {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + token_});
    return httpRequest(server_->url(target), req);
  }

  int port() const { return server_->port(); }

  // A request of the caller's making, with the access token added.
  TestResponse request(TestRequest req) const {
    req.headers.push_back({"Authorization", "Bearer " + token_});
    return httpRequest(server_->url(req.target), req);
  }

 private:
  std::string token_;
  Router router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
