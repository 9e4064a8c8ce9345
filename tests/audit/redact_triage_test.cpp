#include <gtest/gtest.h>

#include <limits>

#include "audit/policy.h"
#include "audit/redact.h"
#include "audit/triage.h"
#include "audit_test_util.h"
#include "base/crypto.h"
#include "support/file_mode.h"

namespace zanu::audit {
namespace redact_triage_test {

Finding finding(const std::string& rule, std::vector<std::pair<int64_t, int64_t>> spans,
                const std::string& severity = "high") {
  Finding f{rule, "v", severity, "secret", static_cast<int64_t>(spans.size()), {}};
  for (auto [s, e] : spans) f.spans.push_back({s, e, "prev", "", ""});
  return f;
}

TEST(RedactTest, RangesAreReplacedByMarkers) {
  std::string key = "{\"k\":\"-----BEGIN RSA PRIVATE KEY-----\\nMIIE\\n-----END RSA PRIVATE KEY-----\\n\",\"n\":1}";
  size_t header = key.find("-----BEGIN");
  struct Row {
    std::string name, body;
    std::vector<Finding> findings;
    std::string want;
  };
  std::vector<Row> rows{
      {"key id and jwt", "a AKIAABCDEFGHIJKLMNOP b eyJx c",
       {finding("secret.aws_akid", {{2, 22}}), finding("secret.jwt", {{25, 29}})},
       "a [REDACTED:secret.aws_akid] b [REDACTED:secret.jwt] c"},
      {"no valid span", "abc", {finding("x", {{2, 9}, {3, 3}, {-1, 1}})}, "abc"},
      {"private key block to its end", key, {finding("secret.private_key", {{(int64_t)header, (int64_t)header + 31}})},
       "{\"k\":\"[REDACTED:secret.private_key]\\n\",\"n\":1}"},
      {"a key block without its end", "x -----BEGIN EC PRIVATE KEY----- MII",
       {finding("secret.private_key", {{2, 32}})}, "x [REDACTED:secret.private_key]"},
      {"overlaps make one marker of the first", "0123456789",
       {finding("b", {{4, 8}}), finding("a", {{2, 6}}), finding("c", {{7, 9}})}, "01[REDACTED:a]9"},
      {"touching ranges stay two", "0123456789", {finding("a", {{2, 4}}), finding("b", {{4, 6}})},
       "01[REDACTED:a][REDACTED:b]6789"},
  };
  for (const auto& r : rows) EXPECT_EQ(RedactPayload(r.body, r.findings), r.want) << r.name;
}

TEST(RedactTest, SealedCopiesSnapshotsAndTheirReferences) {
  testutil::AuditHome home;
  resetPreRedactKeyForTest();
  std::string root = home.auditRoot();
  auto ref1 = SavePreRedact(root, home.workersRoot(), "w-1002", "evt_1", "secret body");
  auto ref2 = SavePreRedact(root, home.workersRoot(), "w-1002", "evt_2", "secret body");
  ASSERT_TRUE(ref1) << ref1.error().message;
  EXPECT_EQ(*ref1, "pre-redact:w-1002/evt_1.enc");
  std::string dir = home.workersRoot() + "/w-1002/.zanu/history/pre-redact/";
  std::string a = *readFile(dir + "evt_1.enc"), b = *readFile(dir + "evt_2.enc");
  EXPECT_EQ(a.size(), 12u + 11u + 16u);
  EXPECT_NE(a, b);
  std::string key = *readFile(root + "/.preredact.key");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(test::fileMode(root + "/.preredact.key"), 0600u);
  EXPECT_EQ(test::fileMode(dir + "evt_1.enc"), 0600u);
  EXPECT_EQ(*aes256gcmOpen(key, a.substr(0, 12), a.substr(12)), "secret body");
  EXPECT_EQ(*aes256gcmOpen(key, b.substr(0, 12), b.substr(12)), "secret body");

  for (std::string bad : {"..", "a/b", "a b", ""}) {
    EXPECT_FALSE(SavePreRedact(root, home.workersRoot(), bad, "evt_3", "x")) << bad;
    EXPECT_FALSE(SaveSnapshot(home.workersRoot(), bad, "evt_3", "x")) << bad;
  }
  ASSERT_EQ(*SaveSnapshot(home.workersRoot(), "w-1002", "evt_1", "redacted"), "snapshot:w-1002/evt_1.json");
  EXPECT_EQ(*ReadSnapshotIn(home.workersRoot(), "snapshot:w-1002/evt_1.json"), "redacted");
  struct Row {
    std::string ref, err;
  };
  for (const Row& r : std::vector<Row>{{"w-1002/evt_1.json", "audit: bad snapshot ref"},
                                       {"snapshot:w-1002", "audit: bad snapshot ref"},
                                       {"snapshot:/evt_1.json", "audit: bad snapshot ref"},
                                       {"snapshot:w.1/evt_1.json", "audit: invalid snapshot ref"},
                                       {"snapshot:w-1002/a/b.json", "audit: invalid snapshot ref"},
                                       {"snapshot:w-1002/evt_1.txt", "audit: invalid snapshot ref"}})
    EXPECT_EQ(ReadSnapshotIn(home.workersRoot(), r.ref).error().message, r.err) << r.ref;
  EXPECT_FALSE(ReadSnapshotIn(home.workersRoot(), "snapshot:w-1002/missing.json"));
  resetPreRedactKeyForTest();
}

TEST(RedactTest, AnUnusableKeyIsKeptAsideBeforeANewOne) {
  testutil::AuditHome home;
  resetPreRedactKeyForTest();
  std::string root = home.auditRoot();
  ASSERT_TRUE(mkdirAll(root, 0700));
  ASSERT_TRUE(writeFileAtomic(root + "/.preredact.key", std::string(31, 'k'), 0600));
  auto key = loadOrCreatePreRedactKey(root);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(*readFile(root + "/.preredact.key"), *key);
  int bad = 0;
  for (auto& e : std::filesystem::directory_iterator(root))
    if (e.path().filename().string().starts_with(".preredact.key.bad-")) {
      bad++;
      EXPECT_EQ(*readFile(e.path().string()), std::string(31, 'k'));
    }
  EXPECT_EQ(bad, 1);
  resetPreRedactKeyForTest();
}

TEST(TriageTest, HeuristicsTable) {
  struct Row {
    TriageInput in;
    std::string verdict, confidence, conclusion;
  };
  std::string longPath = ".messages[0]." + std::string(60, 'x') + ".signature";
  std::vector<Row> rows{
      {{.rule_id = "secret.aws_akid", .severity = "high", .path = ".messages[0].content[0].source.data"},
       "false_positive", "high", "命中落在协议/ID 字段(.messages[0].content[0].source.data),并非用户机密。"},
      {{.rule_id = "secret.high_entropy", .path = longPath}, "false_positive", "high",
       "命中落在协议/ID 字段(" + longPath.substr(0, 60) + "…),并非用户机密。"},
      {{.rule_id = "secret.high_entropy", .severity = "medium", .path = ".headers.Authorization"}, "high", "medium",
       "高熵串出现在请求头中,可能是凭证泄露。"},
      {{.rule_id = "secret.high_entropy", .path = ".messages[2].content"}, "false_positive", "medium",
       "高熵串多为 base64/编码内容(如图片、哈希、签名),通常不是真实密钥。"},
      {{.rule_id = "secret.aws_akid", .severity = "high", .path = ".messages[2].content"}, "high", "medium",
       "检测到结构化凭证特征(secret.aws_akid),有真实泄露风险。"},
      {{.rule_id = "pii.phone_cn", .severity = "bogus"}, "medium", "medium", "检测到个人信息(PII),需确认是否应外发。"},
      {{.rule_id = "custom.x", .severity = "critical"}, "critical", "low", "命中一条规则,证据不足以判定真伪,建议人工抽查。"},
      {{.rule_id = "custom.x", .path = "a_id"}, "false_positive", "high", "命中落在协议/ID 字段(a_id),并非用户机密。"},
  };
  for (const auto& r : rows) {
    auto got = TriageFinding(r.in);
    EXPECT_EQ(got.verdict, r.verdict) << r.in.rule_id << " " << r.in.path;
    EXPECT_EQ(got.confidence, r.confidence) << r.in.rule_id;
    EXPECT_EQ(got.conclusion, r.conclusion) << r.in.rule_id;
    EXPECT_EQ(got.source, "heuristic");
  }
  TriageInput empty;
  empty.rule_id = "secret.jwt";
  empty.path = "";
  EXPECT_EQ(heuristicTriage({.rule_id = "", .path = "x.signature"}).verdict, "false_positive");
}

TEST(TriageTest, AModelAnswerCountsOnlyWithAVerdict) {
  setActiveAutonomyConfig(AutonomyModelConfig{"http://model.invalid/v1/chat/completions", "m", "k"});
  std::string reply;
  HttpClientRequest seen;
  setAIHTTPClientForTest([&](HttpClientRequest req) -> Result<HttpClientResponse> {
    seen = req;
    HttpClientResponse r;
    r.status = 200;
    r.body = reply;
    return r;
  });
  TriageInput in{.rule_id = "secret.high_entropy", .path = ".messages[0].content"};
  Json content = Json{{"choices", Json::array({Json{{"message", Json{{"content", "Sure:\n```json\n{\"verdict\":\"high\",\"confidence\":\"low\",\"conclusion\":\"c\",\"action\":\"a\"}\n```"}}}}})}};
  reply = toJSON(content);
  auto r = TriageFinding(in);
  EXPECT_EQ(r.source, "llm");
  EXPECT_EQ(r.verdict, "high");
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer k");
  auto body = parseJSON(seen.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(getInt(*body, "max_tokens"), 400);
  EXPECT_EQ((*body)["messages"][1]["content"].get<std::string>(), toJSON(triageInputToJson(in)));

  reply = toJSON(Json{{"choices", Json::array({Json{{"message", Json{{"content", "{\"confidence\":\"low\"}"}}}}})}});
  EXPECT_EQ(TriageFinding(in).source, "heuristic");
  setAIHTTPClientForTest([](HttpClientRequest) -> Result<HttpClientResponse> { return fail("timeout", ErrorKind::Timeout); });
  EXPECT_EQ(TriageFinding(in).source, "heuristic");
  setAIHTTPClientForTest({});
  setActiveAutonomyConfig(std::nullopt);
}

TEST(NoiseGateTest, SequencesOnAnInjectedClock) {
  const int64_t s = 1000000000LL;
  struct Step {
    int64_t at;  // seconds
    std::string severity, hash, want;
  };
  struct Row {
    std::string name;
    NotifySettings cfg;
    std::vector<Step> steps;
  };
  std::vector<Row> rows{
      {"suspended", {true, 0, 0, 0}, {{0, "critical", "h", ""}, {1, "high", "h", "suspended"}}},
      {"cooldown",
       {false, 600, 0, 0},
       {{0, "medium", "h", ""}, {10, "medium", "h", "cooldown"}, {20, "high", "h", ""}, {700, "medium", "h", ""},
        {701, "medium", "", ""}, {702, "medium", "", ""}}},
      {"rate limit",
       {false, 0, 60, 3},
       {{0, "medium", "a", ""}, {10, "high", "b", ""}, {20, "medium", "c", ""}, {30, "high", "d", "rate_limit"},
        {40, "critical", "e", ""}, {61, "medium", "f", ""}, {62, "medium", "g", "rate_limit"}}},
      // Seconds too large for nanoseconds still hold back (they do not wrap to nothing).
      {"huge cooldown",
       {false, 10'000'000'000, 0, 0},
       {{0, "medium", "h", ""}, {10, "medium", "h", "cooldown"}, {1'000'000, "low", "h", "cooldown"}}},
      {"largest cooldown",
       {false, std::numeric_limits<int64_t>::max(), 0, 0},
       {{0, "medium", "h", ""}, {10, "medium", "h", "cooldown"}}},
      {"huge window",
       {false, 0, std::numeric_limits<int64_t>::max(), 1},
       {{1'700'000'000, "medium", "a", ""}, {1'700'000'100, "medium", "b", "rate_limit"}}},
  };
  for (const auto& row : rows) {
    noiseTracker t;
    for (const auto& st : row.steps)
      EXPECT_EQ(t.EvaluateNotify("w-1", "r", st.hash, st.at * s, row.cfg, st.severity), st.want)
          << row.name << " at " << st.at;
  }
  Event e;
  e.identity.agent_id = "w-1";
  e.findings = {{"a", "v", "weird", "c", 1, {}}};
  EXPECT_EQ(EventFindingHash(e), "");
  e.findings.push_back({"b", "v", "low", "c", 1, {{0, 1, "pv", "", ""}}});
  e.findings.push_back({"c", "v", "high", "c", 1, {{0, 1, "pv", "", ""}}});
  EXPECT_EQ(EventFindingHash(e), "sha256:" + sha256Hex("w-1|c|pv"));
  EXPECT_EQ(topFindingRule(e.findings), "c");
  EXPECT_EQ(topFindingRule({{"a", "v", "weird", "c", 1, {}}}), "a");
}

}  // namespace redact_triage_test
}  // namespace zanu::audit
