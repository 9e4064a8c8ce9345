#pragma once
// A temporary home with the pane row "w-5002:main.0" whose workspace is "$HOME/ws", the
// workspace routes served with their real wrappers (token checks before the body, as the
// server runs them), and a few file and git helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "workspace/workspace_routes.h"

namespace zanu::test {

// git run in dir as a test user; a failure fails the test.
inline void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.email=t@t", "-c", "user.name=t"});
  auto r = runProcess(args);
  ASSERT_TRUE(r.ok()) << r.err;
}

// What git prints in dir.
inline std::string gitOut(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  auto r = runProcess(args);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

class FsRoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    ws_ = home_.home() + "/ws";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    outside_ = home_.root() + "/outside";
    ASSERT_TRUE(mkdirAll(outside_).has_value());
    ASSERT_TRUE(writeFileDirect(outside_ + "/secret.txt", "outside-secret", 0644, false).has_value());
    addPane("w-5002:main.0", "~/ws");
    ::unsetenv("ZANU_API_TOKEN");
    token_ = getFirstToken();
    registerWorkspaceRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<TestServer>(router_.asHandler(), opts);
  }

  void addPane(const std::string& pane, const std::string& workspace) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES (?, 1, ?)",
                           {pane, workspace})
                    .has_value());
  }

  // A token row with these permissions.
  std::string tokenWith(const std::string& perms) {
    std::string t = "tok-" + perms + "-" + std::to_string(++tokens_);
    EXPECT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {t, perms}).has_value());
    return t;
  }

  TestResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::string& token = "") {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.push_back({"Authorization", "Bearer " + (token.empty() ? token_ : token)});
    return httpRequest(server_->url(target), req);
  }
  TestResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("GET", target, "", std::move(headers));
  }
  TestResponse post(const std::string& target, const Json& body) { return call("POST", target, toJSON(body)); }

  static Json json(const TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  static std::string detail(const TestResponse& r) { return getString(json(r), "detail"); }

  void put(const std::string& rel, const std::string& data) {
    std::string p = ws_ + "/" + rel;
    ASSERT_TRUE(mkdirAll(pathDir(p)).has_value());
    ASSERT_TRUE(writeFileDirect(p, data, 0644, false).has_value());
  }
  bool exists(const std::string& abs) const {
    struct stat st{};
    return ::lstat(abs.c_str(), &st) == 0;
  }

  TempHome home_;
  std::string ws_, outside_, token_;
  Router router_;
  std::unique_ptr<TestServer> server_;
  int tokens_ = 0;
};

}  // namespace zanu::test
