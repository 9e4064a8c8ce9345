#include <gtest/gtest.h>

#include <sys/stat.h>

#include "audit/decision_review.h"
#include "autonomy_test_util.h"
#include "base/env.h"
#include "support/eventually.h"
#include "support/fake_openai.h"
#include "support/file_mode.h"
#include "support/log_capture.h"

namespace zanu::audit {
namespace autonomy_test {

using namespace std::chrono_literals;
using testutil::AutonomyFixture;
using testutil::sampleEvent;

std::string reply(const std::vector<std::string>& actions) {
  return R"({"actions":[)" + joinStrings(actions, ",") + "]}";
}
std::string override_(const std::string& id, const std::string& severity = "low") {
  return R"({"kind":"rule_override","rationale":"noisy )" + id + R"(","patch":{"rules_override":[{"id":")" + id +
         R"(","severity":")" + severity + R"("}]}})";
}

class AutonomyTest : public AutonomyFixture {
 protected:
  AutonomyConfig config() const {
    AutonomyConfig c;
    c.enabled = true;
    c.llm = {model.baseURL() + "/chat/completions", "m-test", "k-test"};
    c.applyDefaults();
    return c;
  }
  // Auditing on, with n stored events of w-1002.
  void storeEvents(int n) {
    ASSERT_TRUE(Init());
    for (int i = 0; i < n; i++) ASSERT_TRUE(defaultPipeline()->store().Append(sampleEvent("w-1002")));
  }
  std::vector<std::string> logLines() const {
    auto text = readFile(decisionsPath());
    if (!text) return {};
    auto v = splitString(*text, "\n");
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  }
  void seedDecision(TimePoint at, bool applied, const std::string& gitSHA = "") {
    AutonomyDecision d;
    d.id = newDecisionID();
    d.timestamp = at;
    d.trigger = "interval";
    if (applied) d.actions.push_back({"rule_override", {}, "r", true, ""});
    d.git_sha = gitSHA;
    appendDecision(d);
  }
  test::FakeOpenAI model;
};

TEST_F(AutonomyTest, LoadingTheConfiguration) {
  std::string path = home.stateRoot() + "/autonomy/autonomy.json";
  ASSERT_TRUE(mkdirAll(pathDir(path), 0700));
  for (const char* v : {"AUTONOMY_LLM_ENDPOINT", "ZANU_AI_GATEWAY_LLM_ENDPOINT", "AUTONOMY_LLM_MODEL",
                        "AUTONOMY_LLM_API_KEY", "ZANU_AI_GATEWAY_LLM_API_KEY"})
    unsetEnv(v);
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string errorPrefix;
    std::string interval, endpoint, model = "deepseek-v4-pro", key;
  };
  const std::vector<Case> cases = {
      {"", {}, "", "10m0s", "", "deepseek-v4-pro", ""},  // no file
      {R"({"interval":600})", {}, "autonomy: parse: autonomy: invalid duration \"600\": missing unit"},
      {R"({"interval":"0"})", {}, "", "10m0s"},
      {R"({"interval":""})", {}, "", "10m0s"},
      {R"({"interval":0,"lookback":"1h30m"})", {}, "", "10m0s"},
      {R"({"interval":"-5m"})", {}, "autonomy: interval must be positive"},
      {R"({"interval":"5d"})", {}, "autonomy: parse: autonomy: invalid duration \"5d\": unknown unit"},
      {"{not json", {}, "autonomy: parse: "},
      {R"({"llm":{"endpoint":"http://file/e"}})",
       {{"AUTONOMY_LLM_ENDPOINT", "http://env/e"}, {"ZANU_AI_GATEWAY_LLM_API_KEY", "gw-key"}},
       "", "10m0s", "http://file/e", "deepseek-v4-pro", "gw-key"},
      {R"({"llm":{"api_key":"file-key"}})",
       {{"ZANU_AI_GATEWAY_LLM_ENDPOINT", "http://gw/e"}, {"AUTONOMY_LLM_MODEL", "m2"}, {"AUTONOMY_LLM_API_KEY", "a"}},
       "", "10m0s", "http://gw/e", "m2", "file-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ::unlink(path.c_str());
    if (!c.file.empty()) {
      ASSERT_TRUE(writeFileAtomic(path, c.file, 0600));
    }
    for (const auto& [k, v] : c.env) setEnv(k, v);
    auto cfg = LoadAutonomyConfig("");
    for (const auto& [k, v] : c.env) unsetEnv(k);
    if (!c.errorPrefix.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().message.starts_with(c.errorPrefix)) << cfg.error().message;
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(formatDuration(cfg->interval), c.interval);
    EXPECT_EQ(cfg->llm.endpoint, c.endpoint);
    EXPECT_EQ(cfg->llm.model, c.model);
    EXPECT_EQ(cfg->llm.api_key, c.key);
    EXPECT_EQ(cfg->max_changes_per_hour, 5);
    EXPECT_EQ(cfg->max_changes_per_tick, 3);
  }
  ASSERT_TRUE(writeFileAtomic(path, R"({"lookback":"1h30m","max_changes_per_hour":-1})", 0600));
  auto cfg = LoadAutonomyConfig("");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(formatDuration(cfg->lookback), "1h30m0s");
  EXPECT_EQ(cfg->max_changes_per_hour, -1);  // negative limits are kept as written
  EXPECT_FALSE(cfg->enabled);
}

TEST_F(AutonomyTest, WithoutAuditingATickRecordsAndCallsNothing) {
  setActiveAutonomy(config());
  AutonomyDecision d = RunOneTickNow("manual");
  EXPECT_TRUE(d.id.starts_with("dec-"));
  EXPECT_EQ(d.id.size(), 40u);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.events_considered, 0);
  EXPECT_TRUE(model.calls().empty());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  Json j = *parseJSON(lines[0]);
  EXPECT_EQ(j["actions"], Json(nullptr));
  EXPECT_EQ(j["policy_hash_before"], "");
  EXPECT_FALSE(j.contains("policy_hash_after"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["trigger"], "manual");
  EXPECT_EQ(j["events_window_to"].get<std::string>().size() > 20, true);
  EXPECT_EQ(test::fileMode(decisionsPath()), 0600);
  EXPECT_EQ(test::fileMode(autonomyDir()), 0700);
  // Not started: an answer, and nothing written.
  setActiveAutonomy(std::nullopt);
  EXPECT_EQ(RunOneTickNow("manual").error, "autonomy not started");
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(AutonomyTest, AnAppliedProposalChangesThePolicyAndIsCommitted) {
  storeEvents(3);
  model.replyContent("Here you go:\n" + reply({override_("secret.jwt")}) + "\nthanks");
  test::LogCapture logs;
  setActiveAutonomy(config());
  AutonomyDecision d = RunOneTickNow("manual");
  ASSERT_EQ(d.error, "") << toJSON(decisionToJson(d));
  EXPECT_EQ(d.events_considered, 3);
  EXPECT_EQ(d.policy_hash_before, "sha256:DEFAULT");
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_TRUE(d.actions[0].applied);
  EXPECT_EQ(d.actions[0].kind, "rule_override");
  auto doc = parseJSON(*readFile(policyPath()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["rules_override"], Json::parse(R"([{"id":"secret.jwt","severity":"low"}])"));
  EXPECT_FALSE(d.git_sha.empty());
  EXPECT_EQ(d.git_sha, trimSpace(git({"rev-parse", "HEAD"})));
  EXPECT_EQ(subjects().front(), "autonomy " + d.id + ": 1 applied / 1 proposed");
  EXPECT_TRUE(logs.contains("[autonomy] tick applied 1 / proposed 1"));

  auto calls = model.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer k-test");
  const Json& body = calls[0].body;
  EXPECT_EQ(body["model"], "m-test");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  std::string system = body["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with("You are FORBIDDEN from these actions on this deployment: (none)")) << system;
  Json user = *parseJSON(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["event_stats"]["events"], 3);
  EXPECT_EQ(user["event_stats"]["rule_hits"]["secret.jwt"]["count"], 3);
  EXPECT_EQ(user["event_stats"]["rule_hits"]["secret.jwt"]["by_agent"]["w-1002"], 3);
  EXPECT_EQ(user["event_stats"]["agent_hits"]["w-1002"], 3);
  EXPECT_EQ(user["current_policy_summary"]["hash"], "sha256:DEFAULT");
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(AutonomyTest, ProposalsMeetTheCapAndTheConstraints) {
  storeEvents(1);
  model.replyContent(reply({override_("secret.jwt"), R"({"kind":"rule_override","patch":{}})",
                            override_("secret.aws_akid"), override_("secret.private_key"),
                            override_("secret.bearer_token"), override_("secret.nope")}));
  AutonomyConfig cfg = config();
  cfg.max_changes_per_tick = 3;
  setActiveAutonomy(cfg);
  AutonomyDecision d = RunOneTickNow("manual");
  ASSERT_EQ(d.actions.size(), 6u);
  std::vector<bool> applied;
  std::vector<std::string> reasons;
  for (const auto& a : d.actions) {
    applied.push_back(a.applied);
    reasons.push_back(a.skipped_reason);
  }
  EXPECT_EQ(applied, (std::vector<bool>{true, false, true, true, false, false}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"", "empty_patch", "", "", "per_tick_cap", "per_tick_cap"}));
  EXPECT_EQ(subjects().front(), "autonomy " + d.id + ": 3 applied / 6 proposed");

  // With room left, a value the writer refuses is an apply error and the file stays.
  std::string before = *readFile(policyPath());
  model.replyContent(reply({override_("secret.nope")}));
  AutonomyDecision bad = RunOneTickNow("manual");
  ASSERT_EQ(bad.actions.size(), 1u);
  EXPECT_TRUE(bad.actions[0].skipped_reason.starts_with("apply_error: audit: rules_override[")) << bad.actions[0].skipped_reason;
  EXPECT_EQ(bad.git_sha, "");
  EXPECT_EQ(*readFile(policyPath()), before);
}

TEST(AutonomyConstraints, ForbiddenNamesComeBeforeTheEmptyPatch) {
  auto patch = [](const std::string& j) { return *decodePolicyPatch(*parseJSON(j)); };
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string patch;
    List forbidden;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"allow_list":{}})", List{{"allow_list"}}, "forbidden: allow_list"},
      {R"({"allow_list":{}})", std::nullopt, "empty_patch"},
      {R"({"allow_list":{"agents":["w-1"]}})", List{{"custom_rules_add"}}, ""},
      {R"({"preventive":{"enabled":false}})", List{{"enable_preventive_block"}}, ""},
      {R"({"preventive":{"enabled":true}})", List{{"bogus", "enable_preventive_block"}}, "forbidden: enable_preventive_block"},
      {R"({"rules_override":[{"id":"secret.jwt"}],"custom_rules":[{"id":"custom.x"}]})",
       List{{"rules_override", "custom_rules_add"}}, "forbidden: rules_override"},
      {R"({})", List{{"rules_override"}}, "empty_patch"},
  };
  for (const auto& c : cases) EXPECT_EQ(violatesConstraints(patch(c.patch), c.forbidden), c.want) << c.patch;
}

TEST_F(AutonomyTest, FailedTicksRecordWhy) {
  storeEvents(1);
  AutonomyConfig cfg = config();
  setActiveAutonomy(cfg);
  test::LogCapture logs;
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  std::string big(3000, 'x');
  const std::vector<Case> cases = {
      {500, big, "llm: status 500: " + big.substr(0, 2048)},
      {200, R"({"choices":[]})", "llm: no choices"},
      {200, "not json", "llm: unmarshal: "},
      {200, R"({"choices":[{"message":{"content":"nothing to do here"}}]})", "parse: no JSON object in response"},
      {200, R"({"choices":[{"message":{"content":"} backwards {"}}]})", "parse: no JSON object in response"},
  };
  for (const auto& c : cases) {
    model.replyRaw(c.status, c.body);
    AutonomyDecision d = RunOneTickNow("manual");
    EXPECT_TRUE(d.error.starts_with(c.error)) << d.error.substr(0, 200);
    EXPECT_TRUE(d.actions.empty());
  }
  EXPECT_TRUE(logs.contains("[autonomy] llm failed: status 500: xxx"));
  auto last = *parseJSON(logLines().back());
  EXPECT_EQ(last["llm_response_text"], "} backwards {");
  EXPECT_EQ(logLines().size(), cases.size());
}

TEST_F(AutonomyTest, TheHourlyLimitCountsAppliedDecisionsOnly) {
  TimePoint now = nowTime();
  setAutonomyClockForTest([&] { return now; });
  seedDecision(now - 2h, true);    // outside the hour
  seedDecision(now - 10min, false);  // applied nothing
  for (int i = 0; i < 4; i++) seedDecision(now - 50min + std::chrono::minutes(i), true);
  seedDecision(now - 1min, false);
  setActiveAutonomy(config());
  EXPECT_EQ(recentDecisionsCount(1h), 4);
  AutonomyDecision ok = RunOneTickNow("manual");
  EXPECT_EQ(ok.error, "");  // 4 of 5 used

  seedDecision(now - 5min, true);  // a revert counts like an applied tick
  test::LogCapture logs;
  AutonomyDecision d = RunOneTickNow("interval");
  EXPECT_EQ(d.error, "rate limited (5/5 in last hour)");
  EXPECT_TRUE(logs.contains("[autonomy] tick skipped: rate limited (5/5 in last hour)"));
  auto last = *parseJSON(logLines().back());
  EXPECT_EQ(last["events_window_from"], "0001-01-01T00:00:00Z");
  // An hour later the budget is free again.
  now += 2h;
  EXPECT_EQ(RunOneTickNow("manual").error, "");
}

TEST_F(AutonomyTest, TheLogRotatesAboveTenMebibytes) {
  TimePoint now = *parseRFC3339("2026-05-15T08:01:02Z");
  setAutonomyClockForTest([&] { return now; });
  ASSERT_TRUE(mkdirAll(autonomyDir(), 0700));
  std::string line = R"({"id":"dec-old","timestamp":"2026-05-15T08:00:00Z"})";
  std::string filler(10485760 - line.size() - 1, ' ');
  ASSERT_TRUE(writeFileAtomic(decisionsPath(), line + filler + "\n", 0600));
  seedDecision(now, false);  // exactly 10,485,760 bytes before: not rotated
  EXPECT_EQ(logLines().size(), 2u);
  ASSERT_TRUE(writeFileAtomic(decisionsPath(), line + filler + " \n", 0600));
  test::LogCapture logs;
  seedDecision(now, false);
  EXPECT_EQ(logLines().size(), 1u);
  std::string rotated = decisionsPath() + ".2026-05-15T08-01-02Z";
  EXPECT_TRUE(fileExists(rotated));
  EXPECT_TRUE(logs.contains("[autonomy] rotated decisions.ndjson \u2192 decisions.ndjson.2026-05-15T08-01-02Z"));
}

TEST_F(AutonomyTest, TheLoopTicksUntilStopped) {
  setAutonomyStartDelayForTest(1ms);
  AutonomyConfig cfg = config();
  cfg.interval = 20ms;
  auto stop = std::make_shared<AutonomyStop>();
  test::LogCapture logs;
  StartAutonomy(cfg, stop);
  AutonomyConfig other = cfg;
  other.llm.model = "second";
  StartAutonomy(other);  // once per process
  EXPECT_EQ(activeAutonomy()->llm.model, "m-test");
  EXPECT_TRUE(test::eventually([&] { return logLines().size() >= 3; }, 10s));
  stop->stop();
  EXPECT_TRUE(test::eventually([&] { return logs.contains("[autonomy] stopped"); }, 10s));
  EXPECT_TRUE(logs.contains("[autonomy] starting: interval=20ms lookback=24h0m0s max/hr=5 max/tick=3 model=m-test"));
  EXPECT_FALSE(logs.contains("model=second"));
  for (const auto& l : logLines()) EXPECT_EQ((*parseJSON(l))["trigger"], "interval");

  struct Case {
    bool enabled;
    std::string endpoint, log;
  };
  for (const Case& c : {Case{false, "http://x", "[autonomy] disabled"},
                        Case{true, "", "[autonomy] LLM not configured (need endpoint+model) \u2014 disabled"}}) {
    resetAutonomyForTest();
    logs.clear();
    AutonomyConfig off = cfg;
    off.enabled = c.enabled;
    off.llm.endpoint = c.endpoint;
    StartAutonomy(off);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_FALSE(activeAutonomy());
  }
}

// ---------------------------------------------------------------------------------------------
// Explanation and revert

TEST_F(AutonomyTest, ExplanationsWithAndWithoutAModel) {
  AutonomyDecision limited;
  limited.id = "dec-limited";
  limited.timestamp = nowTime();
  limited.trigger = "interval";
  limited.error = "rate limited (5/5 in last hour)";
  appendDecision(limited);
  AutonomyDecision applied;
  applied.id = "dec-applied";
  applied.timestamp = nowTime();
  applied.trigger = "manual";
  applied.events_considered = 7;
  applied.policy_hash_before = "sha256:0123456789abcdef";
  applied.policy_hash_after = "sha256:DEFAULT";
  applied.actions = {{"rule_override", {}, "jwt is noisy", true, ""},
                     {"allow_list", {}, "", true, ""},
                     {"custom_rule", {}, "ignored", false, "per_tick_cap"}};
  appendDecision(applied);
  AutonomyDecision idle;
  idle.id = "dec-idle";
  idle.timestamp = nowTime();
  idle.trigger = "interval";
  idle.events_considered = 4;
  appendDecision(idle);

  struct Case {
    std::string id, summary, what, why, impact;
  };
  for (const Case& c : std::vector<Case>{
           {"dec-limited", "Tick triggered by interval \u2014 0/0 actions applied.", "No policy changes were applied.",
            "Tick failed: rate limited (5/5 in last hour)", "policy hash (none) \u2192 (none)"},
           {"dec-applied", "Tick triggered by manual \u2014 2/3 actions applied.", "Applied: rule_override, allow_list",
            "jwt is noisy", "policy hash sha256:01234567\u2026 \u2192 sha256:DEFAU\u2026"},
           {"dec-idle", "Tick triggered by interval \u2014 0/0 actions applied.", "No policy changes applied this tick.",
            "Agent considered 4 events but found nothing actionable above constraints.",
            "policy hash (none) \u2192 (none)"},
       }) {
    auto r = ExplainDecision(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->decision_id, c.id);
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->what_changed, c.what);
    EXPECT_EQ(r->why_now, c.why);
    EXPECT_EQ(r->impact, c.impact);
    EXPECT_EQ(r->confidence, "low");
    EXPECT_EQ(r->raw_markdown, "");
  }
  EXPECT_EQ(ExplainDecision("dec-none").error().message, "decision dec-none not found");
  EXPECT_EQ(ExplainDecision("").error().message, "empty decision id");
  EXPECT_TRUE(model.calls().empty());

  // With a model: its JSON (the id is always the decision's), its prose, its failure.
  setActiveAutonomy(config());
  model.replyContent(R"({"decision_id":"other","summary":"S","what_changed":"W","why_now":"Y","impact":"I","confidence":"high"})");
  auto narrated = ExplainDecision("dec-applied");
  ASSERT_TRUE(narrated);
  EXPECT_EQ(toJSON(explanationToJson(*narrated)),
            R"({"decision_id":"dec-applied","summary":"S","what_changed":"W","why_now":"Y","impact":"I","confidence":"high"})");
  auto call = model.calls().back();
  EXPECT_EQ(call.body["max_tokens"], 1200);
  Json user = *parseJSON(call.body["messages"][1]["content"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : user.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"actions", "decision_id", "error", "events_considered",
                                            "events_window_from", "events_window_to", "llm_response_text",
                                            "policy_hash_after", "policy_hash_before", "timestamp", "trigger"}));
  model.replyContent("  The agent lowered a severity.  ");
  auto prose = ExplainDecision("dec-applied");
  ASSERT_TRUE(prose);
  EXPECT_EQ(toJSON(explanationToJson(*prose)),
            R"({"decision_id":"dec-applied","summary":"","what_changed":"","why_now":"","impact":"","confidence":"","raw_markdown":"The agent lowered a severity."})");
  model.replyRaw(502, "bad gateway");
  auto failed = ExplainDecision("dec-idle");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->summary, "Tick triggered by interval \u2014 0/0 actions applied.");
  EXPECT_EQ(failed->raw_markdown, "LLM call failed: status 502: bad gateway");
}

TEST(AutonomyShortID, DisplayForms) {
  EXPECT_EQ(shortID(""), "(none)");
  EXPECT_EQ(shortID("sha256:0123456789abcdef"), "sha256:01234567\u2026");
  EXPECT_EQ(shortID("sha256:01234567"), "sha256:01234\u2026");  // 8 digits are not more than 8
  EXPECT_EQ(shortID("sha256:DEFAULT"), "sha256:DEFAU\u2026");
  EXPECT_EQ(shortID("0123456789abcdef0123456789abcdef01234567"), "0123456789ab\u2026");
  EXPECT_EQ(shortID("0123456789ab"), "0123456789ab");
}

TEST_F(AutonomyTest, RevertingADecisionRestoresThePolicy) {
  writePolicy("{\"version\": 1}\n");
  storeEvents(1);
  std::string before = *readFile(policyPath());
  model.replyContent(reply({override_("secret.jwt")}));
  setActiveAutonomy(config());
  AutonomyDecision d = RunOneTickNow("manual");
  ASSERT_FALSE(d.git_sha.empty()) << toJSON(decisionToJson(d));
  ASSERT_NE(*readFile(policyPath()), before);
  // The owner's file was committed on its own before the decision's change.
  EXPECT_EQ(subjects()[1], kOutsideChangesMessage);
  int64_t usedBefore = recentDecisionsCount(1h);

  auto r = RevertDecision(d.id);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*readFile(policyPath()), before);
  EXPECT_EQ(r->reverted_decision_id, d.id);
  EXPECT_EQ(r->original_git_sha, d.git_sha);
  EXPECT_EQ(r->new_git_sha, trimSpace(git({"rev-parse", "HEAD"})));
  auto rec = ReadDecisionByID(r->new_decision_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->trigger, "revert");
  EXPECT_EQ(rec->git_sha, r->new_git_sha);
  ASSERT_EQ(rec->actions.size(), 1u);
  EXPECT_EQ(rec->actions[0].rationale, "manual rollback of decision " + d.id + " (git " + d.git_sha.substr(0, 12) +
                                           "\u2026 \u2192 " + r->new_git_sha.substr(0, 12) + "\u2026)");
  EXPECT_EQ(rec->policy_hash_before, d.policy_hash_after);
  Json recJ = decisionToJson(*rec);
  EXPECT_EQ(recJ["events_window_to"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(toJSON(recJ["actions"][0]["patch"]), "{}");
  EXPECT_EQ(recentDecisionsCount(1h), usedBefore + 1);

  // The revert of the revert brings the change back; a decision without a commit has none.
  ASSERT_TRUE(RevertDecision(r->new_decision_id));
  EXPECT_NE(*readFile(policyPath()), before);
  seedDecision(nowTime(), false);
  std::string idle = ReadDecisions(1)[0].id;
  EXPECT_EQ(RevertDecision(idle).error().message,
            "decision " + idle + " has no git_sha \u2014 nothing to revert (no policy mutation)");
  EXPECT_EQ(RevertDecision("dec-x").error().message, "decision dec-x not found");
}

}  // namespace autonomy_test
}  // namespace zanu::audit
