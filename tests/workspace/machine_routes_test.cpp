// The machine and node routes through their real wrappers, with fake node agents and a fake
// node registry on 127.0.0.1.
#include "workspace/machine_routes.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "support/fake_peer.h"
#include "support/route_server.h"
#include "support/temp_home.h"
#include "workspace/machines.h"

namespace zanu {
namespace {

class MachineRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    unsetEnv("ZANU_REGISTRY");
    unsetEnv("ZANU_REGISTRY_SECRET");
    server_ = std::make_unique<test::RouteServer>(registerMachineRoutes);
  }
  void TearDown() override {
    unsetEnv("ZANU_REGISTRY");
    unsetEnv("ZANU_REGISTRY_SECRET");
  }

  Json call(const std::string& method, const std::string& target, const std::string& body, int wantStatus) {
    auto resp = server_->call(method, target, body);
    EXPECT_EQ(resp.status, wantStatus) << method << " " << target << " " << body << ": " << resp.body;
    return parseJSON(resp.body).value_or(Json("<not json: " + resp.body + ">"));
  }
  static Json detail(const std::string& text) { return Json{{"detail", text}}; }
  int64_t count(const std::string& sql) { return db()->queryRow(sql).value()->integer(0); }
  void writeNodeFile(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(statePaths().nodeConfigPath, text).has_value());
  }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(MachineRoutes, RegisterAndList) {
  const std::string configPath = home_.home() + "/zanu-ai/zanu-node.json";
  Json reg = call("POST", "/api/machines/register", R"({"url":"http://127.0.0.1:1","token":"s"})", 200);
  EXPECT_EQ(reg, (Json{{"config_path", configPath}, {"id", 1}, {"instance_key", "http://127.0.0.1:1"},
                       {"machine_key", "http://127.0.0.1:1"}, {"success", true}}));
  ASSERT_TRUE(db()->run("UPDATE machines SET created_at='2001-02-03 04:05:06'").has_value());
  EXPECT_EQ(call("POST", "/api/machines/register", R"({"url":"http://127.0.0.1:1","token":"s2","label":"L"})", 200)["id"], 1);

  auto raw = server_->call("GET", "/api/machines");
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.find("\"token\""), std::string::npos) << raw.body;
  EXPECT_EQ(raw.body.find("s2"), std::string::npos) << raw.body;
  Json list = parseJSON(raw.body).value();
  EXPECT_EQ(list["config_path"], configPath);
  ASSERT_EQ(list["machines"].size(), 1u);
  EXPECT_EQ(list["instances"], list["machines"]);
  const Json& m = list["machines"][0];
  EXPECT_EQ(m["label"], "L");
  EXPECT_EQ(m["port"], 8008);
  EXPECT_EQ(m["status"], "offline");
  EXPECT_EQ(m["capabilities"], (Json{{"runtime_kind", "container"}}));
  EXPECT_EQ(m["created_at"], "2001-02-03 04:05:06");
  EXPECT_EQ(m["instance_id"], "http://127.0.0.1:1");
  EXPECT_EQ(m["runtime_kind"], "container");
  EXPECT_FALSE(m.contains("last_seen_at"));
  // The token is kept for the calls this system makes.
  EXPECT_EQ(db()->queryRow("SELECT token FROM machines WHERE id=1").value()->text(0), "s2");

  call("POST", "/api/machines/register", R"({"url":"http://127.0.0.1:1","online":true})", 200);
  const Json online = call("GET", "/api/machines", "", 200)["machines"][0];
  EXPECT_EQ(online["status"], "online");
  EXPECT_TRUE(online.contains("last_seen_at"));
  // An empty table lists empty arrays.
  ASSERT_TRUE(db()->run("DELETE FROM machines").has_value());
  EXPECT_EQ(call("GET", "/api/machines", "", 200),
            (Json{{"config_path", configPath}, {"instances", Json::array()}, {"machines", Json::array()}}));
}

TEST_F(MachineRoutes, RegisterRefusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"id":"x"})", 400, "instance_key and url required"},
      {"POST", R"({"machine_key":"k"})", 400, "instance_key and url required"},
      {"POST", R"({"url":"file:///x"})", 400, "url must be http or https"},
      {"POST", R"({"url":"ftp://h"})", 400, "url must be http or https"},
      {"POST", "", 400, "EOF"},
      {"POST", R"({"url":"http://h","port":"80"})", 400,
       "json: cannot unmarshal string into field machineConfigNode.port of type int64"},
      {"POST", "[1]", 400, "json: cannot unmarshal array into machineConfigNode"},
      {"GET", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, "/api/machines/register", c.body, c.status), detail(c.detail)) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM machines"), 0);
  EXPECT_EQ(call("POST", "/api/machines", "", 405), detail("method not allowed"));
}

TEST_F(MachineRoutes, StartUpSyncReadsTheNodeFile) {
  writeNodeFile(R"({"machines":[{"id":"a","url":"http://a"},{"id":"b","url":"http://b"}]})");
  ASSERT_TRUE(syncMachinesFromConfig().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM machines WHERE machine_key IN ('a','b')"), 2);
}

TEST_F(MachineRoutes, SyncFromARegistry) {
  test::FakePeer registry;
  registry.reply("/nodes", 200, R"({"nodes":[
      {"instance_key":"mine","url":"http://evil","token":"stolen"},
      {"instance_key":"reg-1","url":"http://r1","online":true},
      {"instance_key":"both","url":"http://from-registry","label":"Reg"},
      {"instance_key":"bad","url":"file:///etc/passwd"}]})");
  call("POST", "/api/machines/register", R"({"machine_key":"mine","url":"http://mine","token":"keep"})", 200);
  writeNodeFile(R"({"machines":[{"id":"both","url":"http://from-file","label":"File"}]})");

  Json reply = call("POST", "/api/machines/sync", toJSON(Json{{"registry_url", registry.url()}}), 200);
  ASSERT_EQ(reply["machines"].size(), 1u);  // only the node file's machines
  EXPECT_EQ(reply["machines"][0]["machine_key"], "both");
  EXPECT_EQ(reply["instances"], reply["machines"]);
  EXPECT_EQ(reply["success"], true);
  auto calls = registry.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/nodes");
  EXPECT_EQ(calls[0].authorization, "");

  auto row = [](const std::string& key) {
    return db()->queryRow("SELECT url, token, label, status FROM machines WHERE machine_key=?", {key}).value();
  };
  // A registered machine keeps its url and token.
  EXPECT_EQ(row("mine")->text(0), "http://mine");
  EXPECT_EQ(row("mine")->text(1), "keep");
  EXPECT_EQ(row("reg-1")->text(3), "online");
  // The node file is written after the registry.
  EXPECT_EQ(row("both")->text(0), "http://from-file");
  EXPECT_EQ(row("both")->text(2), "File");
  EXPECT_FALSE(row("bad").has_value());

  // The configured registry gets the configured secret; a registry named in the body never does.
  setEnv("ZANU_REGISTRY", registry.url("/"));
  setEnv("ZANU_REGISTRY_SECRET", "s3");
  call("POST", "/api/machines/sync", "", 200);
  EXPECT_EQ(registry.calls().back().authorization, "Bearer s3");
  call("POST", "/api/machines/sync", R"({"registry_secret":"given"})", 200);
  EXPECT_EQ(registry.calls().back().authorization, "Bearer given");
  call("POST", "/api/machines/sync", toJSON(Json{{"registry_url", registry.url()}}), 200);
  EXPECT_EQ(registry.calls().back().authorization, "");
}

TEST_F(MachineRoutes, SyncFailures) {
  test::FakePeer registry;
  registry.reply("/nodes", 200, "<html>oops</html>");
  writeNodeFile(R"({"machines":[{"id":"a","url":"http://a"}]})");
  Json reply = call("POST", "/api/machines/sync", toJSON(Json{{"registry_url", registry.url()}}), 500);
  EXPECT_TRUE(reply.contains("detail"));
  // Nothing written, not even the node file's machines.
  EXPECT_EQ(count("SELECT COUNT(*) FROM machines"), 0);
  EXPECT_EQ(call("POST", "/api/machines/sync", R"({"registry_url":"file:///x"})", 400),
            detail("url must be http or https"));
  EXPECT_EQ(registry.calls().size(), 1u);
  EXPECT_EQ(call("GET", "/api/machines/sync", "", 405), detail("method not allowed"));
  // No registry at all: the node file alone.
  EXPECT_EQ(call("POST", "/api/machines/sync", "not json", 200)["machines"].size(), 1u);
}

TEST_F(MachineRoutes, MachinePanes) {
  call("POST", "/api/machines/register", R"({"url":"http://m1","token":"hidden"})", 200);
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, title, role, agent_type, machine_id, "
                        "source_kind, source_ref, updated_at) VALUES "
                        "('w-7:main.0', 1, 'Seven', 'worker', 'codex', 1, 'remote', 'r7', '2020-01-02'),"
                        "('w-8:main.0', 1, NULL, NULL, 'claude', 1, NULL, NULL, '2020-01-03'),"
                        "('w-9:main.0', 1, 'Local', '', '', NULL, 'local', '', '2020-01-04')")
                  .has_value());
  ASSERT_TRUE(db()->run("UPDATE agent_config SET active=0 WHERE pane_id='w-8:main.0'").has_value());
  auto a = server_->call("GET", "/api/machines/1");
  auto b = server_->call("GET", "/api/machines/1/panes");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body.find("hidden"), std::string::npos);
  EXPECT_EQ(a.body.find("\"token\""), std::string::npos);
  Json v = parseJSON(a.body).value();
  EXPECT_EQ(v["machine"], v["instance"]);
  EXPECT_EQ(v["machine"]["url"], "http://m1");
  EXPECT_EQ(v["panes"], (Json::array({
                            Json{{"active", 0}, {"agent_type", "claude"}, {"pane_id", "w-8"}, {"role", ""},
                                 {"source_kind", ""}, {"source_ref", ""}, {"title", ""}},
                            Json{{"active", 1}, {"agent_type", "codex"}, {"pane_id", "w-7"}, {"role", "worker"},
                                 {"source_kind", "remote"}, {"source_ref", "r7"}, {"title", "Seven"}},
                        })));
  EXPECT_EQ(call("GET", "/api/machines/", "", 400), detail("instance id required"));
  EXPECT_EQ(call("GET", "/api/machines/99", "", 404), detail("instance not found"));
  EXPECT_EQ(call("GET", "/api/machines/x/panes", "", 404), detail("instance not found"));
  EXPECT_EQ(call("POST", "/api/machines/1", "", 405), detail("method not allowed"));
}

TEST_F(MachineRoutes, NodeList) {
  auto empty = server_->call("GET", "/api/nodes");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  call("POST", "/api/machines/register", R"({"url":"http://n1","token":"tok"})", 200);
  auto listed = server_->call("POST", "/api/nodes");
  Json nodes = parseJSON(listed.body).value();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["url"], "http://n1");
  EXPECT_EQ(listed.body.find("tok"), std::string::npos);
}

TEST_F(MachineRoutes, NodeCommandsReachKnownNodesOnly) {
  test::FakePeer node;
  call("POST", "/api/machines/register", toJSON(Json{{"url", node.url()}, {"token", "node-token"}}), 200);

  node.reply("/api/run_shell", 200, R"({"success":true,"stdout":" ok\n","stderr":"","code":0})");
  EXPECT_EQ(call("POST", "/api/nodes/exec", toJSON(Json{{"node_url", node.url("//")}, {"cmd", "echo"}}), 200),
            (Json{{"output", "ok"}, {"success", true}}));
  auto calls = node.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/run_shell");
  EXPECT_EQ(parseJSON(calls[0].body).value(), (Json{{"cmd", "echo"}}));
  // The node's own machine token goes with the command.
  EXPECT_EQ(calls[0].authorization, "Bearer node-token");

  node.reply("/api/run_shell", 200, R"({"success":false,"stdout":"part","stderr":"boom","code":2})");
  EXPECT_EQ(call("POST", "/api/nodes/exec", toJSON(Json{{"node_url", node.url()}, {"cmd", "false"}}), 200),
            (Json{{"error", "exit 2: boom"}, {"output", "part"}, {"success", false}}));

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {"{}", 400, "node_url and cmd required"},
      {"", 400, "node_url and cmd required"},
      {R"({"node_url":"http://x"})", 400, "node_url and cmd required"},
      {R"({"node_url":"http://127.0.0.1:1","cmd":"id"})", 404, "instance not found"},
      {R"({"node_url":"file:///etc","cmd":"id"})", 400, "url must be http or https"},
  };
  for (const auto& c : refused) EXPECT_EQ(call("GET", "/api/nodes/exec", c.body, c.status), detail(c.detail)) << c.body;
  EXPECT_EQ(node.calls().size(), 2u);

  // A pane's node url is a known node too; no machine there, so no token.
  test::FakePeer paneNode;
  paneNode.reply("/api/run_shell", 200, R"({"success":true,"stdout":"hi"})");
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, node_url) VALUES ('w-3:main.0', 1, ?)",
                        {paneNode.url("/")})
                  .has_value());
  EXPECT_EQ(call("POST", "/api/nodes/exec", toJSON(Json{{"node_url", paneNode.url()}, {"cmd", "x"}}), 200)["output"], "hi");
  EXPECT_EQ(paneNode.calls().at(0).authorization, "");
}

}  // namespace
}  // namespace zanu
