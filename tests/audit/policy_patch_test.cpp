#include <gtest/gtest.h>

#include <thread>

#include "audit/policy_patch.h"
#include "autonomy_test_util.h"

namespace zanu::audit {
namespace policy_patch_test {

using testutil::AutonomyFixture;

class PolicyPatchTest : public AutonomyFixture {};

PolicyPatch patchOf(const std::string& json) {
  auto p = decodePolicyPatch(*parseJSON(json));
  EXPECT_TRUE(p) << json;
  return p.value_or(PolicyPatch{});
}

TEST_F(PolicyPatchTest, MergeCases) {
  Json defaults = sortedKeys(policyToJson(Policy{}));
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // none: no policy.json
    std::string patch;
    std::function<void(const Json&)> check;  // the written document
    std::string errorPrefix;                 // set: applyPatch fails and the file stays
  };
  const std::vector<Case> cases = {
      {"no file: the default policy plus the override", std::nullopt,
       R"({"rules_override":[{"id":"secret.jwt","severity":"low"}]})",
       [&](const Json& doc) {
         Json want = defaults;
         want["rules_override"] = Json::array({Json{{"id", "secret.jwt"}, {"severity", "low"}}});
         EXPECT_EQ(doc, sortedKeys(want));
       }},
      {"an override replaces the entry of its id whole",
       R"({"rules_override":[{"id":"secret.aws_akid","disabled":true},{"id":"secret.jwt","disabled":true,"severity":"low"}]})",
       R"({"rules_override":[{"id":"secret.jwt","severity":"medium"}]})",
       [](const Json& doc) {
         EXPECT_EQ(doc["rules_override"],
                   Json::parse(R"([{"disabled":true,"id":"secret.aws_akid"},{"id":"secret.jwt","severity":"medium"}])"));
       }},
      {"allow-list texts are a set; junk items are dropped", R"({"allow_list":{"paths":["/a","",5,"/b"],"note":"x"}})",
       R"({"allow_list":{"paths":["/b","/c"]}})",
       [](const Json& doc) {
         EXPECT_EQ(doc["allow_list"],
                   Json::parse(R"({"agents":null,"content_hashes":null,"note":"x","paths":["/a","/b","/c"]})"));
       }},
      {"an empty allow-list part still writes the three keys", "{}", R"({"allow_list":{}})",
       [](const Json& doc) {
         EXPECT_EQ(doc["allow_list"], Json::parse(R"({"agents":null,"content_hashes":null,"paths":null})"));
       }},
      {"a preventive part without enabled switches blocking off",
       R"({"preventive":{"enabled":true,"fail_mode":"open","extra":1}})", R"({"preventive":{"fail_mode":"closed"}})",
       [](const Json& doc) {
         EXPECT_EQ(doc["preventive"], Json::parse(R"({"enabled":false,"extra":1,"fail_mode":"closed"})"));
       }},
      {"a rules_override that is not a list gives way", R"({"rules_override":"junk"})",
       R"({"rules_override":[{"id":"secret.jwt","disabled":true}]})",
       [](const Json& doc) { EXPECT_EQ(doc["rules_override"], Json::parse(R"([{"disabled":true,"id":"secret.jwt"}])")); }},
      {"unknown keys survive", R"({"retention":{"days":7},"zz_custom":[1,2]})",
       R"({"custom_rules":[{"id":"custom.foo","severity":"medium","scan_directions":["outbound"],"match":{"type":"regex","pattern":"foo\\d+","flags":"i"}}]})",
       [](const Json& doc) {
         EXPECT_EQ(doc["retention"], Json::parse(R"({"days":7})"));
         EXPECT_EQ(doc["zz_custom"], Json::parse("[1,2]"));
         EXPECT_EQ(doc["custom_rules"], Json::parse(R"([{"id":"custom.foo","match":{"flags":"i","pattern":"foo\\d+","type":"regex"},"scan_directions":["outbound"],"severity":"medium"}])"));
       }},
      {"a file that is not JSON", "{not json", R"({"rules_override":[{"id":"secret.jwt"}]})", nullptr,
       "parse current policy: "},
      {"the writer's validation decides", "{}", R"({"rules_override":[{"id":"secret.nope"}]})", nullptr,
       "audit: rules_override[0]: unknown builtin rule id \"secret.nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(policyPath().c_str());
    if (c.existing) writePolicy(*c.existing);
    auto st = applyPatch(patchOf(c.patch));
    if (!c.errorPrefix.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message.starts_with(c.errorPrefix)) << st.error().message;
      EXPECT_EQ(readFile(policyPath()), c.existing);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    std::string text = *readFile(policyPath());
    auto doc = parseJSON(text);
    ASSERT_TRUE(doc);
    // Written two-space indented with every object's keys in order.
    EXPECT_EQ(text, toJSONIndent(sortedKeys(*doc), true));
    c.check(*doc);
  }
}

TEST(PolicyPatchMerge, ItemsWithoutIdNeverReplaceEachOther) {
  std::vector<Json> existing{Json{{"x", 1}}, Json{{"id", "a"}, {"v", 1}}};
  std::vector<Json> added{Json{{"x", 2}}, Json{{"id", "a"}, {"v", 2}}, Json{{"id", ""}, {"x", 3}}};
  EXPECT_EQ(mergeByIDList(existing, added),
            Json::parse(R"([{"x":1},{"id":"a","v":2},{"x":2},{"id":"","x":3}])"));
}

// Concurrent writers of the policy file: every addition survives.
TEST_F(PolicyPatchTest, ConcurrentWritersLoseNoChange) {
  writePolicy("{}");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([i] {
      PolicyPatch p;
      p.allow_list = AllowList{{"/p" + std::to_string(i)}, {}, {}};
      EXPECT_TRUE(applyPatch(p));
    });
    threads.emplace_back([i] { EXPECT_TRUE(AddToAllowList("agent", "w-" + std::to_string(2000 + i))); });
  }
  for (auto& t : threads) t.join();
  auto doc = parseJSON(*readFile(policyPath()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["allow_list"]["paths"].size(), 6u) << (*doc)["allow_list"];
  EXPECT_EQ((*doc)["allow_list"]["agents"].size(), 6u) << (*doc)["allow_list"];
}

}  // namespace policy_patch_test
}  // namespace zanu::audit
