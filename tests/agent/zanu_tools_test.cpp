// The built-in agent's tools against real tmux panes, the real database and the to-do file,
// and the custom tools of the lite configuration.
#include "agent/zanu_tools.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "agent/lite_custom_tools.h"
#include "agent/todo.h"
#include "agent/zanu_session.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"
#include "fake_gateway.h"

namespace zanu {
namespace {

using namespace std::chrono_literals;

Json ToolJ(const char* t) { return Json::parse(t); }

class ZanuTools : public ::testing::Test {
 protected:
  void SetUp() override {
    resetZanuSessionsForTests();
    home_.initDatabase();
    master_ = home_.home() + "/M";
    ws_ = home_.home() + "/Z";
    for (const auto& d : {master_, ws_, home_.stateRoot() + "/db"}) ASSERT_TRUE(mkdirAll(d).has_value());
    addPane("w-1001", "claude", master_, "Lead");
    addPane("w-3601", "zanu", ws_, "Zed");
  }
  void TearDown() override { resetZanuSessionsForTests(); }
  void addPane(const std::string& id, const std::string& type, const std::string& ws, const std::string& title,
               int port = 1, int gateway = 0, const std::string& model = "") {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, title, use_custom_gateway, "
                          "default_model) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {id + ":main.0", int64_t(port), type, ws, title, int64_t(gateway), model})
                    .has_value());
  }
  void startBash(const std::string& session) {
    ASSERT_TRUE(db()->run("INSERT OR IGNORE INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {session + ":main.0"}));
    auto r = test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "120", "-y", "40", "bash --norc --noprofile"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  std::string screen(const std::string& session) {
    return test::tmuxCli({"capture-pane", "-t", "=" + session + ":main.0", "-p", "-S", "-300"}).value_or("");
  }
  liteResolved lite(std::set<std::string> enabled = {}) {
    liteResolved l = resolveLiteConfig("w-3601", ws_);
    l.Enabled.insert(enabled.begin(), enabled.end());
    return l;
  }
  std::string run(const std::string& name, const char* input, const liteResolved& l) {
    return zanuRunTool("w-3601", name, Json::parse(input), l);
  }
  std::string run(const std::string& name, const char* input) { return run(name, input, lite({"shell", "agent_online"})); }

  test::TempHome home_;
  std::string master_, ws_;
};

std::vector<std::string> defNames(const Json& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d["name"].get<std::string>());
  return out;
}

TEST_F(ZanuTools, DefinitionsFollowTheEnabledSet) {
  const std::vector<std::string> coordinate = {"todo_add", "todo_list", "todo_update", "agent_list", "agent_msg", "agent_capture"};
  EXPECT_EQ(defNames(zanuToolDefs(resolveLiteConfig("w-3601", ws_))), coordinate);
  Json listed = zanuAllToolDefs();
  ASSERT_EQ(listed.size(), 19u);
  EXPECT_EQ(listed[0]["name"], "a2a_status");
  EXPECT_EQ(listed[11]["name"], "todo_add");
  Json all(listed.begin() + 11, listed.end());
  EXPECT_EQ(all[3], ToolJ(R"({"name":"agent_list","description":"List all agents in the workspace: short id, title, agent type, active flag.",
      "input_schema":{"type":"object","properties":{}}})"));
  EXPECT_EQ(all[5]["input_schema"], ToolJ(R"J({"type":"object","properties":{
      "pane_id":{"type":"string","description":"Target agent short id"},
      "lines":{"type":"integer","description":"How many trailing lines (default 40, max 200)"}},"required":["pane_id"]})J"));
  EXPECT_EQ(all[1]["input_schema"]["properties"]["status"], ToolJ(R"({"type":"string"})"));

  // With nothing enabled there are no tools at all, custom ones included.
  liteResolved none;
  none.CustomTools["echo2"] = ToolJ(R"({"description":"d","argv":["/bin/echo"]})");
  EXPECT_TRUE(zanuToolDefs(none).empty());

  liteResolved custom;
  custom.Enabled = {"shell", "echo2"};
  custom.CustomTools["echo2"] = ToolJ(R"({"description":"d","argv":["/bin/echo","{count}"],
      "params":{"count":{"pattern":"[0-9]+","required":true},"mode":{"enum":["a","b"]}}})");
  Json defs = zanuToolDefs(custom);
  EXPECT_EQ(defNames(defs), (std::vector<std::string>{"shell", "echo2"}));
  EXPECT_EQ(defs[1], ToolJ(R"J({"name":"echo2","description":"d","input_schema":{"type":"object","properties":{
      "count":{"type":"string","description":"value for {count}"},
      "mode":{"type":"string","description":"value for {mode} (one of: a, b)"}},"required":["count"]}})J"));
}

TEST_F(ZanuTools, CustomToolFromTheConfigurationFile) {
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/db/lite-config.json",
                              R"({"customTools":{"echo2":{"description":"d","argv":["/bin/echo","{count}"],
                                  "params":{"count":{"pattern":"[0-9]+","required":true}}}},
                                  "grants":{"by_agent":{"w-3601":["echo2"]}}})")
                  .has_value());
  ASSERT_TRUE(writeFileAtomic(ws_ + "/AGENTS.md", "---\ntools: [coordinate, echo2]\n---\nBe nice.").has_value());
  liteResolved l = resolveLiteConfig("w-3601", ws_);
  EXPECT_EQ(defNames(zanuToolDefs(l)),
            (std::vector<std::string>{"todo_add", "todo_list", "todo_update", "agent_list", "agent_msg", "agent_capture", "echo2"}));
  EXPECT_EQ(zanuRunTool("w-3601", "echo2", ToolJ(R"({"count":"12"})"), l), "12");
  EXPECT_EQ(zanuRunTool("w-3601", "echo2", ToolJ(R"({"count":"12a"})"), l), "error: param count does not match required pattern");
  EXPECT_EQ(zanuRunTool("w-3601", "echo2", ToolJ(R"({"count":5})"), l), "error: missing required param count");
}

TEST_F(ZanuTools, UnknownOrNotEnabledToolsAnswerWithErrors) {
  liteResolved l;
  l.Enabled = {"bogus"};
  EXPECT_EQ(zanuRunTool("w-3601", "shell", Json(), l), "error: tool shell is not enabled for this agent");
  EXPECT_EQ(zanuRunTool("w-3601", "bogus", Json(), l), "error: unknown tool bogus");
}

TEST_F(ZanuTools, TodoToolsShareTheMastersFile) {
  EXPECT_EQ(run("todo_add", R"({"title":" X "})"), "created todo #1: X (owner=w-3601)");
  auto saved = readFile(master_ + "/.zanu/todos.yaml");
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("title: X"), std::string::npos);
  EXPECT_NE(saved->find("creator_id: w-3601"), std::string::npos);

  struct Case {
    const char* tool;
    const char* input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"todo_add", R"({})", "error: title required"},
      {"todo_add", R"({"title":"Y","pane_id":"w-5:main.0"})", "created todo #2: Y (owner=w-5)"},
      {"todo_list", R"({"status":"done"})", "no todos with status done"},
      {"todo_list", R"({})", "#1 [todo] X (owner=w-3601)\n#2 [todo] Y (owner=w-5)"},
      {"todo_update", R"({"id":"1","status":"doing"})", "error: invalid status doing"},
      {"todo_update", R"({"id":"1"})", "error: nothing to update (pass status and/or pane_id)"},
      {"todo_update", R"({"id":"9","status":"done"})", "error: todo not found: 9"},
      {"todo_update", R"({"id":"2","status":"done","pane_id":"w-7"})", "updated todo #2: [done] Y (owner=w-7)"},
      {"todo_list", R"({"status":"done"})", "#2 [done] Y (owner=w-7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tool, c.input), c.want) << c.tool << " " << c.input;

  // Exact ids win over prefixes; a prefix shared by two ids is ambiguous.
  std::vector<Todo> todos;
  for (const char* id : {"1", "10", "21", "22"}) todos.push_back(Todo{id, std::string("t") + id, "todo", "", "", todoNow(), todoNow()});
  ASSERT_TRUE(saveTodos(master_, todos).has_value());
  EXPECT_EQ(run("todo_update", R"({"id":"1","status":"test"})"), "updated todo #1: [test] t1 (owner=-)");
  EXPECT_EQ(run("todo_update", R"({"id":"2","status":"test"})"), "error: ambiguous id \"2\" matches 2 todos");
  EXPECT_EQ(run("todo_list", R"({"status":"test"})"), "#1 [test] t1 (owner=-)");
}

TEST_F(ZanuTools, TodoToolsWithoutAMasterWorkspace) {
  ASSERT_TRUE(db()->run("UPDATE agent_config SET workspace='' WHERE pane_id='w-1001:main.0'").has_value());
  for (const char* tool : {"todo_add", "todo_list", "todo_update"}) {
    EXPECT_EQ(run(tool, R"({"title":"X","id":"1"})"), "error: master workspace unavailable") << tool;
  }
}

TEST_F(ZanuTools, AgentListShowsReadinessInstallAndGateway) {
  addPane("w-3603", "bash", ws_, "Shell", 3);
  addPane("w-3604", "cursor", ws_, "Cur", 2, 1, "m-x");
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES ('w-9:main.0', 9, 'claude')").has_value());
  startBash("w-3603");
  std::string out = run("agent_list", "{}");
  auto lines = splitString(out, "\n");
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "id | 名称 | type | 类型 | 就绪 | 安装 | 网关 | 模型");
  EXPECT_EQ(lines[1], "w-3603 | Shell | bash | CLI | 就绪 | — | 否 | 默认");
  EXPECT_EQ(lines[2], "w-3604 | Cur | cursor | CLI | 否 | 需装 | 是 | m-x");
  EXPECT_EQ(lines[3], "w-1001 | Lead | claude | CLI | 否 | " + std::string(lookPath("claude").empty() ? "需装" : "已装") + " | 否 | 默认");
  EXPECT_EQ(lines[4], "w-3601 | Zed | zanu | lite | 否 | — | 否 | 默认");

  ASSERT_TRUE(db()->run("DELETE FROM agent_config").has_value());
  EXPECT_EQ(run("agent_list", "{}"), "no agents");
}

TEST_F(ZanuTools, AgentCaptureAndMessageReachRealPanes) {
  startBash("w-3603");
  for (const char* id : {"w-3601", "w-3601:main.0", " w-3601 "}) {
    std::string in = toJSON(Json{{"pane_id", id}, {"text", "hi"}});
    EXPECT_EQ(zanuRunTool("w-3601", "agent_msg", Json::parse(in), lite()), "error: refusing to message myself") << id;
  }
  EXPECT_EQ(run("agent_msg", R"({"pane_id":"w-3603","text":"  "})"), "error: pane_id and text required");
  EXPECT_EQ(run("agent_capture", R"({"pane_id":""})"), "error: pane_id required");

  EXPECT_EQ(run("agent_msg", R"({"pane_id":"w-3603","text":"for i in $(seq 1 300); do echo row$i; done"})"), "dispatched to w-3603");
  ASSERT_TRUE(test::eventually([&] { return screen("w-3603").find("row300\n") != std::string::npos; }));

  struct Case {
    const char* input;
    size_t lines;
  };
  for (const auto& c : std::vector<Case>{{R"({"pane_id":"w-3603","lines":500})", 200},
                                         {R"({"pane_id":"w-3603:main.0","lines":0})", 40},
                                         {R"({"pane_id":"w-3603","lines":"500"})", 40},
                                         {R"({"pane_id":"w-3603","lines":3.9})", 3}}) {
    std::string out = run("agent_capture", c.input);
    auto lines = splitString(out, "\n");
    // The last lines asked for, the prompt below the output last.
    EXPECT_EQ(lines.size(), c.lines) << c.input;
    EXPECT_NE(out.find("row300"), std::string::npos) << c.input;
    EXPECT_EQ(out.find("row1\n"), std::string::npos) << c.input;
  }
  // No other session is reached by a name that only begins the same.
  EXPECT_TRUE(run("agent_capture", R"({"pane_id":"w-360"})").starts_with("error: ")) << run("agent_capture", R"({"pane_id":"w-360"})");
  EXPECT_EQ(run("agent_capture", R"({"pane_id":"w-*"})"), "error: invalid pane_id w-*");
}

TEST_F(ZanuTools, AgentOnlineRefusals) {
  addPane("w-3604", "cursor", ws_, "Cur");
  EXPECT_EQ(run("agent_online", R"({"pane_id":"w-3601:main.0"})"), "error: 这是我自己,无需拉");
  EXPECT_EQ(run("agent_online", R"({"pane_id":"w-77"})"), "error: 找不到 agent w-77(先用 agent_list 确认 id)");
  ASSERT_TRUE(lookPath("cursor-agent").empty());
  ASSERT_TRUE(db()->run("UPDATE agent_config SET active=0 WHERE pane_id='w-3604:main.0'").has_value());
  EXPECT_EQ(run("agent_online", R"({"pane_id":"w-3604"})"),
            "w-3604 是 cursor 型 CLI,运行时 cursor-agent 还没装,无法上线。先用 agent_msg 让运维安装 cursor-agent,装好我再拉。");
  // Nothing was changed.
  auto active = db()->queryRow("SELECT COALESCE(active,0) FROM agent_config WHERE pane_id='w-3604:main.0'");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->integer(0), 0);
}

TEST_F(ZanuTools, AgentOnlineWarmsABuiltInAgent) {
  addPane("w-3605", "zanu", ws_, "Z5");
  ASSERT_TRUE(db()->run("UPDATE agent_config SET active=0 WHERE pane_id='w-3605:main.0'").has_value());
  EXPECT_EQ(run("agent_online", R"({"pane_id":"w-3605"})"), "w-3605 已拉进团队并上线(zanu 已热身,现在可直接对话)");
  EXPECT_TRUE(zanuSessionRegistered("w-3605"));
  auto active = db()->queryRow("SELECT COALESCE(active,0) FROM agent_config WHERE pane_id='w-3605:main.0'");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->integer(0), 1);
}

TEST_F(ZanuTools, ShellResults) {
  struct Case {
    const char* input;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"command":""})", "error: command required"},
      {R"({"command":"exit 1"})", "exit error: exit status 1\n"},
      {R"({"command":"echo out; echo err >&2; exit 3"})", "exit error: exit status 3\nout\nerr\n"},
      {R"({"command":"sleep 5","timeout":0.5})", "error: 命令超时\n"},
      {R"({"command":"true"})", "(执行成功,无输出)"},
      {R"({"command":"pwd","cwd":" /tmp "})", "/tmp\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("shell", c.input), c.want) << c.input;

  std::string big = run("shell", R"({"command":"head -c 20000 /dev/zero | tr '\\0' a"})");
  EXPECT_EQ(big, std::string(12000, 'a') + "\n…(输出已截断)");
  // A cut inside a character backs off to its first byte.
  std::string cjk = run("shell", R"({"command":"printf 'a'; for i in $(seq 1 5000); do printf '汉'; done"})");
  EXPECT_EQ(cjk, "a" + [] { std::string s; for (int i = 0; i < 3999; ++i) s += "汉"; return s; }() + "\n…(输出已截断)");
}

TEST_F(ZanuTools, ShellTimeLimitKillsTheWholeGroup) {
  test::LogCapture logs;
  std::string pidFile = home_.home() + "/child.pid";
  std::string cmd = "sleep 60 & echo $! > " + pidFile + "; echo started; wait";
  std::string out = zanuRunTool("w-3601", "shell", Json{{"command", cmd}, {"timeout", 1}}, lite({"shell"}));
  EXPECT_EQ(out, "error: 命令超时\nstarted\n");
  auto pid = readFile(pidFile);
  ASSERT_TRUE(pid.has_value());
  pid_t child = std::stoi(trimSpace(*pid));
  EXPECT_TRUE(test::eventually([&] { return ::kill(child, 0) != 0; }));
  EXPECT_NE(logs.text().find("[zanu-shell] agent=w-3601 bytes=8 err=timed out"), std::string::npos) << logs.text();
}

TEST_F(ZanuTools, ShellLogShowsACommandPreview) {
  test::LogCapture logs;
  std::string cmd = "true #" + std::string(200, 'k');
  EXPECT_EQ(zanuRunTool("w-3601", "shell", Json{{"command", cmd}}, lite({"shell"})), "(执行成功,无输出)");
  std::string want = "[zanu-shell] agent=w-3601 bytes=0 err=none cmd=\"" + cmd.substr(0, 120) + "…\"";
  EXPECT_NE(logs.text().find(want), std::string::npos) << logs.text();
}

// A turn with a scripted model: the request's tools and the capture's result.
TEST_F(ZanuTools, TurnRequestCarriesTheToolsAndTheCaptureResult) {
  ASSERT_TRUE(writeFileAtomic(ws_ + "/AGENTS.md", "Be nice.").has_value());
  startBash("w-3603");
  ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "=w-3603:main.0", "-l", "echo marker-42"}).has_value());
  ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "=w-3603:main.0", "Enter"}).has_value());
  ASSERT_TRUE(test::eventually([&] { return screen("w-3603").find("marker-42\n") != std::string::npos; }));

  test::FakeGateway gw;
  std::string call = test::sseEvent({{"type", "message_start"}, {"message", {{"id", "m"}}}}) +
                     test::sseEvent({{"type", "content_block_start"}, {"index", 0},
                                     {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "agent_capture"}}}}) +
                     test::sseEvent({{"type", "content_block_delta"}, {"index", 0},
                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"pane_id":"w-3603","lines":500})"}}}}) +
                     test::sseEvent({{"type", "content_block_stop"}, {"index", 0}}) +
                     test::sseEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}) +
                     test::sseEvent({{"type", "message_stop"}});
  gw.script({{200, {}, call}, {200, {}, test::sseReply({"ok"}, {}, "end_turn")}});
  EXPECT_TRUE(deliverZanuMessage("w-3601", ws_, "look"));
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(defNames(seen[0].body["tools"]),
            (std::vector<std::string>{"todo_add", "todo_list", "todo_update", "agent_list", "agent_msg", "agent_capture"}));
  EXPECT_TRUE(seen[0].body["tools"].back().contains("cache_control"));
  EXPECT_FALSE(seen[0].body["tools"][0].contains("cache_control"));
  std::string system = seen[0].body["system"][0]["text"].get<std::string>();
  EXPECT_TRUE(system.ends_with("\n\n# 角色说明\nBe nice.\n\n你自己的 AGENT_ID 是 w-3601。")) << system;
  Json result = seen[1].body["messages"].back()["content"][0];
  EXPECT_EQ(result["tool_use_id"], "t1");
  std::string content = result["content"].get<std::string>();
  EXPECT_NE(content.find("marker-42"), std::string::npos) << content;
  EXPECT_LE(splitString(content, "\n").size(), 200u);
}

TEST(LiteCustomTools, ValidateParam) {
  struct Case {
    const char* name;
    const char* input;
    liteToolParam p;
    std::string value, err;
  };
  liteToolParam digits{.Pattern = "[0-9]+", .Required = true};
  liteToolParam either{.Pattern = "a|b"};
  liteToolParam colours{.Enum = {"red", "green"}};
  liteToolParam free;
  liteToolParam dashEnum{.Enum = {"-v", "-q"}};
  liteToolParam dashPattern{.Pattern = "-[a-z]"};
  liteToolParam shortOne{.MaxLen = 3};
  liteToolParam broken{.Pattern = "(["};
  std::vector<Case> cases = {
      {"anchored accepts", R"({"n":" 12 "})", digits, "12", ""},
      {"anchored refuses a tail", R"({"n":"12a"})", digits, "", "param n does not match required pattern"},
      {"alternation stays inside the anchors", R"({"n":"ab"})", either, "", "param n does not match required pattern"},
      {"number counts as absent", R"({"n":5})", digits, "", "missing required param n"},
      {"blank counts as absent", R"({"n":"  "})", digits, "", "missing required param n"},
      {"optional absent is empty", R"({})", free, "", ""},
      {"enum accepts", R"({"n":"red"})", colours, "red", ""},
      {"enum refuses", R"({"n":"blue"})", colours, "", "param n must be one of [red green]"},
      {"too long", R"({"n":"abcd"})", shortOne, "", "param n too long (4 > 3)"},
      {"default length limit", "", free, "", "param n too long (4097 > 4096)"},
      {"invalid pattern", R"({"n":"x"})", broken, "", "param n has invalid pattern in config"},
      {"free value may not be an option", R"({"n":"-rf"})", free, "", "param n must not start with '-'"},
      {"enum may allow an option", R"({"n":"-v"})", dashEnum, "-v", ""},
      {"pattern may allow an option", R"({"n":"-x"})", dashPattern, "-x", ""},
  };
  for (const auto& c : cases) {
    Json in = *c.input ? Json::parse(c.input) : Json{{"n", std::string(4097, 'x')}};
    auto [value, err] = validateLiteParam("n", in, c.p);
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST(LiteCustomTools, LimitsFromTheConfiguration) {
  struct Case {
    int64_t configured;
    int timeout;
  };
  for (const auto& c : std::vector<Case>{{0, 30}, {-5, 30}, {1, 1}, {300, 300}, {1000, 300}}) {
    EXPECT_EQ(liteToolTimeoutSec(c.configured), c.timeout) << c.configured;
  }
  EXPECT_EQ(liteToolOutputCap(0), 16384u);
  EXPECT_EQ(liteToolOutputCap(2), 2048u);
}

class LiteCustomRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = home_.home() + "/Z";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    lite_.Workspace = ws_;
  }
  void tool(const std::string& name, const char* def) {
    lite_.CustomTools[name] = Json::parse(def);
    lite_.Enabled.insert(name);
  }
  std::string run(const std::string& name, const char* input) { return zanuRunTool("w-3601", name, Json::parse(input), lite_); }
  test::TempHome home_;
  std::string ws_;
  liteResolved lite_;
};

TEST_F(LiteCustomRun, ArgvIsFilledFromValidatedInput) {
  tool("echo2", R"({"description":"d","argv":["/bin/echo","{count}"],"params":{"count":{"pattern":"[0-9]+","required":true}}})");
  tool("args", R"({"argv":["printf","[%s]","x{a}","{a}","{b}"],"params":{"a":{},"b":{}}})");
  tool("undeclared", R"({"argv":["/bin/echo","{nope}"]})");
  tool("empty", R"({"argv":[]})");
  tool("missing", R"({"argv":["/no/such/program"]})");
  tool("three", R"({"argv":["bash","-c","exit 3"]})");
  tool("where", R"({"argv":["pwd"]})");
  tool("big", R"({"argv":["head","-c","3000","/dev/zero"],"max_output_kb":1})");
  tool("slow", R"({"argv":["sleep","30"],"timeout_sec":1})");
  struct Case {
    const char* name;
    const char* input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"echo2", R"({"count":"12a"})", "error: param count does not match required pattern"},
      {"echo2", R"({"count":"12"})", "12"},
      {"echo2", R"({"count":5})", "error: missing required param count"},
      {"echo2", R"({"count":"; rm -rf /"})", "error: param count does not match required pattern"},
      // A placeholder inside a longer element stays text; an absent one is an empty argument.
      {"args", R"({"a":"$(id) x y"})", "[x{a}][$(id) x y][]"},
      {"args", R"({"a":"--force"})", "error: param a must not start with '-'"},
      {"undeclared", R"({})", "error: argv references undeclared param {nope}"},
      {"empty", R"({})", "error: tool empty has no argv template"},
      {"missing", R"({})", "error: fork/exec /no/such/program: no such file or directory"},
      {"three", R"({})", "(tool three exited 3, no output)"},
      {"where", R"({})", ws_},
      {"slow", R"({})", "error: tool slow timed out after 1s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.input), c.want) << c.name << " " << c.input;
  std::string big = run("big", "{}");
  EXPECT_EQ(big.size(), 1024u + std::string("…").size());
}

TEST_F(LiteCustomRun, OnlyTheAllowListedEnvironmentReachesTheProgram) {
  setEnv("ZANU_TOOL_SECRET", "s3cret");
  setEnv("LANG", "C.UTF-8");
  setEnv("TMPDIR", "   ");
  tool("env", R"({"argv":["/usr/bin/env"]})");
  std::string out = run("env", "{}");
  unsetEnv("ZANU_TOOL_SECRET");
  unsetEnv("TMPDIR");
  std::set<std::string> names;
  for (const auto& line : splitString(out, "\n")) names.insert(line.substr(0, line.find('=')));
  std::set<std::string> allowed = {"PATH", "HOME", "USER", "LANG", "LC_ALL", "TERM", "TMPDIR", "SystemRoot", "USERPROFILE", "TEMP", "TMP"};
  for (const auto& n : names) EXPECT_TRUE(allowed.contains(n)) << n << " in\n" << out;
  EXPECT_TRUE(names.contains("PATH"));
  EXPECT_TRUE(names.contains("LANG"));
  EXPECT_FALSE(names.contains("TMPDIR"));  // blank values are left out
  EXPECT_NE(out.find("HOME=" + home_.home()), std::string::npos) << out;
}

TEST_F(LiteCustomRun, ProfileAndGrantRefusals) {
  tool("echo2", R"({"argv":["/bin/echo","hi"]})");
  liteResolved notEnabled = lite_;
  notEnabled.Enabled = {"shell"};
  EXPECT_EQ(runLiteCustomTool(notEnabled, "w-3601", "echo2", Json::object()), "error: tool echo2 is not enabled for this agent");
  liteResolved external = lite_;
  external.External = true;
  EXPECT_EQ(runLiteCustomTool(external, "w-3601", "echo2", Json::object()), "error: external profile may not run custom tools");
  // A custom tool wins over a built-in of the same name.
  tool("shell", R"({"argv":["/bin/echo","custom"]})");
  EXPECT_EQ(run("shell", R"({"command":"echo builtin"})"), "custom");
}

TEST_F(LiteCustomRun, LogShowsTheArgvAndExitCode) {
  test::LogCapture logs;
  tool("three", R"({"argv":["bash","-c","exit 3"]})");
  tool("missing", R"({"argv":["/no/such/program"]})");
  run("three", "{}");
  run("missing", "{}");
  EXPECT_NE(logs.text().find(R"([lite-tool] agent=w-3601 tool=three argv="[\"bash\" \"-c\" \"exit 3\"]" exit=3)"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("tool=missing argv="), std::string::npos);
  EXPECT_NE(logs.text().find("exit=-1"), std::string::npos);
}

}  // namespace
}  // namespace zanu
