#pragma once
// A temporary home with its database, and the handlers under test served on 127.0.0.1 by a
// router without token wrappers; each request carries the master's rights, as if the master
// token had passed the token check.
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/tokens.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu::test {

class RouteTest : public ::testing::Test {
 protected:
  // Binds the routes, then starts serving them.
  void serve(const std::vector<std::pair<std::string, Handler>>& routes) {
    for (const auto& [pattern, h] : routes) {
      Handler asMaster = [h](ResponseWriter& w, Request& r) {
        (void)checkTokenAccess(r, getFirstToken(), {});
        h(w, r);
      };
      ASSERT_TRUE(router_.handle(pattern, asMaster)) << pattern;
    }
    server_ = std::make_unique<TestServer>(router_.asHandler());
  }
  TestResponse request(const std::string& method, const std::string& target, const std::string& body = "") {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    return httpRequest(server_->url(target), req);
  }
  void run(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto r = db()->run(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  TempHome home_;
  Router router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
