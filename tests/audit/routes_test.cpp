#include <gtest/gtest.h>

#include "audit/ack.h"
#include "audit/audit_routes.h"
#include "audit/overrides.h"
#include "audit/pipeline.h"
#include "audit/queries.h"
#include "audit/redact.h"
#include "audit_test_util.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/route_server.h"

namespace zanu::audit {
namespace routes_test {

using test::eventually;

const std::string kPrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n";
const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3";

std::string ingestBody(const std::string& agent, const std::string& direction, const std::string& payload,
                       const std::string& encoding = "") {
  Json j{{"agent_id", agent}, {"direction", direction}, {"payload", payload}};
  if (!encoding.empty()) j["payload_encoding"] = encoding;
  return toJSON(j);
}

class AuditRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.initDatabase();
    resetInitForTest();
    resetMachineIDForTest();
    resetPreRedactKeyForTest();
    resetAckKeyForTest();
    setIncidentDispatcher([this](const Event&) { stored++; });
    server = std::make_unique<test::RouteServer>([](Router& r) { registerAuditRoutes(r); });
  }
  void TearDown() override {
    setIncidentDispatcher({});
    resetInitForTest();
    resetMachineIDForTest();
    resetPreRedactKeyForTest();
    resetAckKeyForTest();
  }
  void startAuditing(const std::string& policy) {
    ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
    ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/policy.json", policy, 0600));
    ASSERT_TRUE(Init());
  }
  testutil::AuditHome home;
  std::unique_ptr<test::RouteServer> server;
  std::atomic<int> stored{0};
};

TEST_F(AuditRoutesTest, IngestEventsTriageAndSnapshots) {
  startAuditing(R"({"preventive":{"enabled":true}})");
  auto block = server->call("POST", "/api/audit/ingest", ingestBody("w-1002", "outbound", kPrivateKey));
  EXPECT_EQ(block.status, 451);
  auto bj = parseJSON(block.body);
  ASSERT_TRUE(bj) << block.body;
  std::string blockID = getString(*bj, "event_id");
  EXPECT_EQ(block.body, R"({"action":"block","blocked":true,"event_id":")" + blockID +
                            R"(","reason":"block","rules_hit":["secret.private_key"]})" + "\n");
  EXPECT_FALSE(fileExists(home.workersRoot() + "/w-1002/.zanu/history/pre-redact"));

  auto redact = server->call("POST", "/api/audit/ingest", ingestBody("w-1002", "outbound", "key=AKIAABCDEFGHIJKLMNOP end"));
  EXPECT_EQ(redact.status, 200);
  auto rj = parseJSON(redact.body);
  ASSERT_TRUE(rj);
  EXPECT_EQ(*base64Decode(getString(*rj, "payload")), "key=[REDACTED:secret.aws_akid] end");
  EXPECT_EQ(getString(*rj, "payload_encoding"), "base64");
  std::string redactID = getString(*rj, "event_id");
  EXPECT_EQ(getString(*rj, "pre_redact_ref"), "pre-redact:w-1002/" + redactID + ".enc");

  struct Row {
    std::string body;
    int status;
    std::string detail;
  };
  for (const Row& r : std::vector<Row>{
           {ingestBody("w-1002", "Outbound", "x"), 400, "direction_must_be_outbound_or_inbound"},
           {ingestBody("w-1002", "outbound", "x", "hex"), 400, "unknown_payload_encoding"},
           {ingestBody("  ", "outbound", "x"), 400, "agent_id_required"},
           {ingestBody("a/b", "outbound", "x"), 400, "agent_id_required"},
           {ingestBody("w-1002", "outbound", "%%%", " Base64 "), 400, "payload_base64_decode_failed"},
           {"not json", 400, "invalid_json"},
           // A text member of another type does not decode (it is not read as empty text).
           {R"({"agent_id":"w-1002","direction":"outbound","payload":123})", 400, "invalid_json"},
           {R"({"agent_id":"w-1002","direction":"outbound","payload":"x","model":{"n":1}})", 400, "invalid_json"},
           {R"({"agent_id":["w-1002"],"direction":"outbound","payload":"x"})", 400, "invalid_json"},
           {ingestBody("w-1002", "outbound", "aGk=", " Base64 "), 204, ""},
           {ingestBody("w-1002", "outbound", "jwt " + kJWT), 204, ""},
       }) {
    auto got = server->call("POST", "/api/audit/ingest", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    if (!r.detail.empty()) {
      EXPECT_EQ(got.body, toJSON(Json{{"detail", r.detail}}) + "\n") << r.body;
    }
  }
  ASSERT_TRUE(eventually([&] { return stored.load() == 4; }));

  EXPECT_EQ(server->call("GET", "/api/audit/events/").status, 400);
  EXPECT_EQ(server->call("GET", "/api/audit/events/evt_nope").status, 404);
  auto one = server->call("GET", "/api/audit/events/" + redactID + "/");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(getString(*parseJSON(one.body), "id"), redactID);
  auto page = parseJSON(server->call("GET", "/api/audit/events?limit=5000").body);
  EXPECT_EQ(getInt(*page, "total"), 4);
  auto high = parseJSON(server->call("GET", "/api/audit/events?severity=high,bogus").body);
  EXPECT_EQ(getInt(*high, "total"), 2);  // the block and the redaction; the JWT is medium
  EXPECT_EQ(server->call("GET", "/api/audit/agents").body, R"({"agents":["w-1002"]})" "\n");
  auto stats = parseJSON(server->call("GET", "/api/audit/stats").body);
  EXPECT_EQ((*stats)["by_rule"]["secret.aws_akid"], 1);
  EXPECT_EQ(server->call("POST", "/api/audit/events").status, 405);

  auto triage = server->call("POST", "/api/audit/triage",
                             R"({"rule_id":"secret.high_entropy","path":".messages[0].content[0].source.data"})");
  auto tj = parseJSON(triage.body);
  EXPECT_EQ(getString(*tj, "verdict"), "false_positive");
  EXPECT_EQ(getString(*tj, "confidence"), "high");
  EXPECT_EQ(getString(*tj, "source"), "heuristic");
  EXPECT_EQ(server->call("POST", "/api/audit/triage", "{\"x\":\"" + std::string((1 << 20) + 10, 'a') + "\"}").status,
            400);

  EXPECT_EQ(server->call("GET", "/api/audit/snapshot").status, 400);
  EXPECT_EQ(server->call("GET", "/api/audit/snapshot?ref=snapshot:w-1002/../x.json").status, 404);
  auto jwtEvents = parseJSON(server->call("GET", "/api/audit/events?rule_id=secret.jwt").body);
  ASSERT_EQ(getInt(*jwtEvents, "total"), 1);
  std::string ref = (*jwtEvents)["events"][0]["meta"]["snapshot_ref"].get<std::string>();
  auto snap = server->call("GET", "/api/audit/snapshot?ref=" + ref);
  EXPECT_EQ(snap.status, 200);
  EXPECT_EQ(snap.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(snap.body, "jwt [REDACTED:secret.jwt]");
}

TEST_F(AuditRoutesTest, FalsePositivesPolicyAndOverrides) {
  startAuditing(R"({"preventive":{"enabled":true}})");
  test::LogCapture logs;
  EXPECT_EQ(server->call("POST", "/api/audit/allowlist/content", R"({"sha256":"abc"})").body,
            R"({"detail":"sha256_must_have_prefix"})" "\n");
  std::string payload = "x " + kPrivateKey;
  std::string sha = payloadHash(payload);
  EXPECT_EQ(server->call("POST", "/api/audit/allowlist/content", toJSON(Json{{"sha256", sha}})).status, 204);
  EXPECT_EQ(server->call("POST", "/api/audit/allowlist/content", toJSON(Json{{"sha256", sha}})).status, 204);
  EXPECT_TRUE(logs.contains("[audit] FP mark idempotent (already in allow_list): sha=" + sha));
  auto p = defaultPipeline();
  ASSERT_TRUE(eventually([&] { return !p->CurrentPolicy()->allow_list.content_hashes.empty(); }));
  EXPECT_EQ(server->call("POST", "/api/audit/ingest", ingestBody("w-1002", "outbound", payload)).status, 204);
  ASSERT_TRUE(eventually([&] { return stored.load() == 1; }));  // its asynchronous event is in

  std::filesystem::remove(home.auditRoot() + "/policy.json");
  EXPECT_EQ(server->call("GET", "/api/audit/policy").body, "{}");
  auto bad = server->call("POST", "/api/audit/policy", R"({"rules_override":[{"id":"custom.a"}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, toJSON(Json{{"detail", "audit: rules_override[0]: unknown builtin rule id \"custom.a\""}}) + "\n");
  EXPECT_FALSE(fileExists(home.auditRoot() + "/policy.json"));
  auto ok = server->call("POST", "/api/audit/policy",
                         R"({"incident_response":{"ai_remediation":{"enabled":true,"api_key":"sk-secret"}}})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string stored = *readFile(home.auditRoot() + "/policy.json");
  EXPECT_EQ(ok.body, R"({"ok":true,"policy_hash":"sha256:)" + sha256Hex(stored) + R"("})" "\n");
  EXPECT_EQ(test::fileMode(home.auditRoot() + "/policy.json"), 0600u);
  auto shown = server->call("GET", "/api/audit/policy");
  EXPECT_EQ(shown.body.find("sk-secret"), std::string::npos);
  EXPECT_NE(shown.body.find("\"********\""), std::string::npos);
  ASSERT_EQ(server->call("POST", "/api/audit/policy", shown.body).status, 200);
  EXPECT_NE(readFile(home.auditRoot() + "/policy.json")->find("sk-secret"), std::string::npos);
  ASSERT_EQ(server->call("POST", "/api/audit/policy", replaceAll(shown.body, "********", "")).status, 200);
  EXPECT_EQ(readFile(home.auditRoot() + "/policy.json")->find("sk-secret"), std::string::npos);

  AgentOverride o;
  o.paths = {"mitm:outbound/w-1002/x"};
  ASSERT_TRUE(SaveAgentOverride(home.workersRoot(), "w-1002", o));
  auto eff = parseJSON(server->call("GET", "/api/audit/policy/effective/w-1002").body);
  EXPECT_EQ(toJSON((*eff)["allow_list"]["paths"]), R"(["mitm:outbound/w-1002/x"])");
  auto cleared = server->call("POST", "/api/audit/policy/agents/w-1002", "");
  EXPECT_EQ(cleared.body, R"({"ok":true,"agent_id":"w-1002"})" "\n");
  EXPECT_FALSE(fileExists(agentOverridePath(home.workersRoot(), "w-1002")));
  EXPECT_EQ(server->call("GET", "/api/audit/policy/agents/w-1002").body, "{}");
  EXPECT_EQ(server->call("GET", "/api/audit/policy/agents/w-1002/x").status, 400);
  EXPECT_EQ(server->call("GET", "/api/audit/policy/agents/a%5Cb").status, 400);
  EXPECT_EQ(server->call("DELETE", "/api/audit/policy/agents/w-1002").status, 405);
  EXPECT_EQ(server->call("DELETE", "/api/audit/policy/agents/").status, 400);

  resetInitForTest();
  EXPECT_EQ(server->call("GET", "/api/audit/policy/effective/w-1002").body,
            R"({"detail":"pipeline_not_initialized"})" "\n");
  EXPECT_EQ(server->call("POST", "/api/audit/ingest", ingestBody("w-1003", "outbound", kPrivateKey)).status, 204);
  EXPECT_FALSE(fileExists(home.workersRoot() + "/w-1003"));
}

TEST_F(AuditRoutesTest, AcknowledgementLinks) {
  std::string key(32, 'K');
  ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
  ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/.ack.key", key, 0600));
  auto sign = [&](const std::string& json) {
    std::string b = base64Encode(json);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b + "." + hexEncode(hmacSHA256(key, b));
  };
  const std::string later = std::to_string(unixNanos(nowTime()) / 1000000000LL + 3600);
  auto off = server->call("GET", "/api/audit/ack?token=" + sign(R"({"eid":"evt_1","exp":)" + later + "}"));
  EXPECT_EQ(off.status, 500);
  EXPECT_NE(off.body.find("record: audit: pipeline not initialized"), std::string::npos);

  startAuditing("{}");
  Event incident = testutil::sampleEvent("w-1002");
  incident.id = "evt_<1>";
  auto stored = defaultPipeline()->store().Append(incident);
  ASSERT_TRUE(stored) << stored.error().message;
  auto signedLink = SignAckToken(home.auditRoot(), "evt_<1>", 0);
  ASSERT_TRUE(signedLink);
  const std::string good = *signedLink;
  auto page = server->call("GET", "/api/audit/ack?token=" + good);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<h2>zanu-code audit: 已确认</h2>"), std::string::npos);
  EXPECT_NE(page.body.find("evt_&lt;1&gt;</code> 已被记录为 acknowledged."), std::string::npos);
  auto text = readFile(agentAuditPath(home.workersRoot(), "meta-audit"));
  ASSERT_TRUE(text);
  auto ev = parseEventLine(text->substr(0, text->find('\n')));
  EXPECT_EQ(ev->meta.ack_event_id, "evt_<1>");
  EXPECT_EQ(ev->meta.category, "meta_alert_ack");

  // Opened again, the link says so and records nothing.
  auto again = server->call("GET", "/api/audit/ack?token=" + good);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("evt_&lt;1&gt;</code> 此前已确认 (already acknowledged)"), std::string::npos);
  EXPECT_EQ(readEventsFile(agentAuditPath(home.workersRoot(), "meta-audit"))->size(), 1u);

  struct Row {
    std::string target, method;
    int status;
    std::string message;
  };
  for (const Row& r : std::vector<Row>{
           {"/api/audit/ack?token=abc", "GET", 400, "audit: malformed ack token"},
           {"/api/audit/ack?token=%20%20", "GET", 400, "missing token"},
           {"/api/audit/ack", "GET", 400, "missing token"},
           {"/api/audit/ack?token=" + good + "0", "GET", 403, "audit: ack signature mismatch"},
           {"/api/audit/ack?token=" + sign(R"({"eid":"e","exp":5})"), "GET", 410, "audit: ack token expired"},
           {"/api/audit/ack?token=" + sign(R"({"eid":"evt_<1>","exp":0})"), "GET", 403,
            "audit: ack payload missing exp"},
           {"/api/audit/ack?token=" + sign(R"({"eid":"evt_<1>"})"), "GET", 403, "audit: ack payload missing exp"},
           {"/api/audit/ack?token=" + sign(R"({"eid":"evt_2","exp":)" + later + "}"), "GET", 404,
            "audit: ack event not found"},
           {"/api/audit/ack?token=" + good, "POST", 405, "method_not_allowed"}}) {
    auto res = server->call(r.method, r.target);
    EXPECT_EQ(res.status, r.status) << r.target;
    EXPECT_NE(res.body.find("<p>" + r.message + "</p>"), std::string::npos) << r.target << res.body;
  }
  EXPECT_EQ(readEventsFile(agentAuditPath(home.workersRoot(), "meta-audit"))->size(), 1u);
}

}  // namespace routes_test
}  // namespace zanu::audit
