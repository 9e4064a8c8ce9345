#include <gtest/gtest.h>

#include <sys/stat.h>

#include "audit/overrides.h"
#include "audit/policy.h"
#include "audit_test_util.h"
#include "base/crypto.h"
#include "support/file_mode.h"

namespace zanu::audit {
namespace policy_test {

using testutil::AuditHome;

TEST(PolicyTest, DefaultsWithoutAFileAndHashesOfTheBytes) {
  AuditHome home;
  auto p = LoadPolicy(DefaultPolicyPath());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hash, "sha256:DEFAULT");
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->notify.window_seconds, 3600);
  EXPECT_EQ(p->notify.cooldown_seconds, 86400);
  EXPECT_EQ(p->incident_response.languages, (std::vector<std::string>{"zh-CN", "en"}));
  EXPECT_EQ(*ReadGlobalPolicyRaw(), "{}");
  std::string path = DefaultPolicyPath();
  ASSERT_TRUE(mkdirAll(pathDir(path), 0700));
  ASSERT_TRUE(writeFileAtomic(path, "{}", 0600));
  std::string h1 = LoadPolicy(path)->Hash;
  ASSERT_TRUE(writeFileAtomic(path, "{}\n", 0600));
  std::string h2 = LoadPolicy(path)->Hash;
  EXPECT_EQ(h1, "sha256:" + sha256Hex("{}"));
  EXPECT_NE(h1, h2);
  ASSERT_TRUE(writeFileAtomic(path, R"({"enabled":null,"notify":{"rate_limit":{"window_seconds":0}}})", 0600));
  EXPECT_TRUE(LoadPolicy(path)->enabled);
  EXPECT_EQ(LoadPolicy(path)->notify.window_seconds, 3600);
  ASSERT_TRUE(writeFileAtomic(path, R"({"enabled":false})", 0600));
  EXPECT_FALSE(LoadPolicy(path)->enabled);
}

TEST(PolicyTest, EachValidationFaultHasItsMessage) {
  AuditHome home;
  std::string path = DefaultPolicyPath();
  ASSERT_TRUE(mkdirAll(pathDir(path), 0700));
  struct Row {
    std::string body, message;
  };
  const std::string cr = R"("scan_directions":["outbound"],"match":{"type":"regex","pattern":"a"})";
  std::vector<Row> rows{
      {R"({"fail_mode":"x"})", R"(audit: invalid fail_mode "x" (want open|closed))"},
      {R"({"rules_override":[{"id":""}]})", "audit: rules_override[0]: empty id"},
      {R"({"rules_override":[{"id":"secret.jwt"},{"id":"custom.a"}]})",
       R"(audit: rules_override[1]: unknown builtin rule id "custom.a")"},
      {R"({"rules_override":[{"id":"secret.jwt","severity":"huge"}]})",
       R"(audit: rules_override[0]: invalid severity "huge")"},
      {R"({"rules_override":[{"id":"secret.jwt","default_action":"zap"}]})",
       R"(audit: rules_override[0]: invalid action "zap")"},
      {R"({"custom_rules":[{"id":"x","severity":"low"}]})",
       R"(audit: custom_rules[0]: id "x" must start with "custom.")"},
      {R"({"custom_rules":[{"id":"custom.a",)" + cr + "}]}", R"(audit: custom_rules[0 custom.a]: invalid severity "")"},
      {R"({"custom_rules":[{"id":"custom.a","severity":"low","default_action":"zap",)" + cr + "}]}",
       R"(audit: custom_rules[0 custom.a]: invalid default_action "zap")"},
      {R"({"custom_rules":[{"id":"custom.a","severity":"low","match":{"type":"regex"}}]})",
       "audit: custom_rules[0 custom.a]: scan_directions must list at least one of outbound/inbound"},
      {R"({"custom_rules":[{"id":"custom.a","severity":"low","scan_directions":["up"]}]})",
       R"(audit: custom_rules[0 custom.a]: invalid scan_direction "up")"},
      {R"({"custom_rules":[{"id":"custom.a","severity":"low","scan_directions":["inbound"],"match":{"type":"dict_file","path":"  "}}]})",
       "audit: custom_rules[0 custom.a]: dict_file path required"},
      {R"({"custom_rules":[{"id":"custom.a","severity":"low","scan_directions":["inbound"],"match":{"type":"glob"}}]})",
       R"(audit: custom_rules[0 custom.a]: unknown match.type "glob")"},
      {R"({"preventive":{"fail_mode":"strict"}})", R"(audit: preventive.fail_mode invalid "strict" (want open|closed))"},
      {R"({"incident_response":{"trigger_min_severity":"urgent"}})",
       R"(audit: incident_response.trigger_min_severity invalid "urgent")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    ASSERT_TRUE(writeFileAtomic(path, row.body, 0600));
    auto p = LoadPolicy(path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, row.message);
  }
  ASSERT_TRUE(writeFileAtomic(
      path, R"({"custom_rules":[{"id":"custom.a","severity":"low","scan_directions":["inbound"],"match":{"type":"regex","pattern":"("}}]})",
      0600));
  EXPECT_TRUE(LoadPolicy(path).error().message.starts_with("audit: custom_rules[0 custom.a]: regex compile: "));
  ASSERT_TRUE(writeFileAtomic(path, "{oops", 0600));
  EXPECT_TRUE(LoadPolicy(path).error().message.starts_with("audit: parse policy.json: "));
}

TEST(PolicyTest, TheWriterKeepsTheBodysOwnTokensAndRefusesWhatCannotLoad) {
  AuditHome home;
  std::string body = R"({"notify":{"min_severity":"high","x":1.50},"enabled":true,"note":"a<b>&c","list":[],"o":{}})";
  auto hash = WriteGlobalPolicy(body);
  ASSERT_TRUE(hash) << hash.error().message;
  std::string path = DefaultPolicyPath();
  EXPECT_EQ(*readFile(path),
            "{\n  \"notify\": {\n    \"min_severity\": \"high\",\n    \"x\": 1.50\n  },\n  \"enabled\": true,\n"
            "  \"note\": \"a\\u003cb\\u003e\\u0026c\",\n  \"list\": [],\n  \"o\": {}\n}\n");
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(test::fileMode(pathDir(path)), 0700u);
  EXPECT_EQ(LoadPolicy(path)->Hash, *hash);

  std::string before = *readFile(path);
  for (std::string bad : {R"({"preventive":{"fail_mode":"strict"}})", R"({"incident_response":{"trigger_min_severity":"x"}})",
                          R"({"fail_mode":"maybe"})", "", "{"}) {
    EXPECT_FALSE(WriteGlobalPolicy(bad)) << bad;
    EXPECT_EQ(*readFile(path), before);
  }
  EXPECT_EQ(WriteGlobalPolicy("").error().message, "audit: empty policy body");

  auto modified = ModifyGlobalPolicy([](const std::string& cur) -> Result<std::string> {
    EXPECT_NE(cur.find("1.50"), std::string::npos);
    return std::string(R"({"preventive":{"enabled":true}})");
  });
  ASSERT_TRUE(modified);
  EXPECT_TRUE(LoadPolicy(path)->preventive.enabled);
}

TEST(PolicyTest, AddingToTheAllowListIsIdempotent) {
  AuditHome home;
  std::string digest = "sha256:" + std::string(64, 'a');
  auto path = AddToAllowList("content_hash", digest);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, DefaultPolicyPath());
  std::string text = *readFile(*path);
  EXPECT_EQ(text, "{\n  \"allow_list\": {\n    \"content_hashes\": [\n      \"" + digest + "\"\n    ]\n  }\n}\n");
  struct stat before {};
  ::stat(path->c_str(), &before);
  auto again = AddToAllowList("content_hash", digest);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
  struct stat after {};
  ::stat(path->c_str(), &after);
  EXPECT_EQ(*readFile(*path), text);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(AddToAllowList("color", "x").error().message, "audit: unknown allow_list category \"color\"");
  EXPECT_EQ(AddToAllowList("agent", "  ").error().message, "audit: allow_list value empty");
}

TEST(PolicyTest, AllowListChecksAndRecipients) {
  Policy p;
  p.allow_list.agents = {"", "w-9*", "w-2001"};
  p.allow_list.paths = {"mitm:outbound/w-1002"};
  p.allow_list.content_hashes = {"sha256:abc"};
  struct Row {
    std::string agent, ref, digest, reason, match;
  };
  std::vector<Row> rows{
      {"w-2001", "mitm:outbound/w-1002/x", "sha256:abc", "agent", "w-2001"},
      {"w-9000", "", "", "", ""},  // "*" is literal
      {"w-1002", "mitm:outbound/w-1002/t1", "", "path", "mitm:outbound/w-1002"},
      {"w-10021", "mitm:outbound/w-10021/t1", "", "path", "mitm:outbound/w-1002"},
      {"w-3", "mitm:inbound/w-3", "sha256:abc", "content_hash", "sha256:abc"},
      {"", "", "", "", ""},
  };
  for (const auto& r : rows) {
    auto d = p.CheckAllowList(r.agent, r.ref, r.digest);
    EXPECT_EQ(d.Suppressed, !r.reason.empty()) << r.agent;
    EXPECT_EQ(d.Reason, r.reason) << r.agent;
    EXPECT_EQ(d.Match, r.match) << r.agent;
  }

  ResponsiblePersonsConfig rp;
  rp.default_ = {" zed@x ", "amy@x", "", "amy@x"};
  rp.by_agent = {{"w-bill*", {"bill@x"}}, {"w-other", {"o@x"}}};
  rp.by_rule = {{"secret.jwt", {"sec@x "}}};
  rp.by_severity = {{"high", {"oncall@x"}}};
  rp.by_user = {{"u1", {"u1@x"}}};
  struct RRow {
    std::string sev, agent, user;
    std::vector<std::string> rules, want;
  };
  std::vector<RRow> rrows{
      {"", "w-billing", "", {}, {"bill@x"}},
      {"", "w-nobody", "", {}, {"amy@x", "zed@x"}},
      {"high", "w-billing", "u1", {"secret.jwt"}, {"bill@x", "oncall@x", "sec@x", "u1@x"}},
      {"low", "", "", {"pii.phone_cn"}, {"amy@x", "zed@x"}},
  };
  for (const auto& r : rrows) EXPECT_EQ(rp.Resolve(r.sev, r.agent, r.user, r.rules), r.want) << r.agent;
  ResponsiblePersonsConfig star;
  star.by_agent = {{"*", {"all@x"}}};
  EXPECT_EQ(star.Resolve("", "w-1", "", {}), std::vector<std::string>{"all@x"});
}

TEST(OverridesTest, MergingIntoTheEffectivePolicy) {
  Policy g;
  g.Hash = "sha256:global";
  g.rules_override = {{"secret.jwt", true, "", ""}, {"pii.phone_cn", false, "high", "notify"}};
  g.allow_list.paths = {"b", "a", "b"};
  g.allow_list.agents = {"w-9"};
  g.responsible_persons.by_agent = {{"w-1", {"x"}}};
  g.responsible_persons.by_rule = {{"secret.jwt", {"r"}}};

  AgentOverride o;
  o.rules_override = {{"secret.jwt", false, "low", ""}};
  o.paths = {"c", "a"};
  ResponsiblePersonsConfig rp;
  rp.by_agent = {{"w-2", {"y"}}};
  o.responsible_persons = rp;
  Policy e = MergeIntoEffective(&g, &o);
  ASSERT_EQ(e.rules_override.size(), 2u);
  EXPECT_EQ(e.rules_override[0].id, "secret.jwt");
  EXPECT_FALSE(e.rules_override[0].disabled);  // replaced whole
  EXPECT_EQ(e.rules_override[0].severity, "low");
  EXPECT_EQ(e.rules_override[1].id, "pii.phone_cn");
  EXPECT_EQ(e.allow_list.paths, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(e.allow_list.agents, std::vector<std::string>{"w-9"});
  EXPECT_EQ(e.responsible_persons.by_agent.count("w-1"), 0u);
  EXPECT_EQ(e.responsible_persons.by_rule.count("secret.jwt"), 1u);
  EXPECT_EQ(e.Hash, "sha256:global");
  EXPECT_EQ(g.allow_list.paths.size(), 3u);  // the global record is untouched

  AgentOverride none;
  Policy e2 = MergeIntoEffective(&g, &none);
  EXPECT_EQ(e2.allow_list.paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(MergeIntoEffective(&g, nullptr).allow_list.paths.size(), 3u);
  EXPECT_EQ(MergeIntoEffective(nullptr, nullptr).Hash, "sha256:DEFAULT");

  std::vector<Finding> fs{{"pii.phone_cn", "v", "low", "pii", 1, {}}, {"secret.jwt", "v", "medium", "secret", 1, {}}};
  auto out = ApplyRulesOverrideToFindings(fs, {{"pii.phone_cn", true, "", ""}, {"pii.phone_cn", false, "high", ""},
                                               {"secret.jwt", true, "", ""}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rule_id, "pii.phone_cn");
  EXPECT_EQ(out[0].severity, "high");
}

TEST(OverridesTest, FilesAreSavedLoadedAndRemoved) {
  AuditHome home;
  std::string workers = home.workersRoot();
  AgentOverride o;
  o.rules_override = {{"secret.jwt", true, "", ""}};
  o.content_hashes = {"sha256:x"};
  ASSERT_TRUE(SaveAgentOverride(workers, "w-1002", o));
  std::string path = agentOverridePath(workers, "w-1002");
  EXPECT_EQ(*readFile(path),
            "{\n  \"rules_override\": [\n    {\n      \"id\": \"secret.jwt\",\n      \"disabled\": true\n    }\n  ],\n"
            "  \"allow_list\": {\n    \"content_hashes\": [\n      \"sha256:x\"\n    ]\n  }\n}\n");
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(test::fileMode(pathDir(path)), 0700u);
  auto loaded = LoadAgentOverride(workers, "w-1002");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->content_hashes, std::vector<std::string>{"sha256:x"});

  ASSERT_TRUE(SaveAgentOverride(workers, "w-1002", AgentOverride{}));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(*LoadAgentOverride(workers, "w-1002"));

  ASSERT_TRUE(mkdirAll(pathDir(path), 0700));
  ASSERT_TRUE(writeFileAtomic(path, "{nope", 0600));
  auto broken = LoadAgentOverride(workers, "w-1002");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("audit: parse " + path + ": ")) << broken.error().message;
  ASSERT_TRUE(writeFileAtomic(path, R"({"rules_override":[{"id":"custom.x"}]})", 0600));
  EXPECT_EQ(LoadAgentOverride(workers, "w-1002").error().message,
            "audit: agent override rules_override[0]: unknown rule \"custom.x\"");

  for (std::string bad : {"..", "a\\b", "a/b"}) {
    auto l = LoadAgentOverride(workers, bad);
    ASSERT_TRUE(l);
    EXPECT_FALSE(*l);
    EXPECT_FALSE(SaveAgentOverride(workers, bad, o));
  }
  EXPECT_EQ(SaveAgentOverride(workers, "", o).error().message, "audit: empty agent_id");
}

}  // namespace policy_test
}  // namespace zanu::audit
