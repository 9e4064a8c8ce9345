// Folders that fail to read mid-listing (a failing disk): the routes that walk them answer,
// rather than leave by an exception.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent_routes.h"
#include "base/json.h"
#include "support/failing_readdir.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

class DirWalkErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
  }
  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

// The template list answers with the unreadable kind as null and the other kind listed.
TEST_F(DirWalkErrors, TemplateListSurvivesUnreadableFolder) {
  std::string dir = home_.stateRoot() + "/memory";
  touch(dir + "/projects/p1.md");
  touch(dir + "/agents/reviewer.md");
  test::TestResponse r;
  {
    test::FailingReaddir broken(dir + "/projects");
    r = server_->call("GET", "/api/memory/templates");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = parseJSON(r.body).value_or(Json());
  EXPECT_TRUE(body["projects"].is_null()) << r.body;
  EXPECT_EQ(body["roles"], Json::array({"reviewer"})) << r.body;
}

// The shared records' list names the folder and the reason it could not be read.
TEST_F(DirWalkErrors, SharedListNamesTheReadError) {
  ASSERT_EQ(server_->call("POST", "/api/shared-workspace/work-items", R"({"id":"w1"})").status, 200);
  std::string dir = home_.stateRoot() + "/shared-workspace/work-items";
  test::TestResponse r;
  {
    test::FailingReaddir broken(dir);
    r = server_->call("GET", "/api/shared-workspace/work-items");
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("read " + dir + ": Input/output error"), std::string::npos) << r.body;
  EXPECT_EQ(parseJSON(server_->call("GET", "/api/shared-workspace/work-items").body).value_or(Json())["work_items"].size(),
            1u);
}

}  // namespace
}  // namespace zanu
