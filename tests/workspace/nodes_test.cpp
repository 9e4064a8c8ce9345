// Where a pane lives and the calls to node agents and peer instances, against a fake machine.
#include "workspace/nodes.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/db.h"
#include "support/fake_peer.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }

  void run(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto r = db()->run(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }
  void machine(int64_t id, const std::string& url, const std::string& token) {
    run("INSERT INTO machines (id, machine_key, url, token) VALUES (?, ?, ?, ?)",
        {id, "m" + std::to_string(id), url, token});
  }
  void pane(const std::string& id, const std::string& nodeURL, SqlValue machineID) {
    run("INSERT INTO agent_config (pane_id, termd_port, node_url, machine_id) VALUES (?, 1, ?, ?)",
        {id, nodeURL, machineID});
  }

  test::TempHome home_;
  test::FakePeer peer_;
};

TEST_F(NodesTest, WhereAPaneLives) {
  machine(1, "http://m1:8008/", "tok-1");
  machine(2, "http://m2:8008", "tok-2");
  pane("w-1:main.0", "http://n1:9000", int64_t{1});  // both: the node url wins, token of m1
  pane("w-2:main.0", "", int64_t{2});                // machine only
  pane("w-3:main.0", "", nullptr);                   // local
  pane("w-4:main.0", "", int64_t{99});               // machine row missing
  run("UPDATE agent_config SET node_url=NULL WHERE pane_id='w-3:main.0'");
  struct Case {
    std::string pane, url, token;
  };
  const std::vector<Case> cases = {
      {"w-1", "http://n1:9000", "tok-1"},
      {"w-2:main.0", "http://m2:8008", "tok-2"},
      {"w-3", "", ""},
      {"w-4", "", ""},
      {"w-404", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodeURL(c.pane), c.url) << c.pane;
    EXPECT_EQ(nodeToken(c.pane), c.token) << c.pane;
  }
  // The token goes only to its own machine's url, trailing "/" ignored on both sides.
  EXPECT_EQ(nodeTokenFor("w-1", "http://n1:9000"), "");
  EXPECT_EQ(nodeTokenFor("w-1", "http://m1:8008"), "tok-1");
  EXPECT_EQ(nodeTokenFor("w-2", "http://m2:8008//"), "tok-2");
  EXPECT_EQ(nodeTokenFor("w-3", ""), "");
}

TEST_F(NodesTest, NodeCommands) {
  struct Case {
    std::string reply, output, error;
  };
  const std::vector<Case> cases = {
      {R"({"success":true,"stdout":"  ok \n","stderr":"","code":0})", "ok", ""},
      {R"({"success":false,"stdout":"part ","stderr":"boom","code":2})", "part ", "exit 2: boom"},
      {"<html>bad gateway</html>", "", "exit 0: "},
  };
  for (const auto& c : cases) {
    peer_.reply("/api/run_shell", 200, c.reply);
    NodeExecResult r = nodeExec(peer_.url("///"), "tmux kill-server");
    EXPECT_EQ(r.output, c.output) << c.reply;
    EXPECT_EQ(r.err ? r.err->message : "", c.error) << c.reply;
  }
  auto calls = peer_.calls();
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/run_shell");
  EXPECT_EQ(calls[0].bearer, "");
  EXPECT_EQ(parseJSON(calls[0].body).value_or(Json()), Json({{"cmd", "tmux kill-server"}}));

  (void)nodeExec(peer_.url(), "true", "tok");
  EXPECT_EQ(peer_.calls().back().bearer, "tok");

  NodeExecResult none = nodeExec("", "true");
  EXPECT_TRUE(none.err.has_value());
  EXPECT_EQ(peer_.calls().size(), cases.size() + 1);
}

TEST_F(NodesTest, ScreenFromAPeer) {
  peer_.reply("/api/tmux/capture", 200, R"({"output":"screen\n","pane_id":"w-7"})");
  auto screen = remoteCapture(peer_.url("/"), "tok", "w-7", 40);
  ASSERT_TRUE(screen.has_value()) << screen.error().message;
  EXPECT_EQ(*screen, "screen\n");
  auto call = peer_.calls().back();
  EXPECT_EQ(call.path, "/api/tmux/capture");
  EXPECT_EQ(call.bearer, "tok");
  EXPECT_EQ(parseJSON(call.body).value_or(Json()), Json({{"pane_id", "w-7"}, {"lines", 40}}));

  // The status is not read; an object without "output" is an empty screen.
  peer_.reply("/api/tmux/capture", 500, "{}");
  EXPECT_EQ(remoteCapture(peer_.url(), "", "w-7", 1).value_or("<error>"), "");
  EXPECT_EQ(peer_.calls().back().bearer, "");
  peer_.reply("/api/tmux/capture", 200, "not json");
  EXPECT_FALSE(remoteCapture(peer_.url(), "", "w-7", 1).has_value());
  // Nothing listens on port 1.
  EXPECT_FALSE(remoteCapture("http://127.0.0.1:1", "", "w-7", 1).has_value());
}

}  // namespace
}  // namespace zanu
