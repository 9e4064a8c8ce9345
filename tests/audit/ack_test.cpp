#include <gtest/gtest.h>

#include <thread>

#include "audit/ack.h"
#include "audit/pipeline.h"
#include "audit/queries.h"
#include "audit_test_util.h"
#include "base/base64.h"
#include "base/crypto.h"

namespace zanu::audit {
namespace ack_test {

class AckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAckKeyForTest();
    ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
    ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/.ack.key", key, 0600));
  }
  void TearDown() override {
    resetAckKeyForTest();
    setAuditClockForTest({});
    setDefaultPipelineForTest(nullptr);
  }
  // A token made the way the test reads the format: base64url of the JSON, ".", hex HMAC.
  std::string token(const std::string& json) {
    std::string b = base64Encode(json);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b + "." + hexEncode(hmacSHA256(key, b));
  }
  std::string signedBody(const std::string& body) { return body + "." + hexEncode(hmacSHA256(key, body)); }
  testutil::AuditHome home;
  std::string key = std::string(32, 'K');
};

TEST_F(AckTest, TokensVerifyAndFailAsTheyShould) {
  const int64_t now = 1778832062;
  setAuditClockForTest([&] { return fromUnixNanos(now * 1000000000LL); });
  auto t = SignAckToken(home.auditRoot(), "evt_1", 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, token(R"({"eid":"evt_1","exp":)" + std::to_string(now + 30 * 86400) + R"(,"iat":)" +
                      std::to_string(now) + "}"));
  EXPECT_EQ(*VerifyAckToken(home.auditRoot(), " " + *t + " "), "evt_1");
  std::string flipped = *t;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = *t;
  for (size_t i = upper.find('.'); i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Row {
    std::string token, message;
  };
  std::vector<Row> rows{
      {flipped, "audit: ack signature mismatch"},
      {upper, "audit: ack signature mismatch"},
      {"abc", "audit: malformed ack token"},
      {"abc.", "audit: malformed ack token"},
      {".abc", "audit: malformed ack token"},
      {signedBody("a*b"), "audit: ack payload decode: *"},
      {token("not json"), "audit: ack payload parse: *"},
      {token(R"({"exp":0})"), "audit: ack payload missing eid"},
      {token(R"({"eid":"e","exp":)" + std::to_string(now - 1) + "}"), "audit: ack token expired"},
      // A link without an expiry would stay a credential for good.
      {token(R"({"eid":"old","exp":0})"), "audit: ack payload missing exp"},
      {token(R"({"eid":"old"})"), "audit: ack payload missing exp"},
      {token(R"({"eid":"old","exp":-5,"iat":1})"), "audit: ack payload missing exp"},
  };
  for (const auto& r : rows) {
    auto got = VerifyAckToken(home.auditRoot(), r.token);
    ASSERT_FALSE(got) << r.token;
    if (r.message.ends_with("*"))
      EXPECT_TRUE(got.error().message.starts_with(r.message.substr(0, r.message.size() - 1))) << got.error().message;
    else
      EXPECT_EQ(got.error().message, r.message);
  }
  EXPECT_EQ(ackErrorStatus("audit: ack token expired"), 410);
  EXPECT_EQ(ackErrorStatus("audit: malformed ack token"), 400);
  EXPECT_EQ(ackErrorStatus("audit: ack payload decode: x"), 400);
  EXPECT_EQ(ackErrorStatus("audit: ack signature mismatch"), 403);
  EXPECT_EQ(ackErrorStatus("audit: ack payload missing exp"), 403);
  auto claims = VerifyAckClaims(home.auditRoot(), *t);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->exp, now + 30 * 86400);
  EXPECT_EQ(claims->iat, now);
}

// Opening a link acknowledges an event the store holds, once; later openings (also at the same
// moment) say it was acknowledged and record nothing.
TEST_F(AckTest, AnEventIsAcknowledgedOnce) {
  auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, nullptr);
  ASSERT_TRUE(p);
  setDefaultPipelineForTest(*p);
  auto stored = (*p)->store().Append(testutil::sampleEvent("w-1002"));
  ASSERT_TRUE(stored) << stored.error().message;
  auto second = (*p)->store().Append(testutil::sampleEvent("w-1003"));
  ASSERT_TRUE(second) << second.error().message;
  const int64_t now = unixNanos(auditNow()) / 1000000000LL;
  AckClaims claims{stored->id, now + 3600, now};

  auto first = AcknowledgeOnce(claims, "ua", "1.2.3.4");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->already);
  auto again = AcknowledgeOnce(claims, "ua2", "5.6.7.8");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->ackID, first->ackID);

  // Two openings at once of another event's link record one acknowledgement between them.
  AckClaims other{second->id, now + 3600, 0};  // no issue time: the lifetime bounds the search
  std::vector<std::thread> openers;
  std::vector<Result<AckOutcome>> outcomes(4, fail("not run"));
  for (size_t i = 0; i < outcomes.size(); i++) {
    openers.emplace_back([&, i] { outcomes[i] = AcknowledgeOnce(other, "ua", "9.9.9.9"); });
  }
  for (auto& t : openers) t.join();
  int recorded = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error().message;
    recorded += o->already ? 0 : 1;
  }
  EXPECT_EQ(recorded, 1);

  auto events = readEventsFile(agentAuditPath(home.workersRoot(), "meta-audit"));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].meta.ack_event_id, stored->id);
  EXPECT_EQ((*events)[1].meta.ack_event_id, second->id);

  // An event the store does not hold is not acknowledged.
  auto unknown = AcknowledgeOnce(AckClaims{"evt_nowhere", now + 3600, now}, "ua", "1.2.3.4");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().message, "audit: ack event not found");
  EXPECT_EQ(readEventsFile(agentAuditPath(home.workersRoot(), "meta-audit"))->size(), 2u);

  std::string page = ackHTML("", "evt_1", true);
  EXPECT_NE(page.find("<code>evt_1</code> 此前已确认 (already acknowledged); nothing new was recorded."), std::string::npos);
}

TEST_F(AckTest, AcknowledgementsEnterTheChain) {
  EXPECT_EQ(RecordAck("evt_1", "", "ua", "1.2.3.4").error().message, "audit: pipeline not initialized");
  auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, nullptr);
  ASSERT_TRUE(p);
  setDefaultPipelineForTest(*p);
  auto id = RecordAck("evt_<1>", "", "curl", "127.0.0.1:5555");
  ASSERT_TRUE(id) << id.error().message;
  auto text = readFile(agentAuditPath(home.workersRoot(), "meta-audit"));
  ASSERT_TRUE(text);
  auto e = parseEventLine(text->substr(0, text->find('\n')));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, *id);
  EXPECT_EQ(e->meta.category, "meta_alert_ack");
  EXPECT_EQ(e->meta.ack_event_id, "evt_<1>");
  EXPECT_EQ(e->identity.source_channel, "audit_system");
  EXPECT_EQ(e->subject.payload_ref, "ack:evt_<1>");
  EXPECT_EQ(e->subject.payload_size, 19);
  EXPECT_EQ(e->decision.action, "log");
  std::string page = ackHTML("", "evt_<script>");
  EXPECT_NE(page.find("<h2>zanu-code audit: 已确认</h2>"), std::string::npos);
  EXPECT_NE(page.find("<code>evt_&lt;script&gt;</code>"), std::string::npos);
  EXPECT_NE(ackHTML("a&'\"", "").find("<p>a&amp;&#39;&quot;</p>"), std::string::npos);
}

}  // namespace ack_test
}  // namespace zanu::audit
