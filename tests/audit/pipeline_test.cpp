#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "audit/line_reader.h"
#include "audit/overrides.h"
#include "audit/pipeline.h"
#include "audit/redact.h"
#include "audit/verify.h"
#include "audit_test_util.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/bombs.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/log_capture.h"

namespace zanu::audit {
namespace pipeline_test {

using test::eventually;

const std::string kPrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n";
const std::string kKeyBody = "key=AKIAABCDEFGHIJKLMNOP end";
const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3";

std::vector<Event> agentEvents(const testutil::AuditHome& home, const std::string& agent) {
  std::vector<Event> out;
  auto text = readFile(agentAuditPath(home.workersRoot(), agent));
  if (!text) return out;
  for (auto& line : splitString(*text, "\n"))
    if (!line.empty())
      if (auto e = parseEventLine(line)) out.push_back(*e);
  return out;
}

bool storeVerifies(const testutil::AuditHome& home) {
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  if (!reps) return false;
  for (auto& r : *reps)
    if (!r.Errors.empty()) {
      ADD_FAILURE() << r.Path << ": " << r.Errors[0].Kind << " " << r.Errors[0].Detail;
      return false;
    }
  return true;
}

Envelope envelope(const std::string& agent, const std::string& direction, std::string payload) {
  Envelope e;
  e.AgentID = agent;
  e.AgentType = "claude";
  e.Provider = "anthropic";
  e.Model = "m";
  e.Direction = direction;
  e.Payload = std::move(payload);
  e.PayloadRef = "mitm:" + direction + "/" + agent + "/t1";
  return e;
}

std::string compressWith(const std::string& tool, const std::string& data) {
  ProcessOptions o;
  o.stdinData = data;
  o.timeout = std::chrono::seconds(20);
  auto r = runProcess({tool, "-c"}, o);
  return r.out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetInitForTest();
    resetMachineIDForTest();
    resetPreRedactKeyForTest();
    // Dispatch follows the append of both chains: the point where an event is wholly stored.
    setIncidentDispatcher([this](const Event&) { stored++; });
  }
  void TearDown() override {
    setIncidentDispatcher({});
    resetInitForTest();
    resetMachineIDForTest();
    resetPreRedactKeyForTest();
  }
  void writePolicy(const std::string& body) {
    ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
    ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/policy.json", body, 0600));
  }
  std::shared_ptr<Pipeline> start() {
    auto st = Init();
    if (!st) ADD_FAILURE() << st.error().message;
    return defaultPipeline();
  }
  testutil::AuditHome home;
  std::atomic<int> stored{0};
};

TEST_F(PipelineTest, StartReloadBlockRedactAndTheAsyncRoad) {
  test::LogCapture logs;
  auto p = start();
  ASSERT_TRUE(p);
  EXPECT_TRUE(logs.contains("[audit] initialized root=" + home.auditRoot() +
                            " rules_version=2026.05.15-skeleton active_rules=10 custom=0 policy_hash=sha256:DEFAULT "
                            "mailer=FileMailer (" + home.auditRoot() + "/email-out)\n"))
      << logs.text();
  // The policy file's change reaches the running pipeline.
  auto hash = WriteGlobalPolicy(R"({"preventive":{"enabled":true}})");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(eventually([&] { return p->CurrentPolicy()->Hash == *hash; }));
  // The reload logs after it swaps the policy in.
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("[audit] policy reloaded hash=" + *hash + " active_rules=10 custom=0 enabled=true"); }));

  auto block = p->PreventiveCheck(envelope("w-1002", "outbound", "x " + kPrivateKey + " " + kKeyBody));
  EXPECT_EQ(block.Action, "block");
  EXPECT_EQ(block.Reason, "block");
  ASSERT_EQ(block.Findings.size(), 1u);
  EXPECT_EQ(block.Findings[0].rule_id, "secret.private_key");
  auto events = agentEvents(home, "w-1002");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, block.EventID);
  EXPECT_EQ(events[0].decision.action, "block");
  EXPECT_TRUE(events[0].decision.evaluated_inline);
  EXPECT_FALSE(fileExists(home.workersRoot() + "/w-1002/.zanu/history/pre-redact"));

  auto redact = p->PreventiveCheck(envelope("w-1002", "outbound", kKeyBody));
  EXPECT_EQ(redact.Action, "redact");
  EXPECT_EQ(redact.ModifiedPayload, "key=[REDACTED:secret.aws_akid] end");
  EXPECT_EQ(redact.PreRedactRef, "pre-redact:w-1002/" + redact.EventID + ".enc");
  events = agentEvents(home, "w-1002");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, redact.EventID);
  EXPECT_EQ(events[1].decision.action, "redact");
  EXPECT_EQ(events[1].meta.pre_redact_ref, redact.PreRedactRef);
  std::string enc = home.workersRoot() + "/w-1002/.zanu/history/pre-redact/" + redact.EventID + ".enc";
  EXPECT_EQ(readFile(enc)->size(), 12u + 28u + 16u);
  EXPECT_EQ(test::fileMode(enc), 0600u);
  EXPECT_EQ(readFile(home.auditRoot() + "/.preredact.key")->size(), 32u);
  EXPECT_EQ(test::fileMode(home.auditRoot() + "/.preredact.key"), 0600u);

  SubmitMitmEvent(envelope("w-1002", "outbound", kKeyBody));
  SubmitMitmEvent(envelope("w-1002", "inbound", "reply text"));
  ASSERT_TRUE(eventually([&] { return stored.load() == 4; }));
  events = agentEvents(home, "w-1002");
  const Event& out = events[2];
  EXPECT_TRUE(out.decision.evaluated_async);
  EXPECT_EQ(out.decision.action, "notify");
  EXPECT_EQ(out.identity.source_channel, "mitm");
  EXPECT_EQ(out.meta.snapshot_ref, "snapshot:w-1002/" + out.id + ".json");
  EXPECT_EQ(*ReadSnapshot(out.meta.snapshot_ref), "key=[REDACTED:secret.aws_akid] end");
  EXPECT_EQ(events[3].subject.direction, "inbound");
  EXPECT_EQ(events[3].decision.action, "none");
  EXPECT_TRUE(storeVerifies(home));
}

// A scanner whose inline scan fails, or blocks until released.
class TestScanner : public Scanner {
 public:
  std::vector<Finding> Scan(std::string_view, const std::string&, const Policy*) override {
    std::unique_lock lock(mu);
    entered++;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  std::vector<Finding> ScanInline(std::string_view, const std::string&, const Policy*) override {
    throw std::runtime_error("scanner broke");
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
};

TEST_F(PipelineTest, PreventiveOutcomes) {
  struct Row {
    std::string name, policy, body, action, reason;
    bool recorded;
  };
  std::string gz = compressWith("gzip", "x " + kKeyBody);
  std::string zst = compressWith("zstd", "x " + kKeyBody);
  ASSERT_FALSE(gz.empty());
  ASSERT_FALSE(zst.empty());
  std::vector<Row> rows{
      {"off", R"({})", kPrivateKey, "none", "preventive_disabled", false},
      {"allow-listed agent", R"({"preventive":{"enabled":true},"allow_list":{"agents":["w-1002"]}})", kPrivateKey,
       "none", "allowlisted_agent", false},
      {"allow-listed path", R"({"preventive":{"enabled":true},"allow_list":{"paths":["mitm:outbound/w-10"]}})",
       kPrivateKey, "none", "allowlisted_path", false},
      {"allow-listed content hash",
       R"({"preventive":{"enabled":true},"allow_list":{"content_hashes":["",")" + payloadHash(kPrivateKey) + R"("]}})",
       kPrivateKey, "none", "allowlisted_content_hash", false},
      {"another content hash", R"({"preventive":{"enabled":true},"allow_list":{"content_hashes":["sha256:00"]}})",
       kPrivateKey, "block", "block", true},
      {"key id set to block",
       R"({"preventive":{"enabled":true},"rules_override":[{"id":"secret.aws_akid","default_action":"block"}]})",
       kKeyBody, "block", "block", true},
      {"jwt set to block has no inline effect",
       R"({"preventive":{"enabled":true},"rules_override":[{"id":"secret.jwt","default_action":"block"}]})", kJWT,
       "none", "no_inline_match", false},
      {"gzip body", R"({"preventive":{"enabled":true}})", gz, "redact", "redact", true},
      {"zstd body", R"({"preventive":{"enabled":true}})", zst, "redact", "redact", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetInitForTest();
    std::filesystem::remove_all(home.stateRoot());
    writePolicy(row.policy);
    auto p = start();
    ASSERT_TRUE(p);
    auto d = p->PreventiveCheck(envelope("w-1002", "outbound", row.body));
    EXPECT_EQ(d.Action, row.action);
    EXPECT_EQ(d.Reason, row.reason);
    EXPECT_EQ(agentEvents(home, "w-1002").size(), row.recorded ? 1u : 0u);
    if (row.action == "redact") {
      EXPECT_EQ(d.ModifiedPayload, "x key=[REDACTED:secret.aws_akid] end");
    }
  }
  // The allow-listed agent's asynchronous event says why nothing was scanned.
  resetInitForTest();
  std::filesystem::remove_all(home.stateRoot());
  writePolicy(R"({"allow_list":{"agents":["w-1002"]}})");
  std::vector<Event> dispatched;
  std::mutex mu;
  setIncidentDispatcher([&](const Event& e) {
    std::lock_guard lock(mu);
    dispatched.push_back(e);
  });
  start();
  SubmitMitmEvent(envelope("w-1002", "outbound", kPrivateKey));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return dispatched.size() == 1;
  }));
  setIncidentDispatcher([this](const Event&) { stored++; });
  auto ev = agentEvents(home, "w-1002");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].meta.allowlisted_by, "agent");
  EXPECT_EQ(ev[0].meta.allowlist_match, "w-1002");
  EXPECT_TRUE(ev[0].findings.empty());
  EXPECT_EQ(ev[0].decision.action, "none");

  // A failing scanner: the fail mode decides.
  for (std::string mode : {"closed", "open"}) {
    Policy pol;
    pol.preventive = {true, mode};
    auto p = NewPipeline(home.auditRoot(), home.workersRoot(), std::make_shared<TestScanner>(), &pol);
    ASSERT_TRUE(p);
    auto d = (*p)->PreventiveCheck(envelope("w-1002", "outbound", kPrivateKey));
    EXPECT_EQ(d.Action, mode == "closed" ? "block" : "none");
    EXPECT_EQ(d.Reason, "scanner_panic");
  }
}

// A body the scan does not see whole (decoded past the limit, or not decodable) never passes as
// clean: the fail mode decides, and the event says why.
TEST_F(PipelineTest, BodiesTheScanDoesNotSeeWholeFollowTheFailMode) {
  setAuditBodyLimit(size_t{1} << 20);
  std::string cut = test::zstdZeroBomb(8);
  std::string keyThenCut = compressWith("zstd", "x " + kKeyBody + " " + std::string(size_t{2} << 20, ' '));
  std::string broken = std::string("\x1f\x8b\x08\x00", 4) + std::string(64, 'z');
  ASSERT_FALSE(keyThenCut.empty());
  struct Row {
    std::string name, mode, body, action, reason, detail;
    bool recorded;
  };
  std::vector<Row> rows{
      {"cut, open", "open", cut, "none", "scan_cut", "", false},
      {"cut, closed", "closed", cut, "block", "scan_cut", "scan cut: the zstd body decodes past 1048576 bytes", true},
      {"cut with a key id before the cut, open", "open", keyThenCut, "block", "scan_cut",
       "scan cut: the zstd body decodes past 1048576 bytes", true},
      {"not decodable, open", "open", broken, "none", "decode_failed", "", false},
      {"not decodable, closed", "closed", broken, "block", "decode_failed",
       "decode failed: the ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetInitForTest();
    std::filesystem::remove_all(home.stateRoot());
    writePolicy(R"({"preventive":{"enabled":true,"fail_mode":")" + row.mode + R"("}})");
    auto p = start();
    ASSERT_TRUE(p);
    auto d = p->PreventiveCheck(envelope("w-1002", "outbound", row.body));
    EXPECT_EQ(d.Action, row.action);
    EXPECT_EQ(d.Reason, row.reason);
    EXPECT_TRUE(d.ModifiedPayload.empty());
    auto ev = agentEvents(home, "w-1002");
    ASSERT_EQ(ev.size(), row.recorded ? 1u : 0u);
    if (row.recorded) {
      EXPECT_EQ(ev[0].decision.action, "block");
      EXPECT_TRUE(ev[0].meta.pipeline_error.starts_with(row.detail)) << ev[0].meta.pipeline_error;
    }
  }
  // The background pass scans up to the limit and its event says the scan was cut.
  resetInitForTest();
  std::filesystem::remove_all(home.stateRoot());
  writePolicy(R"({})");
  start();
  SubmitMitmEvent(envelope("w-1003", "outbound", keyThenCut));
  ASSERT_TRUE(eventually([&] { return agentEvents(home, "w-1003").size() == 1; }));
  auto ev = agentEvents(home, "w-1003");
  EXPECT_EQ(ev[0].meta.pipeline_error,
            "scan cut: the zstd body decodes past 1048576 bytes; only the first 1048576 were scanned");
  ASSERT_FALSE(ev[0].findings.empty());
  EXPECT_EQ(ev[0].findings[0].rule_id, "secret.aws_akid");
  EXPECT_EQ(ev[0].subject.payload_size, static_cast<int64_t>(keyThenCut.size()));
  setAuditBodyLimit(0);
  EXPECT_EQ(auditBodyLimit(), kDefaultAuditBodyLimit);

  // A scan that runs out of memory leaves an event that says so.
  struct OutOfMemory : Scanner {
    std::vector<Finding> Scan(std::string_view, const std::string&, const Policy*) override { throw std::bad_alloc(); }
    std::vector<Finding> ScanInline(std::string_view, const std::string&, const Policy*) override {
      throw std::bad_alloc();
    }
  };
  auto oom = NewPipeline(home.auditRoot(), home.workersRoot(), std::make_shared<OutOfMemory>(), nullptr);
  ASSERT_TRUE(oom);
  (*oom)->Submit(envelope("w-1004", "outbound", kKeyBody));
  ASSERT_TRUE(eventually([&] { return agentEvents(home, "w-1004").size() == 1; }));
  EXPECT_EQ(agentEvents(home, "w-1004")[0].meta.pipeline_error, "scan failed: std::bad_alloc");
}

// Escaped secrets meet the preventive check as the receiver would read them.
TEST_F(PipelineTest, EscapedSecretsAreBlockedAndRedacted) {
  writePolicy(R"({"preventive":{"enabled":true}})");
  auto p = start();
  ASSERT_TRUE(p);
  auto d = p->PreventiveCheck(envelope("w-1002", "outbound", R"({"messages":[{"content":"k AKIA\u0041BCDEFGHIJKLMNOP"}]})"));
  EXPECT_EQ(d.Action, "redact");
  EXPECT_EQ(d.ModifiedPayload, R"({"messages":[{"content":"k [REDACTED:secret.aws_akid]"}]})");
  d = p->PreventiveCheck(envelope("w-1002", "outbound", R"({"a":"-----BEGIN RSA PRIVATE\u0020KEY-----\nMIIE"})"));
  EXPECT_EQ(d.Action, "block");
  ASSERT_EQ(d.Findings.size(), 1u);
  EXPECT_EQ(d.Findings[0].rule_id, "secret.private_key");
}

TEST_F(PipelineTest, DecisionsNoiseAndSnapshots) {
  auto p = start();
  ASSERT_TRUE(p);
  auto inlineEnv = [](std::string body, std::string direction = "outbound") {
    Envelope e = envelope("w-1002", direction, std::move(body));
    e.Inline = true;
    return e;
  };
  p->Submit(inlineEnv("call 13812345678 now", "inbound"));
  p->Submit(inlineEnv("jwt " + kJWT));
  p->Submit(inlineEnv("again " + kJWT));
  auto ev = agentEvents(home, "w-1002");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].decision.action, "log");
  EXPECT_EQ(ev[0].meta.snapshot_ref, "");
  EXPECT_EQ(ev[1].decision.action, "notify");
  EXPECT_EQ(ev[1].meta.notify_suppressed_by, "");
  EXPECT_EQ(ev[2].decision.action, "notify");
  EXPECT_EQ(ev[2].meta.notify_suppressed_by, "cooldown");
  EXPECT_EQ(ev[2].meta.snapshot_ref, "snapshot:w-1002/" + ev[2].id + ".json");
  EXPECT_NE(ReadSnapshot(ev[2].meta.snapshot_ref)->find("[REDACTED:secret.jwt]"), std::string::npos);
  EXPECT_TRUE(ev[1].decision.evaluated_inline);

  // A per-agent override that drops a rule's findings for this agent only.
  AgentOverride o;
  o.rules_override = {{"pii.phone_cn", true, "", ""}};
  ASSERT_TRUE(SaveAgentOverride(home.workersRoot(), "w-1002", o));
  p->Submit(inlineEnv("call 13812345678 now", "inbound"));
  ev = agentEvents(home, "w-1002");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].decision.action, "none");
  EXPECT_TRUE(storeVerifies(home));
}

TEST_F(PipelineTest, ReloadsAreDebouncedAndABrokenFileKeepsThePolicy) {
  test::LogCapture logs;
  writePolicy("{broken");
  auto p = start();
  ASSERT_TRUE(p);
  EXPECT_TRUE(logs.contains("[audit] policy.json parse failed, falling back to default: audit: parse policy.json: "));
  EXPECT_EQ(p->CurrentPolicy()->Hash, "sha256:DEFAULT");
  auto countReloads = [&] {
    int n = 0;
    for (auto& l : logs.lines())
      if (l.find("[audit] policy reloaded hash=") != std::string::npos) n++;
    return n;
  };
  std::string last;
  for (int i = 0; i < 3; i++) last = *WriteGlobalPolicy(R"({"version":)" + std::to_string(i + 2) + "}");
  ASSERT_TRUE(eventually([&] { return p->CurrentPolicy()->Hash == last; }));
  auto next = WriteGlobalPolicy(R"({"version":9})");
  ASSERT_TRUE(eventually([&] { return p->CurrentPolicy()->Hash == *next; }));
  // The policy is in use before its line is logged; reloads log in order, so once the last
  // one's line is there every earlier one's is too.
  ASSERT_TRUE(eventually([&] { return logs.contains("[audit] policy reloaded hash=" + *next); }));
  EXPECT_EQ(countReloads(), 2);

  writePolicy("{still broken");
  ASSERT_TRUE(eventually([&] { return logs.contains("[audit] policy reload failed, keeping previous (hash=" + *next + "): "); }));
  EXPECT_EQ(p->CurrentPolicy()->Hash, *next);
}

TEST_F(PipelineTest, ARestartLinksOntoTheOldChains) {
  {
    auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, nullptr);
    ASSERT_TRUE(p);
    auto e = envelope("w-1002", "outbound", "a " + kJWT);
    e.Inline = true;
    (*p)->Submit(e);
  }
  auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, nullptr);
  ASSERT_TRUE(p);
  auto e = envelope("w-1002", "outbound", "b");
  e.Inline = true;
  (*p)->Submit(e);
  auto ev = agentEvents(home, "w-1002");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].prev_hash, ev[0].self_hash);
  EXPECT_TRUE(storeVerifies(home));
  testing::internal::CaptureStdout();
  int status = RunCLI({"verify"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
}

TEST_F(PipelineTest, WithoutAPipelineNothingHappensAndAFullQueueDrops) {
  SubmitMitmEvent(envelope("w-1002", "outbound", kKeyBody));
  EXPECT_FALSE(fileExists(home.auditRoot()));
  EXPECT_FALSE(fileExists(home.workersRoot()));
  EXPECT_EQ(ReadSnapshot("snapshot:w-1/x.json").error().message, "audit: pipeline not initialized");

  test::LogCapture logs;
  auto scanner = std::make_shared<TestScanner>();
  PipelineOptions opts;
  opts.processWorkers = 1;
  opts.queueCapacity = 1;
  auto p = NewPipeline(home.auditRoot(), home.workersRoot(), scanner, nullptr, opts);
  ASSERT_TRUE(p);
  (*p)->Submit(envelope("w-1", "outbound", "one"));
  {
    std::unique_lock lock(scanner->mu);
    ASSERT_TRUE(scanner->cv.wait_for(lock, std::chrono::seconds(20), [&] { return scanner->entered == 1; }));
  }
  (*p)->Submit(envelope("w-1", "outbound", "two"));    // waits in the queue
  (*p)->Submit(envelope("w-1", "inbound", "three"));   // no room
  EXPECT_TRUE(logs.contains("[audit] queue full, dropped agent=w-1 direction=inbound"));
  {
    std::lock_guard lock(scanner->mu);
    scanner->released = true;
    scanner->cv.notify_all();
  }
  // Both queued events reach the store. (Their incident dispatch shares the queue room of one,
  // so on a busy machine the second one's may be dropped: the store is what is waited for.)
  ASSERT_TRUE(eventually([&] { return agentEvents(home, "w-1").size() == 2; }));
}

}  // namespace pipeline_test
}  // namespace zanu::audit
