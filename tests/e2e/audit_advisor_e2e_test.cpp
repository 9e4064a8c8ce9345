// The audit advisor pane as start-up makes it, and its zanu-policy tool against the server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/http_test_client.h"
#include "support/server_process.h"
#include "support/ws_test_client.h"

namespace zanu::test {
namespace {

class AuditAdvisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-advisor-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // A stand-in agent program: it only waits.
    ASSERT_TRUE(mkdirAll(home_ + "/stub-bin", 0755));
    ASSERT_TRUE(writeFileDirect(home_ + "/stub-bin/claude", "#!/bin/sh\nexec sleep 100000\n", 0755, false));
    ::chmod((home_ + "/stub-bin/claude").c_str(), 0755);
  }
  void TearDown() override {
    server_.reset();
    runProcess({"tmux", "kill-server"}, tmuxEnv());
    removeTestDir(home_);
  }
  ProcessOptions tmuxEnv() {
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    return o;
  }
  void startServer() {
    std::map<std::string, std::string> env{
        {"REDIS_PORT", std::to_string(freeLoopbackPort())},
        {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())},
        {"TMUX_TMPDIR", home_ + "/.tmux-tmp"},
        {"ZANU_MIRROR_DETECTED", "1"},
        {"ZANU_GLOBAL_PROXY_ENABLED", "0"},
        {"PATH", home_ + "/stub-bin:" + getEnv("PATH").value_or("/usr/bin:/bin")}};
    ASSERT_TRUE(startOnFreePort(server_, port_, home_, {}, env)) << (server_ ? server_->stderrText() : "");
  }
  void stopServer() {
    server_->signal(SIGTERM);
    server_->wait(20000);
  }
  std::string token() {
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or("")).value_or(Json());
    return getString(cfg, "api_token");
  }
  TestResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    TestRequest req;
    req.method = method;
    req.target = path;
    req.body = body;
    req.headers = {{"Authorization", "Bearer " + token()}};
    return httpRequest("http://127.0.0.1:" + std::to_string(port_) + path, req);
  }
  void setAuditing(bool on) {
    auto r = call("POST", "/api/settings", on ? R"({"audit_enabled":true})" : R"({"audit_enabled":false})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string sql(const std::string& q) {
    auto r = runProcess({"sqlite3", home_ + "/zanu-ai/db/data.db", q});
    return trimSpace(r.out);
  }
  int advisorSessions() {
    auto r = runProcess({"tmux", "list-sessions", "-F", "#{session_name}"}, tmuxEnv());
    int n = 0;
    for (auto& s : splitString(r.out, "\n")) n += s == "w-6001";
    return n;
  }
  ProcessResult tool(std::vector<std::string> args) {
    std::vector<std::string> argv{"python3", home_ + "/.local/bin/zanu-policy"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["HOME"] = home_;
    o.env["PORT"] = std::to_string(port_);
    o.dropEnv = {"ZANU_API_URL", "ZANU_API_KEY"};
    // Beyond the tool's own worst case (two calls of 15 s each, and Python's start on a busy
    // machine), so a slow answer shows as the tool's error rather than being cut off.
    o.timeout = std::chrono::seconds(60);
    return runProcess(argv, o);
  }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AuditAdvisorE2E, PaneSkillToolAndRemoval) {
  startServer();
  setAuditing(true);
  stopServer();

  startServer();
  ASSERT_TRUE(eventually([&] { return server_->stderrText().contains("[audit-policy] queued self-intro for w-6001:main.0"); },
                         std::chrono::seconds(60)))
      << server_->stderrText();
  ASSERT_TRUE(eventually([&] { return advisorSessions() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(sql("SELECT termd_port, title, role, agent_type FROM agent_config WHERE pane_id='w-6001:main.0'"),
            "6001|SecOps Lead|audit-policy-admin|claude");
  const std::string skill = home_ + "/zanu-ai/skills/zanu-audit-policy";
  EXPECT_EQ(fileMode(skill + "/scripts/zanu-policy"), 0755);
  for (const char* f : {"SKILL.md", "references/actions.md", "references/builtin-rules.md", "references/examples.md",
                        "references/schema.md", "templates/data-egress.json"})
    EXPECT_EQ(fileMode(skill + "/" + f), 0644) << f;
  char target[4096] = {0};
  ASSERT_GT(::readlink((home_ + "/.local/bin/zanu-policy").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), skill + "/scripts/zanu-policy");
  const std::string guidance = home_ + "/zanu-ai/workers/w-6001/CLAUDE.md";
  auto text = readFile(guidance);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("SecOps"), std::string::npos);

  // The tool against the running server.
  auto show = tool({"show"});
  ASSERT_EQ(show.exitCode, 0) << show.error << show.err;
  EXPECT_TRUE(parseJSON(show.out).has_value()) << show.out;
  auto patch = tool({"patch", R"({"notify":{"suspended":true}})"});
  ASSERT_EQ(patch.exitCode, 0) << patch.error << patch.err;
  EXPECT_NE(patch.out.find("sha256:"), std::string::npos) << patch.out;
  EXPECT_NE(tool({"show"}).out.find("\"suspended\": true"), std::string::npos);
  auto unset = tool({"unset", "nope"});
  EXPECT_NE(unset.exitCode, 0);
  EXPECT_TRUE(unset.err.starts_with("error: ")) << unset.err;
  auto notObject = tool({"patch", "[1]"});
  EXPECT_NE(notObject.exitCode, 0);
  EXPECT_TRUE(notObject.err.starts_with("error: "));

  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3";
  for (const std::string& payload : {"token " + jwt, std::string("key=AKIAABCDEFGHIJKLMNOP end")}) {
    auto r = call("POST", "/api/audit/ingest",
                  toJSON(Json{{"agent_id", "w-1002"}, {"direction", "outbound"}, {"payload", payload}}));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  // Ingest answers before the pipeline has stored the event: both are waited for.
  ProcessResult all;
  EXPECT_TRUE(eventually([&] {
    all = tool({"recent"});
    return all.out.find("secret.aws_akid") != std::string::npos && all.out.find("secret.jwt") != std::string::npos;
  })) << all.out;
  auto recent = tool({"recent", "--rule", "secret.jwt"});
  EXPECT_NE(recent.out.find("secret.jwt"), std::string::npos) << recent.out;
  EXPECT_EQ(recent.out.find("secret.aws_akid"), std::string::npos) << recent.out;

  auto preview = tool({"template", "apply", "data-egress"});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_NE(preview.out.find("--yes"), std::string::npos);
  EXPECT_EQ(tool({"show"}).out.find("custom.provider_api_key"), std::string::npos);
  auto applied = tool({"template", "apply", "data-egress", "--yes"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_NE(applied.out.find("sha256:"), std::string::npos);
  EXPECT_NE(tool({"show"}).out.find("custom.provider_api_key"), std::string::npos);

  auto smtp = tool({"channel", "smtp", "--host", "h", "--port", "587", "--user", "u"});
  ASSERT_EQ(smtp.exitCode, 0) << smtp.err;
  const std::string smtpPath = home_ + "/zanu-ai/db/smtp.json";
  EXPECT_EQ(fileMode(smtpPath), 0600);
  auto cfg = parseJSON(readFile(smtpPath).value_or("")).value_or(Json());
  EXPECT_EQ(cfg["from"], "u");
  EXPECT_EQ(cfg["port"], 587);

  // The WeChat binding prompt reaches a browser window on the hub.
  WsTestOptions o;
  o.token = token();
  o.clientID = "win-1";
  o.origin = "http://127.0.0.1:" + std::to_string(port_);
  auto ws = WsTestClient::dial(chatWsURL(port_, "w-1001:main.0", o), o);
  ASSERT_TRUE(ws) << ws.error().message;
  auto wechat = tool({"channel", "wechat"});
  ASSERT_EQ(wechat.exitCode, 0) << wechat.err;
  ASSERT_TRUE((*ws)->waitType("wechat_bind_request"));
  auto frame = (*ws)->framesOfType("wechat_bind_request").at(0);
  // The hub leaves a null "data" out of its frames.
  EXPECT_EQ(toJSON(frame), R"({"type":"wechat_bind_request"})");
  (*ws)->close();

  // A restart keeps the one session and rewrites an edited guidance file.
  ASSERT_TRUE(writeFileAtomic(guidance, "edited", 0644));
  stopServer();
  startServer();
  ASSERT_TRUE(eventually([&] { return server_->stderrText().contains("[audit-policy] queued self-intro for w-6001:main.0"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(advisorSessions(), 1);
  EXPECT_NE(readFile(guidance).value_or(""), "edited");

  // Auditing off: the pane is taken down at the next start.
  setAuditing(false);
  stopServer();
  startServer();
  ASSERT_TRUE(eventually([&] { return server_->stderrText().contains("[audit] OFF \u2014 stopping existing w-6001"); },
                         std::chrono::seconds(60)))
      << server_->stderrText();
  EXPECT_TRUE(eventually([&] { return advisorSessions() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_config WHERE pane_id='w-6001:main.0'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pane_agents WHERE pane_id='w-6001' OR agent_name='w-6001'"), "0");
}

}  // namespace
}  // namespace zanu::test

namespace zanu::test {
namespace {

// With incident response on, a stored key id is typed into the advisor pane once per cooldown.
TEST_F(AuditAdvisorE2E, BriefTypedIntoTheAdvisorPane) {
  // The stand-in shows Claude Code's idle footer and echoes what it is given.
  ASSERT_TRUE(writeFileDirect(home_ + "/stub-bin/claude", "#!/bin/sh\nprintf '? for shortcuts\\n'\nexec cat\n", 0755,
                              false));
  startServer();
  setAuditing(true);
  stopServer();
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/audit", 0700));
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/audit/policy.json",
                              R"({"incident_response":{"enabled":true,"trigger_min_severity":"high"}})", 0600));
  startServer();
  ASSERT_TRUE(eventually([&] { return advisorSessions() == 1; }, std::chrono::seconds(60))) << server_->stderrText();
  auto ingest = [&](const std::string& key) {
    auto r = call("POST", "/api/audit/ingest",
                  toJSON(Json{{"agent_id", "w-1002"}, {"direction", "outbound"}, {"payload", "key=" + key + " end"}}));
    ASSERT_EQ(r.status, 204) << r.body;
  };
  auto forwards = [&] {
    std::string log = server_->stderrText();
    size_t n = 0;
    for (size_t at = log.find("finding forwarded to advisor"); at != std::string::npos;
         at = log.find("finding forwarded to advisor", at + 1))
      n++;
    return n;
  };
  ingest("AKIAABCDEFGHIJKLMNOP");
  auto screen = [&] {
    ProcessOptions o = tmuxEnv();
    return runProcess({"tmux", "capture-pane", "-p", "-t", "w-6001:main.0", "-S", "-200"}, o).out;
  };
  ASSERT_TRUE(eventually([&] { return screen().contains("【审计告警 · 待处置】"); }, std::chrono::seconds(60)))
      << screen() << "\n" << server_->stderrText();
  ASSERT_TRUE(eventually([&] { return forwards() == 1; }, std::chrono::seconds(30)));
  // The same finding again is held back; another key after it is forwarded. One agent's events
  // are dispatched in order, so once the third is forwarded the second was judged.
  ingest("AKIAABCDEFGHIJKLMNOP");
  ingest("AKIAQRSTUVWXYZ234567");
  ASSERT_TRUE(eventually([&] { return forwards() >= 2; }, std::chrono::seconds(60))) << server_->stderrText();
  std::string log = server_->stderrText();
  EXPECT_EQ(forwards(), 2u) << log;
}

}  // namespace
}  // namespace zanu::test
