// A second instance of the server (the real binary, its own home and port) as the machine a
// pane lives on: its screen is read and queue rows are forwarded to it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "core/db.h"
#include "queue/dispatch.h"
#include "runtime/runtime_routes.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/route_server.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "workspace/machines.h"
#include "workspace/nodes.h"

namespace zanu {
namespace {

constexpr const char* kPeerToken = "peer-token-0123456789abcdef0123456789abcdef0123456789abcdef";

class PeerInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    char tmpl[] = "/tmp/zanu-peer-XXXXXX";
    peerHome_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(test::startOnFreePort(peer_, port_, peerHome_, {}, {{"ZANU_API_TOKEN", kPeerToken}}))
        << (peer_ ? peer_->stderrText() : "");
    peerURL_ = "http://127.0.0.1:" + std::to_string(port_);
    machineConfigNode n;
    n.MachineKey = "peer";
    n.URL = peerURL_;
    n.Token = kPeerToken;
    auto id = upsertMachine(n);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    machineID_ = *id;
  }
  void TearDown() override {
    peer_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = peerHome_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    test::removeTestDir(peerHome_);
  }
  // A request to the peer with its token.
  test::TestResponse peerCall(const std::string& method, const std::string& target) {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.headers.push_back({"Authorization", std::string("Bearer ") + kPeerToken});
    return test::httpRequest(peerURL_ + target, req);
  }

  test::TempHome home_;
  std::string peerHome_;
  std::unique_ptr<test::ServerProcess> peer_;
  int port_ = 0;
  std::string peerURL_;
  int64_t machineID_ = 0;
};

TEST_F(PeerInstance, ScreenOfAPaneOnThePeer) {
  ProcessOptions o;
  o.env["TMUX_TMPDIR"] = peerHome_ + "/.tmux-tmp";
  auto made = runProcess({"tmux", "new-session", "-d", "-s", "w-6001", "-n", "main", "echo PEER-SCREEN-MARK; exec sleep 600"}, o);
  ASSERT_EQ(made.exitCode, 0) << made.err << made.error;
  // The peer's own row of the pane: its capture route reads only its panes.
  auto row = runProcess({"sqlite3", "-cmd", ".timeout 5000", peerHome_ + "/zanu-ai/db/data.db",
                         "INSERT INTO agent_config (pane_id, termd_port) VALUES ('w-6001:main.0', 1)"});
  ASSERT_EQ(row.exitCode, 0) << row.err << row.error;
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, machine_id) VALUES ('w-6001:main.0', 1, ?)",
                        {machineID_})
                  .has_value());

  // What the capture route does for a pane on another machine.
  const std::string url = nodeURL("w-6001:main.0");
  ASSERT_EQ(url, peerURL_);
  const std::string token = nodeTokenFor("w-6001:main.0", url);
  EXPECT_EQ(token, kPeerToken);
  std::string screen;
  EXPECT_TRUE(test::eventually([&] {
    screen = remoteCapture(url, token, "w-6001", 20).value_or("");
    return screen.find("PEER-SCREEN-MARK") != std::string::npos;
  })) << screen;
  // Without its token the peer shows nothing.
  EXPECT_EQ(remoteCapture(url, "", "w-6001", 20).value_or(""), "");
}

TEST_F(PeerInstance, ForwardedTaskBecomesAPendingRowThere) {
  test::RouteServer local(registerRuntimeRoutes);
  auto created = local.call("POST", "/api/runtime/tasks",
                            toJSON(Json{{"target_session_id", "w-6002"},
                                        {"payload", {{"message", "forwarded hello"}}},
                                        {"target_instance_id", machineID_}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = parseJSON(created.body).value()["task"]["id"];

  dispatchQueue("w-6002:main.0");
  EXPECT_EQ(db()->queryRow("SELECT status FROM agent_queue WHERE id=?", {id}).value()->text(0), "sent");

  auto listed = peerCall("GET", "/api/queue/list?pane=w-6002");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json rows = parseJSON(listed.body).value()["queue"];
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  EXPECT_EQ(rows[0]["message"], "forwarded hello");
  EXPECT_EQ(rows[0]["status"], "pending");
  EXPECT_EQ(rows[0]["pane_id"], "w-6002");
}

}  // namespace
}  // namespace zanu
