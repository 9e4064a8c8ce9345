#include "panes/window_groups.h"

#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/db.h"
#include "support/temp_home.h"
#include "support/route_server.h"

namespace zanu {
namespace {

class WindowGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_.emplace(registerGroupRoutes);
  }

  test::TestResponse call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return server_->call(method, target, body);
  }

  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    auto resp = call(method, target, body);
    EXPECT_EQ(resp.status, 200) << method << " " << target << " " << resp.body;
    return parseJSON(resp.body).value_or(Json("not json: " + resp.body));
  }

  Json window(const std::string& group, const std::string& winID) {
    const Json g = json("GET", "/api/groups/" + group);
    for (const auto& w : g["windows"]) {
      if (w["win_id"] == winID) return w;
    }
    return nullptr;
  }

  test::TempHome home_;
  std::optional<test::RouteServer> server_;
};

TEST_F(WindowGroupsTest, CreateListReadRenameDelete) {
  EXPECT_EQ(json("GET", "/api/groups"), Json::parse(R"({"groups":[]})"));
  // No name: refused and nothing stored (an empty name is a name).
  for (const char* body : {R"({"description":"d"})", R"({"name":7})", "", "[1]"}) {
    auto r = call("POST", "/api/groups", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"detail":"name required"})" "\n") << body;
  }
  EXPECT_EQ(json("GET", "/api/groups"), Json::parse(R"({"groups":[]})"));
  EXPECT_EQ(call("POST", "/api/groups", R"({"name":"Team","description":7})").body,
            R"({"id":1,"name":"Team","description":"","pane_ids":[],"pane_count":0})" "\n");

  Json list = json("GET", "/api/groups");
  ASSERT_EQ(list["groups"].size(), 1u);
  Json g = list["groups"][0];
  EXPECT_EQ(g["id"], 1);  // a number in the list
  EXPECT_EQ(g["pane_ids"], Json::array());
  EXPECT_EQ(g["pane_count"], 0);
  const std::string created = g["created_at"].get<std::string>();
  EXPECT_EQ(created.size(), 19u) << created;
  EXPECT_EQ(created[10], 'T') << created;
  EXPECT_EQ(g["updated_at"], created);

  Json renamed = json("PATCH", "/api/groups/1", R"({"name":"Crew","extra":[1]})");
  EXPECT_EQ(renamed, Json::parse(R"({"success":true,"group_id":"1",
                                     "updated":{"name":"Crew","extra":[1]}})"));
  Json one = json("GET", "/api/groups/1");
  EXPECT_EQ(one["id"], "1");  // as written in the path
  EXPECT_EQ(one["name"], "Crew");
  EXPECT_EQ(one["created_at"], created);
  EXPECT_EQ(one["updated_at"], created);  // a rename leaves it
  EXPECT_EQ(one["apps"], Json::array());

  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"PATCH", "/api/groups/1", R"({"x":1})", 400, R"({"detail":"No fields to update"})"},
      {"PATCH", "/api/groups/1", R"({"name":5})", 400, R"({"detail":"No fields to update"})"},
      {"GET", "/api/groups/2", "", 404, R"({"detail":"Group not found"})"},
      {"GET", "/api/groups/1/bogus", "", 404, R"({"detail":"not found"})"},
      {"GET", "/api/groups/1/", "", 404, R"({"detail":"not found"})"},
      {"PUT", "/api/groups/1", "", 200, ""},
      {"PUT", "/api/groups", "", 200, ""},
      {"GET", "/api/groups/1/windows", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto resp = call(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.body, c.reply.empty() ? "" : c.reply + "\n") << c.method << " " << c.target;
  }

  ASSERT_EQ(json("POST", "/api/groups/1/windows", R"({"win_id":"w-1002:main.0"})")["success"],
            true);
  EXPECT_EQ(json("GET", "/api/groups")["groups"][0]["pane_ids"], Json::array({"w-1002:main.0"}));
  EXPECT_EQ(json("DELETE", "/api/groups/1"), Json::parse(R"({"success":true,"group_id":"1"})"));
  // Its windows went with it.
  auto left = db()->queryRow("SELECT COUNT(*) FROM group_windows");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->integer(0), 0);
  EXPECT_EQ(call("DELETE", "/api/groups/1").status, 404);
}

TEST_F(WindowGroupsTest, WindowsTheirLayoutAndThePaneForms) {
  json("POST", "/api/groups", R"({"name":"g"})");
  EXPECT_EQ(call("POST", "/api/groups/1/windows",
                 R"({"win_id":"w-1002:main.0","ref_id":"first"})")
                .body,
            R"({"success":true,"group_id":"1","win_id":"w-1002:main.0"})" "\n");
  // Added again: the first type, reference and layout stay.
  json("POST", "/api/groups/1/windows",
       R"({"win_id":"w-1002:main.0","win_type":"note","ref_id":"second"})");
  json("POST", "/api/groups/1/windows", R"({"win_id":"n1","win_type":"note"})");
  json("POST", "/api/groups/9/windows", R"({"win_id":"orphan"})");  // no such group

  Json g = json("GET", "/api/groups/1");
  ASSERT_EQ(g["windows"].size(), 2u) << g.dump();
  Json termd = window("1", "w-1002:main.0");
  EXPECT_EQ(termd["win_type"], "agent_termd");
  EXPECT_EQ(termd["ref_id"], "first");
  EXPECT_EQ(toJSON(termd["pos_x"]) + toJSON(termd["pos_y"]) + toJSON(termd["width"]) +
                toJSON(termd["height"]) + toJSON(termd["z_index"]),
            "2020480320" "1");
  Json note = window("1", "n1");
  EXPECT_EQ(note["ref_id"], "n1");  // the window id when none is given
  ASSERT_EQ(g["panes"].size(), 1u);
  EXPECT_EQ(toJSON(g["panes"][0]),
            R"({"id":)" + toJSON(termd["id"]) +
                R"(,"pane_id":"w-1002:main.0","pos_x":20,"pos_y":20,"width":480,"height":320,"z_index":1})");

  // Moves: without layout keys nothing changes; the values are stored as sent.
  EXPECT_EQ(json("PATCH", "/api/groups/1/windows/n1", R"({"x":1})"),
            Json::parse(R"({"success":true,"group_id":"1","win_id":"n1"})"));
  EXPECT_EQ(window("1", "n1")["pos_x"], 20);
  json("PATCH", "/api/groups/1/windows/n1/layout", R"({"pos_x":33.5,"z_index":4})");
  EXPECT_EQ(window("1", "n1")["pos_x"], 33.5);
  EXPECT_EQ(window("1", "n1")["z_index"], 4);
  // The list is in stacking order.
  EXPECT_EQ(json("GET", "/api/groups/1")["windows"][1]["win_id"], "n1");

  // The pane-addressed forms use the pane as given.
  EXPECT_EQ(json("POST", "/api/groups/1/panes/w-1003:main.0"),
            Json::parse(R"({"success":true,"group_id":"1","pane_id":"w-1003:main.0"})"));
  Json pane = window("1", "w-1003:main.0");
  EXPECT_EQ(pane["win_type"], "agent_termd");
  EXPECT_EQ(pane["ref_id"], "w-1003:main.0");
  json("PATCH", "/api/groups/1/panes/w-1003:main.0/layout", R"({"width":640})");
  EXPECT_EQ(window("1", "w-1003:main.0")["width"], 640);

  // A batch names two unknown windows and one known.
  EXPECT_EQ(json("POST", "/api/groups/1/layout",
                 R"({"panes":[{"win_id":"ghost"},{"win_id":"n1","pos_x":1.25,"pos_y":2,)"
                 R"("width":3,"height":4,"z_index":9},{"win_id":"ghost2"}]})"),
            Json::parse(R"({"success":true,"group_id":"1","updated":3})"));
  Json n1 = window("1", "n1");
  EXPECT_EQ(toJSON(n1["pos_x"]) + " " + toJSON(n1["height"]) + " " + toJSON(n1["z_index"]),
            "1.25 4 9");
  EXPECT_EQ(json("PATCH", "/api/groups/1/layout", "not json")["updated"], 0);

  EXPECT_EQ(json("DELETE", "/api/groups/1/panes/w-1003:main.0")["pane_id"], "w-1003:main.0");
  EXPECT_EQ(json("DELETE", "/api/groups/1/windows/n1")["win_id"], "n1");
  EXPECT_EQ(json("DELETE", "/api/groups/1/windows/n1")["success"], true);  // already gone
  EXPECT_EQ(json("GET", "/api/groups")["groups"][0]["pane_ids"], Json::array({"w-1002:main.0"}));
}

TEST_F(WindowGroupsTest, StoreFailures) {
  json("POST", "/api/groups", R"({"name":"kept"})");
  ASSERT_TRUE(db()->run("CREATE TRIGGER keep_groups BEFORE DELETE ON agent_groups "
                        "BEGIN SELECT RAISE(ABORT, 'groups are kept'); END"));
  auto resp = call("DELETE", "/api/groups/1");
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("groups are kept"), std::string::npos) << resp.body;

  ASSERT_TRUE(db()->run("CREATE TRIGGER no_groups BEFORE INSERT ON agent_groups "
                        "BEGIN SELECT RAISE(ABORT, 'no new groups'); END"));
  resp = call("POST", "/api/groups", R"({"name":"x"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("no new groups"), std::string::npos) << resp.body;

  ASSERT_TRUE(db()->run("DROP TABLE group_windows"));
  // The list still answers, with no window ids.
  EXPECT_EQ(json("GET", "/api/groups")["groups"][0]["pane_ids"], Json::array());
  ASSERT_TRUE(db()->run("DROP TABLE agent_groups"));
  EXPECT_EQ(call("GET", "/api/groups").status, 500);
}

}  // namespace
}  // namespace zanu
