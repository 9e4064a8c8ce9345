#include <gtest/gtest.h>

#include <set>

#include "audit/pipeline.h"
#include "audit/queries.h"
#include "audit_test_util.h"

namespace zanu::audit {
namespace queries_test {

using testutil::AuditHome;

const int64_t kDay = 86400LL * 1000000000LL;
const int64_t kNow = 1778832062000000000;  // 2026-05-15T08:01:02Z

// Writes an event through the real store at a given time (the index day is the day of that time).
Event put(Store& store, int64_t ns, const std::string& agent, const std::string& severity = "high",
          const std::string& direction = "outbound", const std::string& rule = "secret.jwt") {
  TimePoint t = fromUnixNanos(ns);
  setAuditClockForTest([t] { return t; });
  Envelope env;
  env.AgentID = agent;
  env.Direction = direction;
  env.submitWallNs = ns;
  env.submitMonoNs = ns;
  Event e = buildEvent("host_0", "sha256:DEFAULT", env);
  e.findings = {{rule, "v", severity, "secret", 1, {}}};
  e.decision.action = "notify";
  auto stored = store.Append(e);
  if (!stored) throw std::runtime_error(stored.error().message);
  return *stored;
}

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override { store = home.openStore(); }
  void TearDown() override { setAuditClockForTest({}); }
  void at(int64_t ns) {
    TimePoint t = fromUnixNanos(ns);
    setAuditClockForTest([t] { return t; });
  }
  AuditHome home;
  std::unique_ptr<Store> store;
};

TEST_F(QueriesTest, PagesWindowsAndFilters) {
  for (int i = 0; i < 120; i++) put(*store, kNow - i * 1000000000LL, "w-1");
  put(*store, kNow - 8 * kDay, "w-1");  // outside the default window
  at(kNow);
  struct Row {
    int64_t limit, offset;
    size_t page;
    int64_t total;
  };
  for (const Row& r : std::vector<Row>{{0, 0, 100, 120}, {-5, 0, 100, 120}, {5000, 0, 100, 120}, {1000, 0, 120, 120},
                                       {10, 500, 0, 120}, {10, -3, 10, 120}}) {
    QueryOptions o;
    o.Limit = r.limit;
    o.Offset = r.offset;
    auto q = QueryIn(home.auditRoot(), home.workersRoot(), o);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->events.size(), r.page) << r.limit;
    EXPECT_EQ(q->total, r.total) << r.limit;
  }
  QueryOptions agent;
  agent.AgentID = "w-1";
  EXPECT_EQ(QueryIn(home.auditRoot(), home.workersRoot(), agent)->total, 120);  // same window for agent files
  auto newest = QueryIn(home.auditRoot(), home.workersRoot(), QueryOptions{});
  EXPECT_EQ(newest->events[0].ts, "2026-05-15T08:01:02Z");
  EXPECT_EQ(newest->events[1].ts, "2026-05-15T08:01:01Z");
  EXPECT_EQ(SeveritiesFromCSV(" high, bogus,low "), (std::vector<std::string>{"high", "low"}));
  EXPECT_TRUE(SeveritiesFromCSV("bogus").empty());
}

TEST_F(QueriesTest, SeveritiesRulesDirectionsAndTimeOrder) {
  put(*store, kNow - 3000000000LL, "w-1", "high");
  put(*store, kNow - 2000000000LL, "w-1", "low", "inbound", "pii.phone_cn");
  put(*store, kNow - 2500000000LL, "w-2", "medium");  // ".5" fraction: after :00Z, before :01Z
  at(kNow);
  QueryOptions o;
  o.Severities = SeveritiesFromCSV("high,bogus");
  auto q = QueryIn(home.auditRoot(), home.workersRoot(), o);
  ASSERT_EQ(q->total, 1);
  EXPECT_EQ(q->events[0].findings[0].severity, "high");
  o = {};
  o.Direction = "inbound";
  EXPECT_EQ(QueryIn(home.auditRoot(), home.workersRoot(), o)->total, 1);
  o = {};
  o.RuleIDs = {"pii.phone_cn"};
  EXPECT_EQ(QueryIn(home.auditRoot(), home.workersRoot(), o)->events[0].identity.agent_id, "w-1");
  auto all = QueryIn(home.auditRoot(), home.workersRoot(), QueryOptions{});
  ASSERT_EQ(all->total, 3);
  // Sorted by time, not text: "…:59.5Z" lies between ":59Z" and ":00Z".
  EXPECT_EQ(all->events[0].ts, "2026-05-15T08:01:00Z");
  EXPECT_EQ(all->events[1].ts, "2026-05-15T08:00:59.5Z");
  EXPECT_EQ(all->events[2].ts, "2026-05-15T08:00:59Z");
  EXPECT_EQ(*AgentsIn(home.workersRoot()), (std::vector<std::string>{"w-1", "w-2"}));
}

// Lines are passed over without parsing only where their direction surely differs: a key
// spelled with escapes, a repeated key, a null or escaped value are all parsed and decided as
// the decoder reads them.
TEST_F(QueriesTest, TheDirectionPrefilterNeverDropsAMatch) {
  Event base = put(*store, kNow - 1000000000LL, "w-1", "high", "inbound");
  at(kNow);
  std::string canon = encodeEventLine(base);
  auto with = [&](const std::string& from, const std::string& to, const std::string& id) {
    std::string l = canon;
    size_t at = l.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    l.replace(at, from.size(), to);
    size_t idAt = l.find(base.id);
    l.replace(idAt, base.id.size(), id);
    return l;
  };
  struct Case {
    std::string line;
    bool outbound;
  };
  const std::vector<Case> cases = {
      {with("\"direction\":\"inbound\"", "\"direction\":\"outbound\"", "evt_plain"), true},
      {with("\"direction\":\"inbound\"", "\"direc\\u0074ion\":\"outbound\"", "evt_escaped_key"), true},
      {with("\"direction\":\"inbound\"", "\"direction\":\"inbound\",\"direction\":\"outbound\"", "evt_last_wins"), true},
      {with("\"direction\":\"inbound\"", "\"direction\":\"out\\u0062ound\"", "evt_escaped_value"), true},
      {with("\"direction\":\"inbound\"", "\"direction\" : \"outbound\"", "evt_spaced"), true},
      {with("\"direction\":\"inbound\"", "\"direction\":\"inbound\"", "evt_inbound"), false},
      {with("\"direction\":\"inbound\"", "\"direction\":null", "evt_null"), false},
      {with("\"direction\":\"inbound\",", "", "evt_none"), false},
      {with("\"model\":\"\"", "\"model\":\"x\\\"direction\\\":\\\"outbound\"", "evt_quoted"), false},
      // Short lines: the key and the escape in a line's last bytes.
      {R"({"id":"evt_tail","subject":{"direction":"outbound"}})", true},
      {R"({"id":"evt_tail_escape","subject":{"directio\u006e":"outbound"}})", true},
      {R"({"id":"x","subject":{"direction":"inbound"}})", false},
  };
  std::string day = indexPathForDay(home.auditRoot(), fromUnixNanos(kNow));
  std::string text;
  for (const auto& c : cases) text += c.line + "\n";
  ASSERT_TRUE(appendFile(day, text, 0600));
  QueryOptions o;
  o.Direction = "outbound";
  o.Limit = 1000;
  auto q = QueryIn(home.auditRoot(), home.workersRoot(), o);
  ASSERT_TRUE(q);
  std::set<std::string> got;
  for (const auto& e : q->events) got.insert(e.id);
  for (const auto& c : cases) {
    std::string id = getString(*parseJSON(c.line), "id");
    EXPECT_EQ(got.contains(id), c.outbound) << c.line;
  }
  EXPECT_EQ(q->total, 7);
  // Looked up by id, also where the line spells it with escapes.
  EXPECT_TRUE(GetEventByIDIn(home.auditRoot(), "evt_escaped_key"));
  std::string escapedID = with("\"direction\":\"inbound\"", "\"direction\":\"inbound\"", "evt_\\u0041bc");
  ASSERT_TRUE(appendFile(day, escapedID + "\n", 0600));
  auto found = GetEventByIDIn(home.auditRoot(), "evt_Abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->subject.direction, "inbound");
  EXPECT_FALSE(GetEventByIDIn(home.auditRoot(), "evt_nope"));
}

TEST_F(QueriesTest, StatsLookupsAndReadiness) {
  for (int i = 0; i < 1500; i++)
    put(*store, kNow - i * 100000000LL, i < 1000 ? "w-new" : "w-old", "high");
  at(kNow);
  auto stats = ComputeStatsIn(home.auditRoot(), home.workersRoot(), QueryOptions{});
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["total"], 1500);
  EXPECT_EQ((*stats)["by_agent"]["w-new"], 1000);
  EXPECT_FALSE((*stats)["by_agent"].contains("w-old"));
  EXPECT_EQ((*stats)["by_rule"]["secret.jwt"], 1000);

  Event seven = put(*store, kNow - 7 * kDay, "w-1");
  Event eight = put(*store, kNow - 8 * kDay, "w-1");
  at(kNow);
  EXPECT_TRUE(GetEventByIDIn(home.auditRoot(), seven.id));
  EXPECT_FALSE(GetEventByIDIn(home.auditRoot(), eight.id));
  EXPECT_FALSE(GetEventByIDIn(home.auditRoot(), ""));

  resetInitForTest();
  auto r = GetResponseReadiness();
  EXPECT_EQ(toJSON(r["gaps"]), R"(["审计子系统未初始化"])");
  EXPECT_EQ(r["mailer_kind"], "file");

  Policy full;
  full.incident_response.enabled = true;
  full.incident_response.ai_remediation.enabled = true;
  full.preventive.enabled = true;
  full.responsible_persons.by_rule = {{"secret.jwt", {}}};
  auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, &full);
  ASSERT_TRUE(p);
  setDefaultPipelineForTest(*p);
  setIMBoundHook([] { return true; });
  setActiveMailerKind("smtp");
  r = GetResponseReadiness();
  EXPECT_TRUE(r["gaps"].is_null()) << toJSON(r);
  EXPECT_TRUE(r["mail_deliverable"]);
  setActiveMailerKind("file");
  setIMBoundHook({});
  r = GetResponseReadiness();
  EXPECT_EQ(r["gaps"].size(), 2u);
  setDefaultPipelineForTest(nullptr);
}

}  // namespace queries_test
}  // namespace zanu::audit
