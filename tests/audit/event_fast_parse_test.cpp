#include <gtest/gtest.h>

#include "audit/event.h"
#include "audit_test_util.h"
#include "base/json.h"

namespace zanu::audit {
namespace event_fast_parse_test {

// The general decoder's reading of a line: the canonical bytes of its event, or nothing.
std::optional<std::string> slowRead(std::string_view line) {
  Json j;
  try {
    j = Json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto e = eventFromJson(j);
  if (!e) return std::nullopt;
  return encodeEventLine(*e);
}

// What a query's filters read of an event.
std::string filterKeys(const Event& e) {
  std::string out = e.ts + "|" + e.subject.direction;
  for (const auto& f : e.findings) out += "|" + f.rule_id + "/" + f.severity;
  return out;
}

// The light read takes exactly the lines the direct reader takes, and reads the same filter
// fields. Its event is reused from call to call, as a query does: nothing of one line may stay
// behind for the next.
void expectSameKeys(const std::string& line, const Event* whole) {
  static Event keys;
  bool took = readEventKeysFast(line, keys);
  EXPECT_EQ(took, whole != nullptr) << line;
  if (took && whole) {
    EXPECT_EQ(filterKeys(keys), filterKeys(*whole)) << line;
  }
}

// The direct reader never reads a line otherwise than the general decoder: when it takes one,
// the decoder takes it too and to the same event.
void expectSameReading(const std::string& line, bool throughEntry = true) {
  Event fast;
  bool took = parseEventLineFast(line, fast);
  auto slow = slowRead(line);
  expectSameKeys(line, took ? &fast : nullptr);
  if (took) {
    ASSERT_TRUE(slow.has_value()) << "taken by the direct reader only: " << line;
    EXPECT_EQ(encodeEventLine(fast), *slow) << line;
  }
  if (!throughEntry) return;
  auto viaEntry = parseEventLine(line);
  EXPECT_EQ(viaEntry.has_value(), slow.has_value()) << line;
  if (viaEntry && slow) {
    EXPECT_EQ(encodeEventLine(*viaEntry), *slow) << line;
  }
}

Event trickyEvent() {
  Event e = testutil::sampleEvent("w-1002", "a&b <x> \xE2\x80\xA8 \"q\" \\ \t\n\x01 \xF0\x9F\x98\x80 \xE4\xB8\xAD");
  e.self_hash = "sha256:abc";
  e.prev_hash = std::string(kGenesisHash);
  e.ts_monotonic = -42;
  e.subject.payload_size = 123456789012345;
  e.meta.pre_redact_ref = "pre-redact:w-1002/x.enc";
  e.findings.push_back({});
  e.findings.back().spans.push_back({});
  return e;
}

// The direct writer of stored lines gives the record's own encoding byte for byte.
TEST(EventFastParse, TheDirectWriterMatchesTheRecordEncoding) {
  Event invalid = trickyEvent();
  invalid.identity.user_id = "bad\xFF\xC3(utf8\xED\xA0\x80";
  invalid.meta.allowlisted_by = "path";
  invalid.meta.allowlist_match = "m";
  invalid.meta.notify_suppressed_by = "cooldown";
  invalid.meta.snapshot_ref = "snapshot:w/x.json";
  invalid.meta.category = "secret";
  invalid.meta.ack_event_id = "evt_1";
  invalid.decision = {true, true, "block", true, "closed"};
  invalid.findings.push_back({"r", "2", "low", "pii", 3, {{1, 2, "", "p", ""}, {3, 4, "x", "", "c"}}});
  for (const Event& e : {testutil::sampleEvent("w-1"), trickyEvent(), invalid, Event{}}) {
    EXPECT_EQ(encodeEventLine(e), toJSON(eventToJson(e)));
    Event blank = e;
    blank.self_hash.clear();
    EXPECT_EQ(*CanonicalJSON(e), toJSON(eventToJson(blank)));
  }
}

TEST(EventFastParse, CanonicalLinesAreTakenAndReadTheSame) {
  for (const Event& e : {testutil::sampleEvent("w-1"), trickyEvent(), Event{}}) {
    std::string line = encodeEventLine(e);
    Event fast;
    ASSERT_TRUE(parseEventLineFast(line, fast)) << line;
    EXPECT_EQ(encodeEventLine(fast), line);
    expectSameReading(line);
  }
}

TEST(EventFastParse, HandWrittenLinesReadAsTheDecoderReadsThem) {
  const std::vector<std::string> lines = {
      R"( {"id":"a","ts":null,"identity":null,"findings":[null,{"spans":[null,{"start":1}]}]} )",
      R"({"id":"a","id":"b"})",
      R"({"identity":{"agent_id":"x"},"identity":{"user_id":"y"}})",
      R"({"id":"a","unknown":{"deep":[1,2.5,-3e+2,true,false,null,"s\u00e9"]},"x":[]})",
      R"({"ts_monotonic":1.0})",
      R"({"ts_monotonic":-0})",
      R"({"ts_monotonic":123456789012345678901})",
      R"({"ts_monotonic":9223372036854775807,"subject":{"payload_size":-9223372036854775808}})",
      R"({"ts_monotonic":9223372036854775808})",
      R"({"ts_monotonic":-9223372036854775809})",
      R"({"ts_monotonic":"1"})",
      R"({"id":"\ud83d\ude00"})",
      R"({"id":"\ud83d"})",
      R"({"id":"a\u0000b\u00e9\u4e2d\/"})",
      R"({"id":"tab	inside"})",
      R"({"id":"x"} trailing)",
      R"({"id":"x",})",
      R"({"id":01})",
      R"([1,2])",
      R"("just a string")",
      R"({"decision":{"applied":"yes"}})",
      R"({"decision":{"applied":true,"action":"block"},"meta":{"scanner_duration_ms":7,"category":"c"}})",
      R"({"findings":{}})",
      R"({"subject":{"direction":"outbound","payload_size":null}})",
      "{\"id\":\"\xC3\x28\"}",
      "{\"id\":\"\xE0\x80\xAF\"}",
      "{\"id\":\"\xED\xA0\x80\"}",
      "{\"id\":\"\xF4\x90\x80\x80\"}",
      "{\"id\":\"ok\xF4\x8F\xBF\xBF\"}",
      "{\"id\" : \"spaced\" ,\n\"ts\"\t:\r\"t\"}",
  };
  for (const auto& l : lines) expectSameReading(l);
}

// Lines a query meets, read lightly one after another into one reused event (a line with fewer
// findings or without a time after one with more), each against the whole parse.
TEST(EventFastParse, TheLightReadGivesTheFilterFieldsOfTheWholeParse) {
  struct Case {
    const char* name;
    std::string line;
    bool taken;        // by the light read (else left to the whole parse)
    std::string keys;  // filterKeys of the whole parse; "" when the line is no event
  };
  const std::string stored = encodeEventLine(trickyEvent());
  const std::vector<Case> cases = {
      {"three findings",
       R"({"ts":"2026-01-02T03:04:05Z","subject":{"direction":"outbound"},"findings":[)"
       R"({"rule_id":"secret.private_key","severity":"critical"},{"rule_id":"a","severity":"low"},)"
       R"({"severity":"high","rule_id":"b"}]})",
       true, "2026-01-02T03:04:05Z|outbound|secret.private_key/critical|a/low|b/high"},
      {"fewer findings, no time after it", R"({"findings":[{"rule_id":"c"}]})", true, "||c/"},
      {"null findings and null members", R"({"ts":null,"subject":null,"findings":[null,{"rule_id":null}]})", true,
       "||/|/"},
      {"fields out of order",
       R"({"findings":[{"severity":"medium","spans":[{"context":"x"}],"rule_id":"r"}],)"
       R"("subject":{"payload_size":3,"direction":"inbound"},"id":"e","ts":"t"})",
       true, "t|inbound|r/medium"},
      {"escaped quotes", R"({"ts":"a\"b","subject":{"direction":"out\"bound","model":"\"direction\":\"x\""}})", true,
       "a\"b|out\"bound"},
      {"unicode escapes",
       R"({"ts":"\u0032026","subject":{"direction":"\u006futbound"},"findings":[{"rule_id":"\u4e2d"}]})", true,
       "2026|outbound|\xE4\xB8\xAD/"},
      {"a surrogate pair, left to the whole parse", R"({"ts":"\ud83d\ude00","subject":{"direction":"x"}})", false,
       "\xF0\x9F\x98\x80|x"},
      {"nested unknown objects",
       R"({"x":{"subject":{"direction":"no"},"findings":[{"rule_id":"no"}]},)"
       R"("subject":{"y":[{"direction":"no"}],"direction":"inbound"},"ts":"t"})",
       true, "t|inbound"},
      {"a key twice, left to the whole parse", R"({"subject":{"direction":"a"},"subject":{"direction":"b"}})", false,
       "|b"},
      {"a wrong type elsewhere", R"({"ts":"t","decision":{"applied":"yes"}})", false, ""},
      {"a long context with escapes",
       R"({"ts":"t","findings":[{"rule_id":"r","spans":[{"context":")" + std::string(100, 'c') +
           R"(\\\"\n\u00e9)" + std::string(40, 'd') + R"("}]}]})",
       true, "t||r/"},
      {"a stored line", stored, true, ""},
  };
  Event keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = parseEventLine(c.line);
    EXPECT_EQ(readEventKeysFast(c.line, keys), c.taken);
    if (c.line == stored) {
      ASSERT_TRUE(whole);
      EXPECT_EQ(filterKeys(keys), filterKeys(*whole));
      continue;
    }
    if (c.keys.empty()) {
      EXPECT_FALSE(whole);
      continue;
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(filterKeys(*whole), c.keys);
    if (c.taken) { EXPECT_EQ(filterKeys(keys), c.keys); }
  }
}

// Every single-byte change and every deleted byte of two canonical lines.
TEST(EventFastParse, MutatedLinesReadAsTheDecoderReadsThem) {
  for (const Event& e : {testutil::sampleEvent("w-1"), trickyEvent()}) {
    const std::string line = encodeEventLine(e);
    for (size_t i = 0; i < line.size(); i++) {
      for (char c : {'"', '\\', '1', ' ', '}', ',', '\x80', '\xC3'}) {
        std::string m = line;
        m[i] = c;
        expectSameReading(m, false);
      }
      std::string d = line;
      d.erase(i, 1);
      expectSameReading(d, false);
    }
  }
}

}  // namespace event_fast_parse_test
}  // namespace zanu::audit
