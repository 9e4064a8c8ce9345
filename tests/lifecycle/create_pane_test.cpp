// Pane creation through the route, against real tmux on a private socket and a real database.
#include <sys/stat.h>
#include <thread>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "base/env.h"
#include "base/strings.h"
#include "lifecycle/create_pane.h"
#include "lifecycle/routes.h"
#include "net/router.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class CreatePaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::TestServer>(handleCreatePane);
  }

  Json create(const std::string& body) {
    test::TestResponse r = test::httpPost(server_->url("/api/panes/create"), body,
                                          {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.error;
    auto parsed = parseJSON(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    return parsed ? *parsed : Json();
  }

  std::string workerIndex() { return scalar("SELECT value FROM global_vars WHERE key_name='worker_index'"); }

  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::string out = "<none>";
    Status st = db()->withConn([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      for (size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
      if (q.executeStep()) out = q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return out;
  }

  int64_t count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return std::stoll(scalar(sql, params));
  }

  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto r = db()->exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  bool hasSession(const std::string& s) { return test::tmuxCli({"has-session", "-t", "=" + s}).has_value(); }

  std::string workspaceOf(const std::string& session) {
    return home_.stateRoot() + "/workers/" + session;
  }

  test::TempHome home_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(CreatePaneTest, CodexStartScriptEnvironmentAndAgentToken) {
  Json reply = create(R"({"agent_type":"codex"})");
  ASSERT_EQ(reply.value("session", ""), "w-1002") << toJSON(reply);
  const std::string path = workspaceOf("w-1002") + "/.zanu/boot.sh";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string script = readFile(path).value_or("");
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n\nexport X_AGENT_ID='w-1002:main.0'\n")) << script;
  EXPECT_EQ(script.find("ZANU_OPENAI_BASE_URL"), std::string::npos) << script;
  EXPECT_EQ(script.find("_zanu_boot_script"), std::string::npos) << script;
  EXPECT_EQ(test::tmuxCli({"show-environment", "-t", "w-1002", "ZANU_AGENT_TYPE"}).value_or(""), "ZANU_AGENT_TYPE=codex");

  // The agent's token is the pane's own row, never the master token.
  std::string env = test::tmuxCli({"show-environment", "-t", "w-1002", "ZANU_API_TOKEN"}).value_or("");
  ASSERT_TRUE(env.starts_with("ZANU_API_TOKEN=")) << env;
  const std::string token = env.substr(15);
  EXPECT_EQ(scalar("SELECT token FROM tokens WHERE pane_id=?", {"w-1002:main.0"}), token);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE pane_id=?", {"w-1002:main.0"}), 1);
  EXPECT_NE(token, getFirstToken());
  EXPECT_EQ(script.find(token), std::string::npos);
}

TEST_F(CreatePaneTest, RefusalsUseNoNumber) {
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {"{}", "unsupported agent_type"},
      {"not json", "unsupported agent_type"},
      {R"({"agent_type":"no-such-agent"})", "unsupported agent_type"},
      {R"({"agent_type":5})", "unsupported agent_type"},
      {R"({"agent_type":"hermes"})", "agent_type not allowed in current mode"},
      {R"({"agent_type":"cursor agent"})", "agent_type not allowed in current mode"},
      {R"({"agent_type":"claude","proxy":5})", "proxy must be an object or null"},
      {R"({"agent_type":"claude","proxy":"p"})", "proxy must be an object or null"},
  };
  for (const auto& c : cases) {
    Json reply = create(c.body);
    EXPECT_EQ(reply, Json::parse(R"({"error":")" + c.error + R"(","success":false})")) << c.body;
    EXPECT_EQ(workerIndex(), "1001") << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_config"), 0);
}

TEST_F(CreatePaneTest, ClaudeCodeOnFreshDatabase) {
  Json reply = create(R"({"agent_type":"Claude Code"})");
  const std::string ws = workspaceOf("w-1002");
  EXPECT_EQ(reply, Json::parse(R"({"init_script":"","pane_id":"w-1002","reply_in_chinese":true,
      "session":"w-1002","success":true,"termd_port":1002,"title":"w-1002","use_proxy":false,
      "window":"main","workspace":")" + ws + R"("})"));
  // Keys come in byte order, as every free-form reply does.
  EXPECT_EQ(reply.begin().key(), "init_script");

  EXPECT_TRUE(hasSession("w-1002"));
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "w-1002:main.0", "#{window_name}"}).value_or(""),
            "main");
  EXPECT_TRUE(fileExists(ws + "/CLAUDE.md"));
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/.zanu/boot.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::vector<std::string> pane = {"w-1002:main.0"};
  EXPECT_EQ(scalar("SELECT allow_all_actions || ',' || reply_in_chinese || ',' || use_mitm || ',' || "
                   "use_custom_gateway || ',' || proxy_enable || ',' || active || ',' || source_kind "
                   "FROM agent_config WHERE pane_id=?", pane),
            "1,1,1,1,0,1,local");
  EXPECT_EQ(scalar("SELECT config FROM agent_config WHERE pane_id=?", pane), "{}");
  EXPECT_EQ(scalar("SELECT agent_type FROM agent_config WHERE pane_id=?", pane), "claude");
  EXPECT_EQ(scalar("SELECT termd_port FROM agent_config WHERE pane_id=?", pane), "1002");
  EXPECT_EQ(scalar("SELECT workspace FROM agent_config WHERE pane_id=?", pane), ws);
  EXPECT_EQ(scalar("SELECT typeof(termd_port) FROM agent_config WHERE pane_id=?", pane), "integer");
  EXPECT_EQ(scalar("SELECT group_concat(pane_id || '>' || agent_name) FROM pane_agents"), "w-1001>w-1002");
  EXPECT_EQ(workerIndex(), "1002");

  // The start command was typed into the pane's shell.
  std::string screen;
  test::eventually([&] {
    screen = test::tmuxCli({"capture-pane", "-p", "-J", "-t", "w-1002:main.0"}).value_or("");
    return screen.find("source .zanu/boot.sh") != std::string::npos;
  });
  EXPECT_NE(screen.find("cd '" + ws + "' && source .zanu/boot.sh"), std::string::npos) << screen;
}

TEST_F(CreatePaneTest, SkipsNumbersThatHaveARow) {
  exec("UPDATE global_vars SET value='1002' WHERE key_name='worker_index'");
  exec("INSERT INTO agent_config (pane_id, termd_port) VALUES ('w-1003:main.0', 1003)");
  Json reply = create(R"({"agent_type":"codex"})");
  EXPECT_EQ(reply.value("session", ""), "w-1004");
  EXPECT_EQ(reply.value("termd_port", 0), 1004);
  EXPECT_EQ(workerIndex(), "1004");
}

TEST_F(CreatePaneTest, ParallelCreationsGetDistinctNumbers) {
  constexpr int kN = 8;
  std::vector<Json> replies(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      test::TestResponse r = test::httpPost(server_->url("/api/panes/create"), R"({"agent_type":"claude"})");
      replies[i] = parseJSONObject(r.body);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> sessions;
  for (const auto& r : replies) {
    EXPECT_EQ(r.value("success", false), true) << toJSON(r);
    sessions.insert(r.value("session", ""));
  }
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kN));
  for (const auto& s : sessions) EXPECT_TRUE(hasSession(s)) << s;
  EXPECT_EQ(count("SELECT COUNT(DISTINCT pane_id) FROM agent_config"), kN);
  EXPECT_EQ(workerIndex(), std::to_string(1001 + kN));
}

TEST_F(CreatePaneTest, ZanuGetsBuiltInGuidanceOrItsRoleTemplate) {
  Json first = create(R"({"agent_type":"dispatcher"})");
  ASSERT_EQ(first.value("session", ""), "w-1002");
  auto text = readFile(workspaceOf("w-1002") + "/AGENTS.md");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("# w-1002 · 产品项目经理\n\n<!-- ")) << *text;
  EXPECT_TRUE(text->ends_with("改完下一轮对话即生效。 -->\n")) << *text;
  EXPECT_EQ(text->size(), 163u - std::string_view("{{AGENT_ID}}").size() + 6);

  ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/memory/agents").has_value());
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/memory/agents/测试.md",
                              "\n# 测试 {{AGENT_ID}}\nin {{WORKSPACE}} as {{AGENT_TYPE}}\n\n")
                  .has_value());
  Json second = create(R"({"agent_type":"zanu","role_template":" 测试.md ","project_template":"p"})");
  ASSERT_EQ(second.value("session", ""), "w-1003");
  EXPECT_EQ(readFile(workspaceOf("w-1003") + "/AGENTS.md").value_or(""),
            "# 测试 w-1003\nin " + workspaceOf("w-1003") + " as zanu");
  EXPECT_EQ(scalar("SELECT role_template || '|' || project_template FROM agent_config WHERE pane_id='w-1003:main.0'"),
            "测试.md|p");
}

TEST_F(CreatePaneTest, MasterPaneBindsOnlyUnderThatPane) {
  ASSERT_EQ(create(R"({"agent_type":"claude"})").value("session", ""), "w-1002");
  ASSERT_EQ(create(R"({"agent_type":"codex","master_pane_id":" w-1002:main.0 "})").value("session", ""),
            "w-1003");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pane_agents WHERE agent_name='w-1003'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pane_agents WHERE pane_id='w-1002' AND agent_name='w-1003'"), 1);
}

TEST_F(CreatePaneTest, ExistingGuidanceFileIsKept) {
  const std::string ws = workspaceOf("w-1002");
  ASSERT_TRUE(mkdirAll(ws).has_value());
  ASSERT_TRUE(writeFileAtomic(ws + "/AGENTS.md", "mine\n").has_value());
  ASSERT_EQ(create(R"({"agent_type":"codex"})").value("success", false), true);
  EXPECT_EQ(readFile(ws + "/AGENTS.md").value_or(""), "mine\n");
}

TEST_F(CreatePaneTest, TitleAndProxyFromTheBody) {
  struct Case {
    std::string body, title, config;
    bool useProxy;
  };
  const std::vector<Case> cases = {
      {R"({"agent_type":"gemini","proxy":{"password":" ","rule":""}})", "w-1002", "{}", false},
      {R"({"agent_type":"gemini","win_name":"win","use_proxy":true,"proxy":{"password":" pw ","rule":7}})",
       "win", R"({"proxy":{"password":"pw","rule":"7"}})", true},
      {R"({"agent_type":"gemini","title":"  ","win_name":"win"})", "  ", "{}", false},
      {R"({"agent_type":"gemini","win_name":null,"use_proxy":null})", "w-1005", "{}", false},
  };
  for (const auto& c : cases) {
    Json reply = create(c.body);
    std::string target = reply.value("session", "") + ":main.0";
    EXPECT_EQ(reply.value("title", "?"), c.title) << c.body;
    EXPECT_EQ(reply.value("use_proxy", !c.useProxy), c.useProxy) << c.body;
    EXPECT_EQ(scalar("SELECT title FROM agent_config WHERE pane_id=?", {target}), c.title);
    EXPECT_EQ(scalar("SELECT config FROM agent_config WHERE pane_id=?", {target}), c.config);
  }
}

TEST_F(CreatePaneTest, FailedSessionIsReportedAndWritesNoRow) {
  // A session of that name already exists, so tmux refuses a new one.
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002"}).has_value());
  Json reply = create(R"({"agent_type":"claude"})");
  EXPECT_EQ(reply.value("success", true), false);
  EXPECT_EQ(reply.value("error", ""), "tmux new-session w-1002: exit status 1") << toJSON(reply);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_config"), 0);
  EXPECT_EQ(workerIndex(), "1002");  // the number stays used
}

TEST_F(CreatePaneTest, FailedInsertTakesTheSessionDown) {
  exec("CREATE TRIGGER no_panes BEFORE INSERT ON agent_config BEGIN SELECT RAISE(ABORT, 'no rows today'); END");
  Json reply = create(R"({"agent_type":"claude"})");
  EXPECT_EQ(reply.value("success", true), false);
  EXPECT_NE(reply.value("error", "").find("no rows today"), std::string::npos) << toJSON(reply);
  EXPECT_FALSE(hasSession("w-1002"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pane_agents"), 0);
}

TEST_F(CreatePaneTest, UnreadableCounterUsesNoNumber) {
  exec("UPDATE global_vars SET value='many' WHERE key_name='worker_index'");
  Json reply = create(R"({"agent_type":"claude"})");
  EXPECT_EQ(reply.value("success", true), false);
  EXPECT_NE(reply.value("error", "").find("worker_index"), std::string::npos) << toJSON(reply);
  EXPECT_EQ(workerIndex(), "many");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_config"), 0);
}

TEST_F(CreatePaneTest, WorkspaceThatCannotBeMadeEndsTheCreation) {
  ASSERT_TRUE(mkdirAll(home_.stateRoot()).has_value());
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/workers", "a file, not a folder").has_value());
  Json reply = create(R"({"agent_type":"claude"})");
  EXPECT_EQ(reply.value("success", true), false);
  EXPECT_FALSE(reply.value("error", "").empty());
  EXPECT_EQ(workerIndex(), "1002");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_config"), 0);
  EXPECT_FALSE(hasSession("w-1002"));
}

// The creation routes behind their real token check, called with the master token or with
// rows holding chosen permissions.
class CreateWithTokens : public CreatePaneTest {
 protected:
  void SetUp() override {
    CreatePaneTest::SetUp();
    unsetEnv("ZANU_API_TOKEN");
    registerLifecycleRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    routes_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
  }
  std::string tokenWith(const std::string& perms) {
    const std::string token = "tok-" + replaceAll(perms, ",", "-");
    exec("INSERT INTO tokens (token, perms, note) VALUES (?, ?, 'test')", {token, perms});
    return token;
  }
  Json post(const std::string& route, const std::string& token, const Json& body) {
    test::TestRequest req;
    req.method = "POST";
    req.target = route;
    req.body = toJSON(body);
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    test::TestResponse r = test::httpRequest(routes_->url(route), req);
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
    return parseJSONObject(r.body);
  }

  Router router_;
  std::unique_ptr<test::TestServer> routes_;
};

TEST_F(CreateWithTokens, InitScriptNeedsTheRightToType) {
  const std::string paneManage = tokenWith("pane_manage");
  const std::string paneAndWrite = tokenWith("pane_manage,termd_write");
  const std::string paneAndPrompt = tokenWith("pane_manage,prompt");
  const std::string master = getFirstToken();
  struct Case {
    std::string route, token, script;
    bool made;
  };
  const std::vector<Case> cases = {
      {"/api/panes/create", paneManage, "touch '{marker}'", false},
      {"/api/tmux/create", paneManage, "touch '{marker}'", false},
      {"/api/panes/create", paneManage, "\n  \t", true},  // blank: nothing to run
      // A terminal writer types keys, not a script the server writes for the shell.
      {"/api/tmux/create", paneAndWrite, "touch '{marker}'", false},
      {"/api/tmux/create", paneAndPrompt, "touch '{marker}'", true},
      {"/api/panes/create", master, "touch '{marker}'", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string marker = home_.root() + "/ran-" + std::to_string(n++);
    const std::string script = replaceAll(c.script, "{marker}", marker);
    SCOPED_TRACE(c.route + " " + c.token + " " + script);
    const int64_t rowsBefore = count("SELECT COUNT(*) FROM agent_config");
    const std::string indexBefore = workerIndex();
    Json reply = post(c.route, c.token, Json{{"agent_type", "codex"}, {"init_script", script}});
    if (!c.made) {
      EXPECT_EQ(reply, Json({{"error", "init_script needs the prompt permission: it types into the pane"},
                             {"success", false}}));
      EXPECT_EQ(count("SELECT COUNT(*) FROM agent_config"), rowsBefore);
      EXPECT_EQ(workerIndex(), indexBefore);
      const std::string next = "w-" + std::to_string(std::stoi(indexBefore == "<none>" ? "1001" : indexBefore) + 1);
      EXPECT_FALSE(hasSession(next));
      EXPECT_FALSE(fileExists(workspaceOf(next) + "/.zanu/boot.sh"));
      EXPECT_FALSE(fileExists(marker));
      continue;
    }
    ASSERT_EQ(reply.value("success", false), true) << toJSON(reply);
    const std::string session = reply.value("session", "");
    EXPECT_TRUE(hasSession(session));
    if (!isBlank(script)) {
      EXPECT_EQ(reply.value("init_script", ""), script);
      EXPECT_TRUE(test::eventually([&] { return fileExists(marker); })) << session;
    }
  }
}

TEST(GuidanceFilename, PerAgentType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "CLAUDE.md"},   {"zanu-claude", "CLAUDE.md"}, {"Claude Code", "CLAUDE.md"},
      {"zanu", "AGENTS.md"},     {"secretary", "AGENTS.md"},   {"codex", "AGENTS.md"},
      {"cursor", "AGENTS.md"},   {"gemini", "AGENTS.md"},      {"opencode", "AGENTS.md"},
      {"kiro", ".kiro/steering/memory.md"},
      {"hermes", ""},            {"copilot", ""},              {"openclaw", ""},
      {"", ""},                  {"unknown", ""},
  };
  for (const auto& [type, file] : cases) EXPECT_EQ(guidanceFilenameForAgentType(type), file) << type;
}

}  // namespace
}  // namespace zanu
