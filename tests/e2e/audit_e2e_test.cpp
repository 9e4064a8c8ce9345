// Auditing in the real binary: switched on in the settings, it starts with the server, and the
// policy file is reloaded from disk while the server runs.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/bombs.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

class AuditE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-audit-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    policyPath_ = home_ + "/zanu-ai/audit/policy.json";
  }
  void TearDown() override {
    server_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    removeTestDir(home_);
  }
  void startServer() {
    std::map<std::string, std::string> env = {{"REDIS_PORT", std::to_string(freeLoopbackPort())},
                                              {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())},
                                              {"TMUX_TMPDIR", home_ + "/.tmux-tmp"}};
    if (startOnFreePort(server_, port_, home_, {}, env)) return;
    FAIL() << "server did not start\n" << (server_ ? server_->stderrText() : "");
  }
  std::string token() {
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or(""));
    return cfg ? getString(*cfg, "api_token") : "";
  }
  // The server's log lines that hold text.
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : splitString(server_->stderrText(), "\n"))
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  bool logged(const std::string& text) { return linesWith(text) > 0; }
  void enableAudit() {
    startServer();
    switchAuditOn();
  }
  // Through the settings route on the running server, which then stops: auditing starts with
  // the next start.
  void switchAuditOn() {
    TestRequest req;
    req.method = "POST";
    req.target = "/api/settings";
    req.headers = {{"Authorization", "Bearer " + token()}};
    req.body = R"({"audit_enabled":true})";
    auto set = httpRequest("http://127.0.0.1:" + std::to_string(port_) + req.target, req);
    ASSERT_EQ(set.status, 200) << set.body;
    server_.reset();
  }
  TestResponse ingest(const std::string& agent, const std::string& payload) {
    TestRequest req;
    req.method = "POST";
    req.target = "/api/audit/ingest";
    req.headers = {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}};
    req.body = toJSON(Json{{"agent_id", agent},
                           {"direction", "outbound"},
                           {"payload_encoding", "base64"},
                           {"payload", base64Encode(payload)}});
    return httpRequest("http://127.0.0.1:" + std::to_string(port_) + req.target, req);
  }
  int64_t statusKB(const std::string& field) { return procStatusField(server_->pid(), field); }
  void resetPeak() { resetPeakRSS(server_->pid()); }

  std::string home_, policyPath_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AuditE2E, StartsWithTheServerAndReloadsThePolicyFile) {
  // Switched on through the settings route; auditing starts with the next start.
  startServer();
  EXPECT_FALSE(logged("[audit]"));
  switchAuditOn();
  if (HasFatalFailure()) return;

  // Broken at start: the default policy and the fallback line.
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/audit", 0700));
  ASSERT_TRUE(writeFileAtomic(policyPath_, "{broken", 0600));
  startServer();
  const std::string root = home_ + "/zanu-ai/audit";
  EXPECT_TRUE(logged("[audit] policy.json parse failed, falling back to default: audit: parse policy.json: "))
      << server_->stderrText();
  EXPECT_TRUE(logged("[audit] initialized root=" + root +
                     " rules_version=2026.05.15-skeleton active_rules=10 custom=0 policy_hash=sha256:DEFAULT "
                     "mailer=FileMailer (" + root + "/email-out)"))
      << server_->stderrText();

  // Three writes back to back: one reload, of the last.
  std::string last;
  for (int v = 2; v <= 4; v++) {
    last = R"({"version":)" + std::to_string(v) + "}";
    ASSERT_TRUE(writeFileAtomic(policyPath_, last, 0600));
  }
  const std::string hash = "sha256:" + sha256Hex(last);
  ASSERT_TRUE(eventually([&] { return logged("[audit] policy reloaded hash=" + hash + " "); }))
      << server_->stderrText();
  EXPECT_EQ(linesWith("[audit] policy reloaded hash="), 1) << server_->stderrText();

  // A broken file keeps the policy in force.
  ASSERT_TRUE(writeFileAtomic(policyPath_, "{still broken", 0600));
  ASSERT_TRUE(eventually([&] { return logged("[audit] policy reload failed, keeping previous (hash=" + hash + "): "); }))
      << server_->stderrText();
  EXPECT_EQ(linesWith("[audit] policy reloaded hash="), 1);
}

// Compressed bombs to the ingest route: decoded no further than the 64 MiB limit, so the server
// stays small; the scan that stopped there is recorded, and "closed" blocks such a body.
TEST_F(AuditE2E, CompressedBombsAreDecodedUpToTheLimitOnly) {
  enableAudit();
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/audit", 0700));
  ASSERT_TRUE(writeFileAtomic(policyPath_, R"({"preventive":{"enabled":true,"fail_mode":"open"}})", 0600));
  startServer();
  ASSERT_TRUE(eventually([&] { return logged("[audit] initialized root="); })) << server_->stderrText();

  struct Bomb {
    std::string name, body;
  };
  std::vector<Bomb> bombs{{"zstd", zstdZeroBomb(512)}, {"gzip", gzipZeroBomb(2048)}};
  EXPECT_LT(bombs[0].body.size(), 22u << 10);
  EXPECT_LT(bombs[1].body.size(), 2500u << 10);
  const int64_t limitMB = 150;
  // Idle: started and serving, before the first bomb (the allocator may keep what a request
  // freed, so each request is measured from here).
  const int64_t idle = statusKB("VmRSS");
  ASSERT_GT(idle, 0);
  int n = 0;
  for (std::string mode : {"open", "closed"}) {
    if (mode == "closed") {
      std::string policy = R"({"preventive":{"enabled":true,"fail_mode":"closed"}})";
      ASSERT_TRUE(writeFileAtomic(policyPath_, policy, 0600));
      ASSERT_TRUE(eventually([&] { return logged("[audit] policy reloaded hash=sha256:" + sha256Hex(policy)); }))
          << server_->stderrText();
    }
    for (const auto& bomb : bombs) {
      SCOPED_TRACE(mode + " " + bomb.name);
      std::string agent = "w-" + std::to_string(1100 + n++);
      resetPeak();
      auto r = ingest(agent, bomb.body);
      std::string log = home_ + "/zanu-ai/workers/" + agent + "/.zanu/history/audit.ndjson";
      // The event, from the check (blocked) or from the background pass (let through).
      ASSERT_TRUE(eventually([&] { return readFile(log).value_or("").find("scan cut: the " + bomb.name) != std::string::npos; },
                             std::chrono::seconds(120)))
          << r.status << " " << r.body << "\n" << server_->stderrText();
      int64_t peak = statusKB("VmHWM");
      EXPECT_LT(peak - idle, limitMB * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
      auto ev = parseJSON(readFile(log).value_or(""));
      ASSERT_TRUE(ev) << readFile(log).value_or("");
      if (mode == "open") {
        EXPECT_EQ(r.status, 204) << r.body;
        EXPECT_EQ((*ev)["decision"]["action"], "none");
        EXPECT_EQ((*ev)["decision"]["evaluated_async"], true);
      } else {
        EXPECT_EQ(r.status, 451) << r.body;
        auto reply = parseJSON(r.body);
        ASSERT_TRUE(reply) << r.body;
        EXPECT_EQ((*reply)["reason"], "scan_cut");
        EXPECT_EQ((*ev)["decision"]["action"], "block");
        EXPECT_EQ((*ev)["decision"]["fail_mode"], "closed");
      }
      EXPECT_EQ((*ev)["subject"]["payload_size"], bomb.body.size());
    }
  }
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace zanu::test
