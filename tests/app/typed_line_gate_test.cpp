// Every route that types a line into a pane (or writes the start-up script a typed line runs,
// or makes or changes a queue row the dispatcher will type), called through the real token
// check with each token kind and with control characters in each field it takes. Real tmux on
// a private socket, a real database, a fake npm on the panes' PATH; whether a route acted is
// read from tmux, the files and the database.
#include <functional>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "launch/pane_env.h"
#include "lifecycle/routes.h"
#include "net/router.h"
#include "panes/typed_line.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "queue/collab_routes.h"
#include "queue/dispatch.h"
#include "queue/queue_routes.h"
#include "runtime/runtime_routes.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/token_route_server.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class TypedLineGateTest : public ::testing::Test {
 public:  // the table's makers use the helpers
  void SetUp() override {
    home_.initDatabase();
    unsetEnv("ZANU_API_TOKEN");
    const std::string bin = home_.home() + "/fakebin";
    ASSERT_TRUE(mkdirAll(bin, 0755));
    ASSERT_TRUE(writeFileDirect(bin + "/npm", "#!/bin/sh\necho \"$@\" >> \"$HOME/npm-calls.log\"\n", 0755, true));
    ASSERT_TRUE(writeFileDirect(home_.home() + "/.bash_profile",
                                "export PATH=\"$HOME/fakebin:$PATH\"\nexport PS1='$ '\n", 0644, true));
    setEnv("ZANU_NPM_REGISTRY", "http://127.0.0.1:1");
    setEnv("ZANU_NPM_MIRROR", "http://127.0.0.1:2");
    ensureTmuxServer();
    registerLifecycleRoutes(router_);
    registerQueueRoutes(router_);
    registerCollabRoutes(router_);
    registerRuntimeRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
  }
  void TearDown() override {
    server_.reset();
    unsetEnv("ZANU_NPM_REGISTRY");
    unsetEnv("ZANU_NPM_MIRROR");
  }

  static std::string tokenWith(const std::string& perms) { return test::tokenWithPerms(perms); }
  test::TestResponse call(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body) {
    return test::callAs(*server_, token, method, path, body);
  }
  std::string scalar(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto row = db()->queryRow(sql, params);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  // A pane row and its session, a bash in the workspace.
  void pane(const std::string& session, int n, const std::string& ws, const std::string& initScript = "",
            const std::string& config = "{}") {
    ASSERT_TRUE(mkdirAll(ws, 0755));
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, init_script, "
                          "config) VALUES (?, ?, 'codex', ?, ?, ?)",
                          {session + ":main.0", int64_t(n), ws, initScript, config}));
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-c", ws}));
  }
  // Whatever was typed into the pane's main window before has run once a line typed now has.
  void settle(const std::string& session) {
    const std::string sentinel = home_.root() + "/settled-" + session + "-" + std::to_string(settles_++);
    ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "=" + session + ":main.0", "-l", "--", "touch '" + sentinel + "'"}));
    ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "=" + session + ":main.0", "Enter"}));
    ASSERT_TRUE(test::eventually([&] { return fileExists(sentinel); })) << session;
  }
  std::string panePid(const std::string& session) {
    return test::tmuxCli({"display-message", "-p", "-t", "=" + session + ":main.0", "#{pane_pid}"}).value_or("<gone>");
  }
  // Whether the pane has a queue row, or a command queued for it ran once the dispatcher came.
  bool queuedOrRan(const std::string& session, const std::string& marker) {
    dispatchQueue(session + ":main.0");
    settle(session);
    return fileExists(marker) || scalar("SELECT COUNT(*) FROM agent_queue WHERE pane_id=?", {session + ":main.0"}) != "0";
  }
  // A prompt holder's row for the pane, already delivered; changed, it is delivered again.
  int64_t deliveredRow(const std::string& session) {
    auto row = db()->queryRow("INSERT INTO agent_queue (pane_id, message, type, status, target_pane_id) "
                              "VALUES (?, 'echo hi', 'message', 'sent', ?) RETURNING id",
                              {session + ":main.0", session});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->integer(0) : 0;
  }
  bool changedOrRan(const std::string& session, int64_t id, const std::string& marker) {
    dispatchQueue(session + ":main.0");
    settle(session);
    return fileExists(marker) ||
           scalar("SELECT type || '|' || message || '|' || status FROM agent_queue WHERE id=?", {id}) != "message|echo hi|sent";
  }
  std::string windows(const std::string& session) {
    return test::tmuxCli({"list-windows", "-t", "=" + session, "-F", "#{window_name}"}).value_or("<failed>");
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  int settles_ = 0;
};

// One route as the table tries it: a fresh pane (n numbers it) whose settings hold the given
// value for the route's field, the request, and whether the route acted on the pane.
struct Attempt {
  std::string method, path, body;
  std::function<bool()> acted;  // settled: a refusal leaves nothing pending
};
struct GateRoute {
  std::string name;
  std::string field;
  bool script = false;    // a script's text: line feeds and tabs are its own
  bool answers200 = false;  // the route answers its refusals of fields in a 200 body
  std::function<Attempt(TypedLineGateTest&, int n, const std::string& value, const std::string& marker)> make;
  bool fieldless = false;  // the route types only the server's own texts
};

TEST_F(TypedLineGateTest, EveryRouteThatTypesNeedsTheRightToTypeAndRefusesControlCharacters) {
  // A clean value of each field runs a command that leaves the marker; the attack values wrap
  // the same command in keys a shell acts on before it reads any quote.
  const std::vector<GateRoute> routes = {
      {"update hint", "post_install_hint", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         const std::string ws = t.home_.root() + "/" + s;
         t.pane(s, 2000 + n, ws);
         return Attempt{"POST", "/api/panes/" + s + "/update-agent-cli",
                        toJSON(Json{{"post_install_hint", value}}), [&t, s, ws, marker] {
                          t.settle(s);
                          return t.windows(s) != "main" || fileExists(marker) || fileExists(ws + "/PWN-HINT");
                        }};
       }},
      {"relaunch", "workspace", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         const std::string ws = t.home_.root() + "/" + s + value;
         t.pane(s, 2000 + n, ws);
         EXPECT_TRUE(mkdirAll(ws + "/.zanu", 0755));
         EXPECT_TRUE(writeFileDirect(ws + "/.zanu/boot.sh", "touch '" + marker + "'\n", 0755, true));
         return Attempt{"POST", "/api/panes/" + s + "/relaunch-agent", "", [&t, s, marker] {
                          t.settle(s);
                          return fileExists(marker);
                        }};
       }},
      {"restart (start-up script)", "init_script", true, true,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         const std::string ws = t.home_.root() + "/" + s;
         t.pane(s, 2000 + n, ws, value);
         std::string pid = t.panePid(s);
         return Attempt{"POST", "/api/panes/" + s + "/restart", "", [&t, s, ws, pid, marker] {
                          return t.panePid(s) != pid || fileExists(ws + "/.zanu/boot.sh") || fileExists(marker);
                        }};
       }},
      {"restart (project links)", "config.projects", false, true,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         const std::string ws = t.home_.root() + "/" + s;
         t.pane(s, 2000 + n, ws, "", toJSON(Json{{"projects", Json::array({marker + value})}}));
         std::string pid = t.panePid(s);
         return Attempt{"POST", "/api/panes/" + s + "/restart", "", [&t, s, ws, pid] {
                          return t.panePid(s) != pid || fileExists(ws + "/.zanu/boot.sh");
                        }};
       }},
      {"create with a start-up script", "init_script", true, true,
       [](TypedLineGateTest& t, int, const std::string& value, const std::string&) {
         std::string before = t.scalar("SELECT COUNT(*) FROM agent_config");
         return Attempt{"POST", "/api/panes/create", toJSON(Json{{"agent_type", "codex"}, {"init_script", value}}),
                        [&t, before] { return t.scalar("SELECT COUNT(*) FROM agent_config") != before; }};
       }},
      {"settings: project links", "config.projects", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         Json cfg = {{"projects", Json::array({marker + value})}};
         return Attempt{"PATCH", "/api/panes/" + s, toJSON(Json{{"config", toJSON(cfg)}}), [&t, s] {
                          return t.scalar("SELECT config FROM agent_config WHERE pane_id=?", {s + ":main.0"}) != "{}";
                        }};
       }},
      {"queue a command", "message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         return Attempt{"POST", "/api/queue", toJSON(Json{{"pane_id", s}, {"type", "command"}, {"message", value}}),
                        [&t, s, marker] { return t.queuedOrRan(s, marker); }};
       }},
      {"change a queued row into a command", "message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         const int64_t id = t.deliveredRow(s);
         return Attempt{"PATCH", "/api/queue/" + std::to_string(id),
                        toJSON(Json{{"type", "command"}, {"message", value}, {"status", "pending"}}),
                        [&t, s, id, marker] { return t.changedOrRan(s, id, marker); }};
       }},
      {"change a runtime task into a command", "message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         const int64_t id = t.deliveredRow(s);
         return Attempt{"PATCH", "/api/runtime/tasks/" + std::to_string(id),
                        toJSON(Json{{"type", "command"}, {"message", value}, {"status", "pending"}}),
                        [&t, s, id, marker] { return t.changedOrRan(s, id, marker); }};
       }},
      {"a collaboration step", "message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         return Attempt{"POST", "/api/collab/steps",
                        toJSON(Json{{"pane_id", s}, {"type", "command"}, {"message", value}}),
                        [&t, s, marker] { return t.queuedOrRan(s, marker); }};
       }},
      {"change a collaboration step into a command", "message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         const int64_t id = t.deliveredRow(s);
         return Attempt{"PATCH", "/api/collab/steps/" + std::to_string(id),
                        toJSON(Json{{"type", "command"}, {"message", value}, {"status", "pending"}}),
                        [&t, s, id, marker] { return t.changedOrRan(s, id, marker); }};
       }},
      {"a workflow", "steps[1].message", false, false,
       [](TypedLineGateTest& t, int n, const std::string& value, const std::string& marker) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         std::string before = t.scalar("SELECT COUNT(*) FROM workflows");
         Json steps = Json::array({Json{{"pane_id", s}, {"type", "command"}, {"message", "true"}},
                                   Json{{"pane_id", s}, {"type", "command"}, {"message", value}}});
         return Attempt{"POST", "/api/collab/workflows", toJSON(Json{{"title", "wf"}, {"steps", steps}}),
                        [&t, s, marker, before] {
                          return t.scalar("SELECT COUNT(*) FROM workflows") != before || t.queuedOrRan(s, marker);
                        }};
       }},
      {"run a built-in skill", "", false, false,
       [](TypedLineGateTest& t, int n, const std::string&, const std::string&) {
         const std::string s = "w-" + std::to_string(2000 + n);
         t.pane(s, 2000 + n, t.home_.root() + "/" + s);
         return Attempt{"POST", "/api/skills/run", toJSON(Json{{"skill_id", "ship"}, {"target_pane_id", s}}), [&t, s] {
                          return t.scalar("SELECT COUNT(*) FROM agent_queue WHERE pane_id=?", {s + ":main.0"}) != "0";
                        }};
       },
       true},
  };

  // The token kinds that lack the right to type, alone and all together.
  std::vector<std::string> lesser;
  for (const std::string& p : allPermissionNames()) {
    if (p != kPermAPIFull && p != kPermPrompt) lesser.push_back(p);
  }
  lesser.push_back("termd_read,termd_write,pane_manage,app_manage,agent_manage,desktop_manage,vnc_read,"
                   "vnc_manage,voice_to_text");
  const std::string master = getFirstToken();
  // Pane and queue settings need their own kinds too; the right to type comes on top.
  const std::vector<std::string> typists = {master, tokenWith("pane_manage,agent_manage,prompt")};

  int n = 0;
  auto fresh = [&] { return home_.root() + "/ran-" + std::to_string(n) + "-marker"; };

  for (const GateRoute& route : routes) {
    // A clean value runs for a holder of the right (the master among them).
    const std::string value = route.field == "config.projects" ? "" : "touch '{marker}'";
    for (const std::string& token : typists) {
      SCOPED_TRACE(route.name + " / clean / " + token);
      const std::string marker = fresh();
      Attempt a = route.make(*this, ++n, route.field == "workspace" ? "" : replaceAll(value, "{marker}", marker), marker);
      auto r = call(a.method, a.path, token, a.body);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(parseJSONObject(r.body).value("success", true), false) << r.body;
      EXPECT_TRUE(test::eventually([&] { return a.acted(); })) << r.body;
    }
    // Each lesser kind is refused before anything reaches the pane; the hint of the attack
    // erases the typed line (^U) and runs its own command (CR).
    for (const std::string& perms : lesser) {
      SCOPED_TRACE(route.name + " / " + perms);
      const std::string marker = fresh();
      const std::string attack = route.field == "workspace"        ? ""
                                 : route.field == "config.projects" ? ""
                                 : "done\x15touch '" + marker + "'\rx";
      Attempt a = route.make(*this, ++n, route.field == "post_install_hint" ? attack
                                         : route.field == "init_script"     ? "touch '" + marker + "'"
                                                                            : attack,
                             marker);
      auto r = call(a.method, a.path, tokenWith(perms), a.body);
      if (r.status == 200) {
        EXPECT_TRUE(route.answers200) << r.body;
        EXPECT_EQ(parseJSONObject(r.body).value("success", true), false) << r.body;
        EXPECT_NE(r.body.find("prompt permission"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << r.body;
      }
      EXPECT_FALSE(a.acted()) << r.body;
      EXPECT_FALSE(fileExists(marker));
    }
    if (route.fieldless) continue;
    // Control characters in the field are refused by name, also for the master.
    std::vector<std::string> controls = {"\x15", "\x1b[2K", "\x7f", "\x03", "\xc2\x9b"};
    if (!route.script) controls.insert(controls.end(), {"\r", "\n", "\t"});
    for (const std::string& c : controls) {
      SCOPED_TRACE(route.name + " / control " + quoteQ(c));
      const std::string marker = fresh();
      const std::string dirty = route.field == "workspace" || route.field == "config.projects"
                                    ? c + "x"
                                    : "echo ok" + c + "touch '" + marker + "'\r";
      Attempt a = route.make(*this, ++n, dirty, marker);
      auto r = call(a.method, a.path, master, a.body);
      const std::string named = route.field + " must not contain control characters";
      if (route.answers200) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parseJSONObject(r.body), Json({{"error", named}, {"success", false}}));
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(parseJSONObject(r.body), Json({{"detail", named}}));
      }
      EXPECT_FALSE(a.acted()) << r.body;
      EXPECT_FALSE(fileExists(marker));
    }
  }
}

// A queued row's message and type are strings: a list would pass the check as "" and be stored
// as its JSON text, a raw DEL and all, then typed as a command.
TEST_F(TypedLineGateTest, AQueuedRowsMessageOrTypeGivenAsAListIsRefused) {
  const std::string s = "w-2990";
  pane(s, 2990, home_.root() + "/" + s);
  const std::string master = getFirstToken();
  for (const std::string path : {"/api/queue/", "/api/runtime/tasks/", "/api/collab/steps/"}) {
    for (const Json& change : {Json{{"type", "command"}, {"message", Json::array({"\x7f\x15touch x\r"})}},
                               Json{{"type", Json::array({"command"})}, {"message", "\x7f"}}}) {
      SCOPED_TRACE(path + toJSON(change));
      const int64_t id = deliveredRow(s);
      Json body = change;
      body["status"] = "pending";
      auto r = call("PATCH", path + std::to_string(id), master, toJSON(body));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(parseJSONObject(r.body), Json({{"detail", "message and type must be strings"}}));
      EXPECT_EQ(scalar("SELECT type || '|' || message || '|' || status FROM agent_queue WHERE id=?", {id}),
                "message|echo hi|sent");
    }
  }
  // A string message still changes the row.
  const int64_t id = deliveredRow(s);
  auto ok = call("PATCH", "/api/queue/" + std::to_string(id), master, toJSON(Json{{"message", "echo there"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(scalar("SELECT message FROM agent_queue WHERE id=?", {id}), "echo there");
}

TEST(TypedLineFields, ControlCharactersByKind) {
  struct Case {
    std::string text;
    bool script;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"npm i -g x && printf 'it''s done'", false, false},
      {"naïve — 日本語 ✅", false, false},
      {"a\tb", false, true},
      {"a\nb", false, true},
      {"a\x1b" "b", false, true},
      {"a\x7f", false, true},
      {"a\xc2\x85" "b", false, true},  // NEL, a C1 control
      {"a\xc2\xa0" "b", false, false},  // no-break space is text
      {"line one\n\tline two\r\n", true, false},
      {"line\x15", true, true},
      {"line\x1b[A", true, true},
      {"\xff\xfe", false, false},  // invalid bytes are not controls; tmux types them as bytes
      {std::string("a\0b", 3), false, true},
      {std::string("a\0b", 3), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteQ(c.text));
    EXPECT_EQ(firstTypedControl(c.text, c.script) != std::string_view::npos, c.refused);
    auto st = checkTypedFields({{"f", c.text, c.script}});
    EXPECT_EQ(!st.has_value(), c.refused);
    if (!st) {
      EXPECT_EQ(st.error().message, "f must not contain control characters");
      EXPECT_EQ(httpStatusFor(st.error()), 400);
    }
  }
}

}  // namespace
}  // namespace zanu
