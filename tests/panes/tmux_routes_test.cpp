// The thin tmux operations against real tmux on a private socket.
#include "panes/tmux_routes.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/response_recorder.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class TmuxRoutesTest : public ::testing::Test {
 protected:
  using Operation = void (*)(ResponseWriter&, Request&);

  ResponseRecorder call(Operation op, const std::string& target) {
    auto req = newInProcessRequest("GET", "http://127.0.0.1" + target, "");
    EXPECT_TRUE(req.has_value());
    ResponseRecorder rec;
    op(rec, *req);
    return rec;
  }
  ResponseRecorder split(bool unsplit, const std::string& pane, const std::string& query = "") {
    auto req = newInProcessRequest("POST", "http://127.0.0.1/api/panes/" + pane + query, "");
    EXPECT_TRUE(req.has_value());
    ResponseRecorder rec;
    unsplit ? handleUnsplitPane(rec, *req, pane) : handleSplitPane(rec, *req, pane);
    return rec;
  }
  static Json body(const ResponseRecorder& r) { return parseJSON(r.body).value_or(Json("unparsable")); }

  void session(const std::string& name, const std::vector<std::string>& windows) {
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", name, "-n", windows.at(0)}));
    for (size_t i = 1; i < windows.size(); ++i) {
      ASSERT_TRUE(test::tmuxCli({"new-window", "-d", "-t", "=" + name + ":", "-n", windows[i]}));
    }
  }
  size_t panesOf(const std::string& window) {
    auto out = test::tmuxCli({"list-panes", "-t", window});
    return out ? splitLines(*out) : 0;
  }
  static size_t splitLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

  void SetUp() override { home_.initDatabase(); }
  void paneRow(const std::string& pane) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {pane}).has_value());
  }

  test::TempHome home_;  // the database and tmux on a private socket
};

TEST_F(TmuxRoutesTest, NoTmuxServer) {
  EXPECT_EQ(call(handleTree, "/api/tmux/tree").body, "{\"tree\":[]}\n");
  EXPECT_EQ(call(handleTmuxList, "/api/tmux/list").body,
            "{\"output\":\"没有运行中的 session\",\"success\":true}\n");
  EXPECT_EQ(call(handleStatus, "/api/tmux/status").body, "{}\n");
}

TEST_F(TmuxRoutesTest, TreeAndTextTree) {
  session("w-1001", {"a", "b"});
  session("w-1002", {"c"});
  EXPECT_EQ(body(call(handleTmuxList, "/api/tmux/list")),
            Json({{"output", "├── w-1001\n│   ├── 0 a\n│   └── 1 b\n└── w-1002\n    └── 0 c"},
                  {"success", true}}));
  Json tree = body(call(handleTree, "/api/tmux/tree"));
  EXPECT_EQ(tree, Json::parse(R"({"tree":[
      {"session":"w-1001","windows":[
          {"active":true,"index":"0","name":"a","pane":"w-1001:a.0"},
          {"active":false,"index":"1","name":"b","pane":"w-1001:b.0"}]},
      {"session":"w-1002","windows":[{"active":true,"index":"0","name":"c","pane":"w-1002:c.0"}]}]})"))
      << tree;
}

TEST_F(TmuxRoutesTest, WindowLines) {
  EXPECT_EQ(parseWindowLines("0|main|1\nbroken\n1|a|b|0\n2|x|\n"), Json::parse(R"([
      {"active":true,"index":"0","name":"main"},
      {"active":false,"index":"1","name":"a"},
      {"active":false,"index":"2","name":"x"}])"));
  EXPECT_EQ(parseWindowLines(""), Json::array());
}

TEST_F(TmuxRoutesTest, MouseModeIsGlobal) {
  session("w-1002", {"main"});
  Json off = body(call(handleMouseToggle, "/api/tmux/mouse/off?pane_id=w-1002"));
  EXPECT_EQ(off, Json({{"message", "Mouse mode turned off for pane w-1002"}, {"mouse_mode", "off"},
                       {"pane_id", "w-1002"}, {"success", true}}));
  EXPECT_EQ(test::tmuxCli({"show", "-gv", "mouse"}).value_or(""), "off");
  EXPECT_EQ(body(call(handleMouseStatus, "/api/tmux/mouse/status")),
            Json({{"mouse_mode", "off"}, {"success", true}}));

  Json on = body(call(handleMouseToggle, "/api/tmux/mouse"));
  EXPECT_EQ(on.value("mouse_mode", ""), "on");
  EXPECT_EQ(on.value("message", ""), "Mouse mode turned on for pane ");
  EXPECT_EQ(test::tmuxCli({"show", "-gv", "mouse"}).value_or(""), "on");
  EXPECT_EQ(body(call(handleMouseStatus, "/api/tmux/mouse/status")),
            Json({{"mouse_mode", "on"}, {"success", true}}));
}

TEST_F(TmuxRoutesTest, SplitAndUnsplit) {
  paneRow("w-1002:main.0");
  session("w-1002", {"main"});
  EXPECT_EQ(body(split(true, "w-1002")), Json({{"error", "No split to close"}, {"success", false}}));

  EXPECT_EQ(body(split(false, "w-1002", "?direction=x")), Json({{"message", "Split v"}, {"success", true}}));
  EXPECT_EQ(panesOf("w-1002:main"), 2u);
  // The new pane sits below the first one.
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "w-1002:main.1", "#{pane_left}"}).value_or(""), "0");
  EXPECT_EQ(body(split(false, "w-1002:main.0")), Json({{"error", "Already split"}, {"success", false}}));
  EXPECT_EQ(panesOf("w-1002:main"), 2u);

  EXPECT_EQ(body(split(true, "w-1002")), Json({{"message", "Split closed"}, {"success", true}}));
  EXPECT_EQ(panesOf("w-1002:main"), 1u);

  EXPECT_EQ(body(split(false, "w-1002", "?direction=h")), Json({{"message", "Split h"}, {"success", true}}));
  EXPECT_NE(test::tmuxCli({"display-message", "-p", "-t", "w-1002:main.1", "#{pane_left}"}).value_or("0"), "0");
}

// Only a pane of this server is split or unsplit: the tmux server may hold the user's own
// sessions, and a session named like a pane without its row is one of them.
TEST_F(TmuxRoutesTest, SessionsThatAreNotPanesAreNotSplit) {
  session("mywork", {"main"});
  session("w-77", {"main"});
  ASSERT_TRUE(test::tmuxCli({"split-window", "-t", "=mywork:main"}));
  for (const std::string pane : {"mywork", "w-77", "w-7"}) {
    auto split1 = split(false, pane);
    EXPECT_EQ(split1.code, 400) << pane << " " << split1.body;
    auto unsplit = split(true, pane);
    EXPECT_EQ(unsplit.code, 400) << pane << " " << unsplit.body;
  }
  EXPECT_EQ(panesOf("=mywork:main"), 2u);
  EXPECT_EQ(panesOf("=w-77:main"), 1u);
}

}  // namespace
}  // namespace zanu
