#include <gtest/gtest.h>

#include "audit/audit.h"
#include "audit/audit_routes.h"
#include "audit/decision_review.h"
#include "audit/verify.h"
#include "autonomy_test_util.h"
#include "support/fake_openai.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/route_server.h"

namespace zanu::audit {
namespace autonomy_cmd_test {

using testutil::AutonomyFixture;
using testutil::sampleEvent;

struct Cli {
  int status;
  std::string out, err;
};

Cli runCli(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int st = RunCLI(args);
  Cli c{st, testing::internal::GetCapturedStdout(), ""};
  // Log lines of the audit start-up (dated) go to standard error too; keep the command's own.
  std::vector<std::string> kept;
  for (const auto& line : splitString(testing::internal::GetCapturedStderr(), "\n")) {
    bool logged = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ';
    if (!logged) kept.push_back(line);
  }
  c.err = joinStrings(kept, "\n");
  return c;
}

class AutonomyCmdTest : public AutonomyFixture {
 protected:
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(mkdirAll(autonomyDir(), 0700));
    ASSERT_TRUE(writeFileAtomic(autonomyConfigPath(), text, 0600));
  }
  std::string endpoint() const { return model.baseURL() + "/chat/completions"; }
  test::FakeOpenAI model;
};

TEST_F(AutonomyCmdTest, UsageAndSimpleWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = autonomyUsageText();
  const std::vector<Case> cases = {
      {{"autonomy"}, 2, "", usage},
      {{"autonomy", "help"}, 0, usage, ""},
      {{"autonomy", "--help"}, 0, usage, ""},
      {{"autonomy", "frob"}, 2, "", "unknown autonomy subcommand: frob\n\n" + usage},
      {{"autonomy", "decisions"}, 0, "(no decisions yet)\n", ""},
      {{"autonomy", "explain"}, 2, "", "usage: zanu-code audit autonomy explain <decision-id>\n"},
      {{"autonomy", "revert"}, 2, "", "usage: zanu-code audit autonomy revert <decision-id>\n"},
      {{"autonomy", "revert", "dec-x"}, 1, "", "error: decision dec-x not found\n"},
      {{"autonomy", "explain", "dec-x"}, 1, "", "error: decision dec-x not found\n"},
      {{"autonomy", "run"}, 1, "",
       "error: autonomy.json missing llm.endpoint or llm.model\n"
       "hint: set \"llm\": {\"endpoint\": ...} in ~/zanu-ai/autonomy/autonomy.json, or export "
       "AUTONOMY_LLM_ENDPOINT (or ZANU_AI_GATEWAY_LLM_ENDPOINT); AUTONOMY_LLM_MODEL picks the model\n"},
  };
  for (const auto& c : cases) {
    auto got = runCli(c.args);
    EXPECT_EQ(got.status, c.status) << joinStrings(c.args, " ");
    EXPECT_EQ(got.out, c.out) << joinStrings(c.args, " ");
    EXPECT_EQ(got.err, c.err) << joinStrings(c.args, " ");
  }
  EXPECT_EQ(splitString(usage, "\n").size(), 15u);  // 14 lines and the final line end
}

TEST_F(AutonomyCmdTest, ShowConfigMasksTheKey) {
  writeConfig(R"({"enabled":true,"llm":{"endpoint":")" + endpoint() + R"(","api_key":"k"}})");
  auto got = runCli({"autonomy", "show-config"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, toJSONIndent(*parseJSON(R"({"enabled":true,"interval":"10m0s","lookback":"24h0m0s","max_changes_per_hour":5,"max_changes_per_tick":3,"forbidden_actions":null,"llm":{"endpoint":")" +
                                               endpoint() + R"(","model":"deepseek-v4-pro","api_key":"********"}})"),
                                  true));
  EXPECT_EQ(got.out.find("\"k\""), std::string::npos);
  writeConfig(R"({"interval":600})");
  got = runCli({"autonomy", "show-config"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("error: autonomy: parse: autonomy: invalid duration \"600\"")) << got.err;
}

TEST_F(AutonomyCmdTest, RunListRevert) {
  writePolicy("{\"version\": 1}\n");
  std::string before = *readFile(policyPath());
  // Events stored earlier by the server; the command starts its own pipeline over them.
  {
    auto store = home.openStore();
    for (int i = 0; i < 2; i++) ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  }
  writeConfig(R"({"enabled":false,"llm":{"endpoint":")" + endpoint() + R"("}})");
  model.replyContent(R"({"actions":[{"kind":"rule_override","rationale":"r","patch":{"rules_override":[{"id":"secret.jwt","disabled":true}]}}]})");
  auto run = runCli({"autonomy", "run"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  Json d = *parseJSON(run.out);
  EXPECT_EQ(run.out, toJSONIndent(d, true));
  EXPECT_EQ(d["trigger"], "manual-cli");
  EXPECT_EQ(d["events_considered"], 2);
  EXPECT_EQ(d["actions"][0]["applied"], true);
  EXPECT_EQ(d["git_sha"], trimSpace(git({"rev-parse", "HEAD"})));
  EXPECT_NE(*readFile(policyPath()), before);
  EXPECT_FALSE(activeAutonomy());  // emptied again

  auto rev = runCli({"autonomy", "revert", d["id"].get<std::string>()});
  ASSERT_EQ(rev.status, 0) << rev.err;
  EXPECT_EQ(*readFile(policyPath()), before);
  // The file git wrote back holds the remediation key as any policy may: owner only.
  EXPECT_EQ(test::fileMode(policyPath()), 0600u);
  EXPECT_EQ((*parseJSON(rev.out))["reverted_decision_id"], d["id"]);

  for (int i = 0; i < 6; i++) {
    AutonomyDecision x;
    x.id = newDecisionID();
    x.timestamp = *parseRFC3339("2026-05-15T08:01:02.123Z");
    x.trigger = "interval";
    x.events_considered = i;
    x.error = i == 5 ? "llm: boom" : "";
    appendDecision(x);
  }
  auto ls = runCli({"autonomy", "decisions", "--limit=5", "x"});
  EXPECT_EQ(ls.status, 0);
  auto lines = splitString(ls.out, "\n");
  ASSERT_EQ(lines.size(), 8u) << ls.out;  // header, 5 decisions, one error line, final line end
  EXPECT_EQ(lines[0], "ID" + std::string(39, ' ') + "TRIGGER" + std::string(3, ' ') + "TIMESTAMP" + std::string(14, ' ') +
                          "EVENT  APPL  SKIP GIT");
  EXPECT_EQ(lines[1].substr(40), " interval  2026-05-15T08:01:02Z" + std::string(7, ' ') + "5     0     0 ");
  EXPECT_EQ(lines[2], "   error: llm: boom");
  auto all = runCli({"autonomy", "ls"});
  // Eight decisions, the revert's with its commit's first 8 digits.
  EXPECT_NE(all.out.find(" " + trimSpace(git({"rev-parse", "HEAD"})).substr(0, 8) + "\n"), std::string::npos) << all.out;
}

// ---------------------------------------------------------------------------------------------
// Routes

class DecisionRoutesTest : public AutonomyCmdTest {
 protected:
  void SetUp() override {
    AutonomyCmdTest::SetUp();
    home.initDatabase();
  }
  void serve() {
    server = std::make_unique<test::RouteServer>([](Router& r) { registerAuditRoutes(r); });
  }
  std::unique_ptr<test::RouteServer> server;
};

TEST_F(DecisionRoutesTest, WithoutAConfigurationTheRoutesAnswer) {
  test::LogCapture logs;
  startAutonomy();
  EXPECT_TRUE(logs.contains("[autonomy] disabled"));
  serve();
  auto list = server->call("GET", "/api/audit/decisions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"count\":0,\"decisions\":null}\n");
  auto run = server->call("POST", "/api/audit/decisions/run");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ((*parseJSON(run.body))["error"], "autonomy not started");
  EXPECT_FALSE(fileExists(decisionsPath()));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/audit/decisions/run", 405, "method not allowed\n"},
      {"POST", "/api/audit/decisions", 405, "method not allowed\n"},
      {"POST", "/api/audit/decisions/revert/", 400, "missing id\n"},
      {"DELETE", "/api/audit/decisions/revert/dec-x", 405, "method not allowed\n"},
      {"POST", "/api/audit/decisions/revert/dec-x", 409, "decision dec-x not found\n"},
      {"GET", "/api/audit/decisions/explain/", 400, "missing id\n"},
      {"POST", "/api/audit/decisions/explain/dec-x", 404, "decision dec-x not found\n"},
      {"GET", "/api/audit/decisions/run/x", 404, "decision run/x not found\n"},
      {"PUT", "/api/audit/decisions/dec-x", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = server->call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.method << " " << c.path;
  }

  // Decisions, newest first, by id, explained with any method, and a revert of one without git.
  for (const char* id : {"dec-a", "dec-b", "dec-c"}) {
    AutonomyDecision d;
    d.id = id;
    d.timestamp = nowTime();
    d.trigger = "interval";
    appendDecision(d);
  }
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/audit/decisions?limit=2", "dec-c dec-b"},
           {"/api/audit/decisions?limit=abc", "dec-c dec-b dec-a"},
           {"/api/audit/decisions/?limit=0", "dec-c dec-b dec-a"}}) {
    auto r = server->call("GET", path);
    ASSERT_EQ(r.status, 200) << path;
    Json j = *parseJSON(r.body);
    std::vector<std::string> ids;
    for (const auto& d : j["decisions"]) ids.push_back(d["id"]);
    EXPECT_EQ(joinStrings(ids, " "), want) << path;
    EXPECT_EQ(j["count"], ids.size());
  }
  auto one = server->call("GET", "/api/audit/decisions/dec-b");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ((*parseJSON(one.body))["id"], "dec-b");
  for (const char* m : {"GET", "POST"}) {
    auto ex = server->call(m, "/api/audit/decisions/explain/dec-a");
    EXPECT_EQ(ex.status, 200) << m;
    EXPECT_EQ((*parseJSON(ex.body))["summary"], "Tick triggered by interval \u2014 0/0 actions applied.");
  }
  auto rv = server->call("POST", "/api/audit/decisions/revert/dec-a");
  EXPECT_EQ(rv.status, 409);
  EXPECT_EQ(rv.body, "decision dec-a has no git_sha \u2014 nothing to revert (no policy mutation)\n");

  test::TestRequest anon;
  anon.method = "GET";
  anon.target = "/api/audit/decisions";
  auto denied = test::httpRequest("http://127.0.0.1:" + std::to_string(server->port()) + anon.target, anon);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "{\"detail\":\"Not authenticated\"}\n");
}

TEST_F(DecisionRoutesTest, AnInvalidConfigurationLeavesThePathsUnserved) {
  writeConfig("{\"interval\": oops}");
  test::LogCapture logs;
  startAutonomy();
  EXPECT_TRUE(logs.contains("[autonomy] config load failed (disabled): autonomy: parse: ")) << logs.text();
  serve();
  auto r = server->call("GET", "/api/audit/decisions");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body, "{\"count\":0,\"decisions\":null}\n");
}

TEST_F(DecisionRoutesTest, ARunThroughTheRouteAppliesAndCommits) {
  writeConfig(R"({"enabled":true,"interval":"1h","llm":{"endpoint":")" + endpoint() + R"("}})");
  ASSERT_TRUE(Init());
  ASSERT_TRUE(defaultPipeline()->store().Append(sampleEvent("w-1002")));
  startAutonomy();  // the loop's first tick is 30 s away
  serve();
  model.replyContent(R"({"actions":[{"kind":"allow_list","rationale":"r","patch":{"allow_list":{"agents":["w-1002"]}}}]})");
  auto run = server->call("POST", "/api/audit/decisions/run");
  ASSERT_EQ(run.status, 200);
  Json d = *parseJSON(run.body);
  EXPECT_EQ(d["trigger"], "manual");
  EXPECT_FALSE(d.contains("error")) << run.body;
  EXPECT_EQ(d["git_sha"], trimSpace(git({"rev-parse", "HEAD"})));
  auto byID = server->call("GET", "/api/audit/decisions/" + d["id"].get<std::string>());
  EXPECT_EQ(byID.body, run.body);
  auto rv = server->call("POST", "/api/audit/decisions/revert/" + d["id"].get<std::string>());
  EXPECT_EQ(rv.status, 200) << rv.body;
  EXPECT_EQ((*parseJSON(rv.body))["new_git_sha"], trimSpace(git({"rev-parse", "HEAD"})));
}

}  // namespace autonomy_cmd_test
}  // namespace zanu::audit
