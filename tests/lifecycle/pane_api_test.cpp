// The pane list, read, update and delete routes against a real database and real tmux.
#include "lifecycle/pane_api.h"

#include <map>
#include <set>
#include <thread>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "core/global_config.h"
#include "core/tokens.h"
#include "hub/chat_hub.h"
#include "hub/chat_ws.h"
#include "hub/poll_source.h"
#include "lifecycle/pane_restart.h"
#include "lifecycle/pane_routes.h"
#include "lifecycle/pane_update_keys.h"
#include "lifecycle/route_fixture.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/ws_test_client.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class PaneAPITest : public test::RouteTest {
 protected:
  void SetUp() override {
    home_.initDatabase();
    theChatHub().resetForTests();
    setPollDataBuilder([](std::string_view id) { return Json{{"pane_id", std::string(id)}}; });
    ensureTmuxServer();
    run("INSERT INTO agent_groups (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    serve({{"/api/panes", handlePanes},
           {"/api/panes/", handlePaneByID},
           {"/api/tmux/panes/", handlePaneByID},
           {"/api/chat/ws", handleChatWS}});
  }
  void TearDown() override {
    server_.reset();
    theChatHub().resetForTests();
    setPollDataBuilder(nullptr);
  }

  struct Reply {
    int status;
    Json body;
  };
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = request(method, target, body);
    return {r.status, parseJSON(r.body).value_or(Json("unparsable: " + r.body))};
  }
  void paneRow(const std::string& id, const std::string& type, const std::string& created,
               const std::string& extraCols = "", const std::vector<SqlValue>& extra = {}) {
    std::vector<SqlValue> params = {id, int64_t(7000), type, created};
    params.insert(params.end(), extra.begin(), extra.end());
    std::string marks;
    for (size_t i = 0; i < extra.size(); ++i) marks += ", ?";
    run("INSERT INTO agent_config (pane_id, termd_port, agent_type, created_at" + extraCols +
            ") VALUES (?, ?, ?, ?" + marks + ")",
        params);
  }
  std::string scalar(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto row = db()->queryRow(sql, params);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  static bool hasSession(const std::string& s) {
    return test::tmuxCli({"has-session", "-t", "=" + s}).has_value();
  }
};

TEST_F(PaneAPITest, ListHasOneEntryPerGroupAndHidesTheAuditPane) {
  paneRow("w-1002:main.0", "claude", "2026-01-01 00:00:02");
  paneRow("w-1003:main.0", "codex", "2026-01-01 00:00:03");
  paneRow("w-6001:main.0", "claude", "2026-01-01 00:00:01");
  paneRow("w-1004:main.0", "claude", "2026-01-01 00:00:04", ", active", {int64_t(0)});
  run("INSERT INTO group_windows (group_id, win_id) VALUES (1, 'w-1002:main.0'), (2, 'w-1002:main.0'),"
      " (1, 'w-1003')");

  auto all = call("GET", "/api/panes");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& e : all.body["panes"]) seen.emplace_back(e["pane_id"], toJSON(e["group_id"]));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"w-1003:main.0", "null"}, {"w-1002:main.0", "1"}, {"w-1002:main.0", "2"}};
  ASSERT_EQ(seen.size(), 3u) << all.body;
  EXPECT_EQ(seen[0], want[0]);
  EXPECT_EQ((std::set<std::pair<std::string, std::string>>{seen[1], seen[2]}),
            (std::set<std::pair<std::string, std::string>>{want[1], want[2]}));
  EXPECT_EQ(all.body["panes"][0]["use_mitm"], true);  // default column value
  EXPECT_EQ(all.body["panes"][0]["use_proxy"], false);

  auto g1 = call("GET", "/api/panes?group_id=1");
  ASSERT_EQ(g1.body["panes"].size(), 1u) << g1.body;  // the bare "w-1003" is no member
  EXPECT_EQ(g1.body["panes"][0]["pane_id"], "w-1002:main.0");
  EXPECT_EQ(g1.body["panes"][0]["group_id"], 1);

  for (const auto& [query, hidden] : std::vector<std::pair<std::string, bool>>{
           {"?include_hidden=1", true}, {"?include_hidden=true", false}, {"", false}}) {
    auto r = call("GET", "/api/panes" + query);
    bool found = false;
    for (const Json& e : r.body["panes"]) found |= e["pane_id"] == "w-6001:main.0";
    EXPECT_EQ(found, hidden) << query;
  }
}

TEST_F(PaneAPITest, SecretsAreMaskedAndAMaskSentBackKeepsThem) {
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", tg_token, config, title",
          {std::string("123:abc"), std::string(R"({"proxy":{"password":"p","rule":"r"},"x":1})"),
           std::string("old")});
  run("INSERT INTO group_windows (group_id, win_id) VALUES (3, 'w-1002:main.0')");
  auto got = call("GET", "/api/panes/w-1002");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body["pane_id"], "w-1002");
  EXPECT_EQ(got.body["tg_token"], "********");
  EXPECT_EQ(parseJSON(got.body["config"].get<std::string>()).value_or(Json()),
            Json::parse(R"({"proxy":{"password":"********","rule":"r"},"x":1})"));
  EXPECT_EQ(got.body["proxy"], Json::parse(R"({"password":"********","rule":"r"})"));
  EXPECT_EQ(got.body["group_id"], 3);
  EXPECT_EQ(got.body["machine_id"], nullptr);
  EXPECT_EQ(got.body["capabilities"], Json::object());
  EXPECT_EQ(got.body["runtime_ai"], nullptr);
  EXPECT_EQ(got.body.dump().find("123:abc"), std::string::npos);
  EXPECT_EQ(got.body.dump().find("\"p\""), std::string::npos);
  // Nothing to mask: the stored text as it is, spacing and key order kept.
  for (const std::string& stored : {std::string(R"({ "z": 1,  "a": {"b": [1, 2]} })"),
                                    std::string(R"({"proxy": {"rule": "r", "password": "  "}})")}) {
    run("UPDATE agent_config SET config=? WHERE pane_id='w-1002:main.0'", {stored});
    EXPECT_EQ(call("GET", "/api/panes/w-1002").body["config"], stored);
  }
  run("UPDATE agent_config SET config=? WHERE pane_id='w-1002:main.0'",
      {std::string(R"({"proxy":{"password":"p","rule":"r"},"x":1})")});

  auto keep = call("PATCH", "/api/panes/w-1002", R"({"tg_token":"********","title":"t"})");
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(keep.body["updated"], Json::parse(R"({"title":"t"})"));
  EXPECT_EQ(scalar("SELECT tg_token FROM agent_config"), "123:abc");

  auto proxy = call("PATCH", "/api/panes/w-1002", R"({"title":"u","proxy":{"password":"********","rule":"r2"}})");
  ASSERT_EQ(proxy.status, 200) << proxy.body;
  EXPECT_EQ(Json::parse(scalar("SELECT config FROM agent_config")),
            Json::parse(R"({"proxy":{"password":"p","rule":"r2"},"x":1})"));
  EXPECT_EQ(proxy.body.dump().find("\\\"p\\\""), std::string::npos) << proxy.body;

  // A mask inside a whole config, and a new token shown masked.
  auto cfg = call("PATCH", "/api/panes/w-1002",
                  R"({"config":"{\"proxy\":{\"password\":\"********\",\"rule\":\"r3\"}}","tg_token":"9:z"})");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(Json::parse(scalar("SELECT config FROM agent_config")),
            Json::parse(R"({"proxy":{"password":"p","rule":"r3"}})"));
  EXPECT_EQ(cfg.body["updated"]["tg_token"], "********");
  EXPECT_EQ(scalar("SELECT tg_token FROM agent_config"), "9:z");

  auto missing = call("GET", "/api/panes/w-77");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Pane w-77 not found");
}

TEST_F(PaneAPITest, UpdateRefusals) {
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", title", {std::string("keep")});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "No valid fields to update"},
      {"not json", "No valid fields to update"},
      {R"({"proxy":{"rule":"r"}})", "No valid fields to update"},
      {R"({"use_mitm":"yes"})", "use_mitm must be a boolean"},
      {R"({"use_proxy":1})", "use_proxy must be a boolean"},
      {R"({"agent_type":1})", "agent_type must be a string"},
      {R"({"agent_type":"nonsense"})", "unsupported agent_type"},
      {R"({"agent_type":"hermes"})", "agent_type not allowed in current mode"},
      {R"({"config":5})", "config must be a string"},
      {R"({"config":"[1]"})", "config must be valid JSON object"},
      {R"({"runtime_ai":"x"})", "runtime_ai must be an object or null"},
      {R"({"runtime_ai":{"provider_name":"nobody"}})", "runtime_ai provider_name not found"},
  };
  for (const auto& [body, detail] : cases) {
    auto r = call("PATCH", "/api/panes/w-1002", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["detail"], detail) << body;
  }
  EXPECT_EQ(scalar("SELECT title FROM agent_config"), "keep");
}

// Every field of the update, sent a list or an object: 400 naming the field, and the row
// keeps every value it had.
TEST_F(PaneAPITest, AListOrAnObjectInAnyFieldIsRefusedNamingIt) {
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", title, agent_duty, active, trust_level, config",
          {std::string("keep"), std::string("duty"), int64_t(1), std::string("trusted"), std::string("{}")});
  // Each updatable key is a column but two: "runtime_ai" lands in config, "use_proxy" in proxy_enable.
  auto column = [](const std::string& key) {
    if (key == "runtime_ai") return std::string("config");
    if (key == "use_proxy") return std::string("proxy_enable");
    return key;
  };
  auto rowNow = [&] {
    std::map<std::string, std::string> out;
    for (const auto& key : paneUpdatableKeys()) {
      out[key] = scalar("SELECT quote(" + column(key) + ") FROM agent_config WHERE pane_id='w-1002:main.0'");
    }
    return out;
  };
  const auto before = rowNow();
  for (const auto& key : paneUpdatableKeys()) {
    for (const char* value : {R"([1,"a"])", R"({"a":[1]})"}) {
      // An object is what "runtime_ai" takes.
      if (key == "runtime_ai" && std::string(value).starts_with("{")) continue;
      const std::string body = R"({")" + key + R"(":)" + value + "}";
      auto r = call("PATCH", "/api/panes/w-1002", body);
      EXPECT_EQ(r.status, 400) << body << " " << r.body;
      ASSERT_TRUE(r.body.contains("detail")) << body << " " << r.body;
      EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with(key + " ")) << body << " " << r.body;
    }
  }
  EXPECT_EQ(rowNow(), before);
}

TEST_F(PaneAPITest, UpdateWritesWhatItShould) {
  ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(R"({"providers": {
      "default": {"claude": "anth"},
      "items": [{"key": "anth", "name": "Anth", "protocol": "anthropic", "models": ["m1", "m2"],
                 "defaultModel": "m1", "defaultModels": {"claude": "m2"}},
                {"key": "oa", "protocol": "openai"}]}})")).has_value());
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", config, title",
          {std::string(R"({"runtime_ai":{"provider_name":"anth"},"x":1})"), std::string("old")});

  auto type = call("PATCH", "/api/panes/w-1002", R"({"agent_type":"CLAUDE CODE"})");
  ASSERT_EQ(type.status, 200) << type.body;
  EXPECT_EQ(scalar("SELECT agent_type FROM agent_config"), "claude");

  auto bogus = call("PATCH", "/api/panes/w-1002", R"({"title":"t","bogus":1})");
  EXPECT_EQ(bogus.body["updated"], Json::parse(R"({"title":"t"})"));
  EXPECT_EQ(scalar("SELECT title FROM agent_config"), "t");

  auto model = call("PATCH", "/api/panes/w-1002", R"({"default_model":"unlisted"})");
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(scalar("SELECT default_model FROM agent_config"), "m2");
  call("PATCH", "/api/panes/w-1002", R"({"default_model":" m1 "})");
  EXPECT_EQ(scalar("SELECT default_model FROM agent_config"), " m1 ");  // listed: as sent

  auto mismatch = call("PATCH", "/api/panes/w-1002", R"({"runtime_ai":{"provider_name":"oa"}})");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body["detail"], "runtime_ai provider_protocol mismatch");

  auto removed = call("PATCH", "/api/panes/w-1002", R"({"runtime_ai":null})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(scalar("SELECT config FROM agent_config"), R"({"x":1})");
  EXPECT_FALSE(removed.body["updated"].contains("runtime_ai"));

  auto flags = call("PATCH", "/api/panes/w-1002", R"({"use_proxy":true,"use_mitm":false})");
  ASSERT_EQ(flags.status, 200) << flags.body;
  EXPECT_EQ(scalar("SELECT proxy_enable || ',' || use_mitm FROM agent_config"), "1,0");

  // No row: a plain update changes nothing and succeeds; one that needs the stored config is 404.
  auto plain = call("PATCH", "/api/panes/w-1999", R"({"title":"t"})");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_config"), "1");
  auto needs = call("PATCH", "/api/panes/w-1999", R"({"proxy":{"rule":"r"},"title":"t"})");
  EXPECT_EQ(needs.status, 404);
  EXPECT_EQ(needs.body["detail"], "Pane w-1999 not found");
}

TEST_F(PaneAPITest, DeleteRemovesRowsAndSessionsAndTellsTheMaster) {
  const std::string ws = home_.root() + "/ws-1002";
  ASSERT_TRUE(mkdirAll(ws, 0755));
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", workspace", {ws});
  run("INSERT INTO pane_agents (pane_id, agent_name) VALUES ('w-1001', 'w-1002'), ('w-1002', 'w-1005')");
  run("INSERT INTO group_windows (group_id, win_id) VALUES (1, 'w-1002:main.0')");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002-sh"}));
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-10020"}));

  test::WsTestOptions o;
  o.clientID = "browser-1";
  o.token = getFirstToken();
  auto client = test::WsTestClient::dial(test::chatWsURL(server_->port(), "w-1001", o), o);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->sendEvent("ping", "ready"));
  ASSERT_TRUE((*client)->waitType("pong"));

  auto del = call("DELETE", "/api/panes/w-1002");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json::parse(R"({"success":true,"pane_id":"w-1002","message":"Pane deleted"})"));
  EXPECT_TRUE(test::eventually([] { return !hasSession("w-1002") && !hasSession("w-1002-sh"); }));
  EXPECT_TRUE(hasSession("w-10020"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_config"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pane_agents"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_windows"), "0");
  EXPECT_TRUE(isDirectory(ws));
  EXPECT_TRUE((*client)->waitFrames([](const std::vector<Json>& frames) {
    for (const Json& f : frames) {
      if (f.value("type", "") == "poll_data" && toJSON(f).find("w-1001") != std::string::npos) return true;
    }
    return false;
  }));

  auto unknown = call("DELETE", "/api/tmux/panes/w-4040");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["success"], true);
}

TEST_F(PaneAPITest, DispatcherRowsOutsideTheOperations) {
  paneRow("w-1002:main.0", "claude", "2026-01-01");
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"PUT", "/api/panes/w-1002", 404, R"({"detail":"not found"})"},
      {"POST", "/api/panes/w-1002/bogus", 404, R"({"detail":"not found"})"},
      {"GET", "/api/panes/w-1002/restart", 404, R"({"detail":"Pane w-1002/restart not found"})"},
      {"POST", "/api/panes/w-1002/choose-session", 200, R"({"success":true})"},
      {"POST", "/api/panes/w-4040/choose-session", 200, R"({"success":true})"},
  };
  for (const auto& [method, target, status, body] : cases) {
    auto r = call(method, target);
    EXPECT_EQ(r.status, status) << method << " " << target;
    EXPECT_EQ(r.body, Json::parse(body)) << method << " " << target;
  }
  // The chooser opened in the pane.
  EXPECT_TRUE(test::eventually([] {
    return test::tmuxCli({"display-message", "-p", "-t", "=w-1002:main.0", "#{pane_in_mode}"}).value_or("") .find('1') != std::string::npos;
  }));
}

TEST_F(PaneAPITest, RestartRacingDeleteLeavesNoSessionWithoutARow) {
  const std::string ws = home_.root() + "/ws-race";
  ASSERT_TRUE(mkdirAll(ws, 0755));
  paneRow("w-1002:main.0", "claude", "2026-01-01", ", workspace", {ws});
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}));
  std::thread restart([&] { (void)call("POST", "/api/panes/w-1002/restart"); });
  auto del = call("DELETE", "/api/panes/w-1002");
  restart.join();
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_config"), "0");
  EXPECT_TRUE(test::eventually([] { return !hasSession("w-1002"); }));
}

}  // namespace
}  // namespace zanu
