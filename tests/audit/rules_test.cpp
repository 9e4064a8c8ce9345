#include <gtest/gtest.h>

#include <sys/stat.h>

#include "audit/policy.h"
#include "audit/rules.h"
#include "audit/scanner.h"
#include "audit_test_util.h"

namespace zanu::audit {
namespace rules_test {

const BuiltinRule& rule(const std::vector<BuiltinRule>& rules, const std::string& id) {
  for (const auto& r : rules)
    if (r.ID == id) return r;
  throw std::runtime_error("no rule " + id);
}

struct Hit {
  int64_t start, end;
  std::string preview;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << h.start << "," << h.end << "," << h.preview << "}";
}

std::vector<Hit> hits(const std::vector<Span>& spans) {
  std::vector<Hit> out;
  for (const auto& s : spans) out.push_back({s.start, s.end, s.preview});
  return out;
}

const std::string kDistinct40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
const std::string kAWSSecret = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12";

TEST(RulesTest, EachBuiltinDetectorHitsAndMisses) {
  auto rules = BuiltinRules();
  ASSERT_EQ(rules.size(), 10u);
  struct Row {
    std::string rule, input;
    std::vector<Hit> want;
  };
  std::vector<Row> rows{
      {"secret.private_key", "x\n-----BEGIN RSA PRIVATE KEY-----\nMII", {{2, 33, "----****----"}}},
      {"secret.private_key", "-----BEGIN PRIVATE KEY-----", {{0, 27, "----****----"}}},
      {"secret.private_key", "-----BEGIN PUBLIC KEY-----", {}},
      {"secret.aws_akid", "id=AKIAABCDEFGHIJKLMNOP;", {{3, 23, "AKIA****MNOP"}}},
      {"secret.aws_akid", "xASIAABCDEFGHIJKLMNOPQ", {{1, 21, "ASIA****MNOP"}}},
      {"secret.aws_akid", "AKIAabcdefghijklmnop", {}},
      {"secret.aws_secret", "secret_access_key=" + kAWSSecret, {{18, 58, "wJal****EY12"}}},
      {"secret.aws_secret", "AKIAABCDEFGHIJKLMNOP " + std::string(150, '.') + " " + kAWSSecret,
       {{172, 212, "wJal****EY12"}}},
      {"secret.aws_secret", "plain words " + kAWSSecret, {}},
      {"secret.jwt", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3", {{2, 63, "eyJh****P4J3"}}},
      {"secret.jwt", "eyJhbGc.eyJzdWIiOiIx.dozjgNryP4J3", {}},
      {"secret.bearer_token", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz", {{15, 48, "Bear****wxyz"}}},
      {"secret.bearer_token", "Authorization: bearer abcdefghijklmnopqrstuvwxyz", {}},
      {"secret.high_entropy", "token " + kDistinct40, {{6, 46, "ABCD****klmn"}}},
      {"secret.high_entropy", "token=" + kDistinct40, {{0, 46, "toke****klmn"}}},
      {"secret.high_entropy", "plain words in prose. " + kDistinct40, {}},
      {"secret.high_entropy", "token " + kDistinct40.substr(0, 22), {}},
      {"pii.id_card_cn", "id 11010519491231002X.", {{3, 21, "1101****002X"}}},
      {"pii.id_card_cn", "11010519491231002x", {{0, 18, "1101****002x"}}},
      {"pii.id_card_cn", "110105194912310021", {}},
      {"pii.bank_card", "card 4111111111111111 ok", {{5, 21, "4111****1111"}}},
      {"pii.bank_card", "abc4111111111111111", {}},
      {"pii.bank_card", "4111111111111112", {}},
      {"pii.phone_cn", "13812345678,13912345678", {{0, 11, "1381****5678"}}},
      {"pii.phone_cn", "tel:13812345678", {{4, 15, "1381****5678"}}},
      {"pii.phone_cn", "213812345678", {}},
      {"network.private_ip", "at 10.999.999.999 now", {{3, 17, "10.9****.999"}}},
      {"network.private_ip", "192.168.1.1", {{0, 11, "192.****.1.1"}}},
      {"network.private_ip", "110.1.2.3 172.32.0.1", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule + " on " + row.input);
    EXPECT_EQ(hits(rule(rules, row.rule).Detect(row.input)), row.want);
  }
  EXPECT_LT(shannonEntropy(kDistinct40.substr(0, 22)), 4.5);
  EXPECT_EQ(shannonEntropy(""), 0);
}

TEST(RulesTest, DictionaryWordsAndMasking) {
  auto d = dictDetect({"alpha", "", "supersecretword", "alpha"});
  auto got = hits(d("alpha supersecretword alphaalpha"));
  std::vector<Hit> want{{0, 5, "alpha"},  {22, 27, "alpha"}, {27, 32, "alpha"}, {6, 21, "supe****word"},
                        {0, 5, "alpha"},  {22, 27, "alpha"}, {27, 32, "alpha"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(maskPreview("12345678"), "12345678");
  EXPECT_EQ(maskPreview("123456789"), "1234****6789");
}

TEST(RulesTest, RuleSetsFromPolicies) {
  auto builtin = BuiltinRules();
  Policy p;
  p.rules_override = {{"secret.jwt", true, "", ""}, {"pii.phone_cn", false, "", "notify"},
                      {"secret.aws_akid", false, "critical", ""}};
  CustomRule c;
  c.id = "custom.x";
  c.severity = "high";
  c.scan_directions = {"outbound"};
  c.match = {"regex", "abc", "i", ""};
  p.custom_rules = {c};
  auto set = BuildRuleSet(builtin, &p);
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->Rules.size(), 10u);  // nine built-in, one custom
  EXPECT_EQ(set->Rules[1].ID, "secret.aws_akid");
  EXPECT_EQ(set->Rules[1].Severity, "critical");
  EXPECT_EQ(set->Rules[7].ID, "pii.phone_cn");
  EXPECT_EQ(set->Rules[7].Severity, "low");  // an empty severity leaves it
  EXPECT_EQ(set->Rules[7].DefaultAction, "notify");
  EXPECT_EQ(set->Rules[9].Category, "custom");
  EXPECT_EQ(set->Rules[9].DefaultAction, "log");
  EXPECT_EQ(hits(set->Rules[9].Detect("xABCx")), (std::vector<Hit>{{1, 4, "ABC"}}));

  p.custom_rules[0].match = {"regex", "(", "", ""};
  auto bad = BuildRuleSet(builtin, &p);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("audit: custom_rules[custom.x]: ")) << bad.error().message;
  p.custom_rules[0].match = {"glob", "", "", ""};
  EXPECT_EQ(BuildRuleSet(builtin, &p).error().message, "audit: custom_rules[custom.x]: unknown match.type \"glob\"");
}

TEST(RulesTest, DictionaryFilesAreReadSafely) {
  testutil::AuditHome home;
  std::string dict = home.home() + "/words.txt";
  ASSERT_TRUE(writeFileAtomic(dict, "# comment\n  alpha  \n\nbeta\nalpha\n", 0600));
  auto words = loadDictFile("~/words.txt");
  ASSERT_TRUE(words) << words.error().message;
  EXPECT_EQ(*words, (std::vector<std::string>{"alpha", "beta", "alpha"}));

  // A FIFO would block every reload: refused at once, and the scanner keeps its rules.
  std::string fifo = home.home() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = loadDictFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "audit: dict_file " + fifo + ": not a regular file");
  BuiltinScanner scanner;
  Policy p;
  CustomRule c;
  c.id = "custom.words";
  c.severity = "low";
  c.scan_directions = {"outbound"};
  c.match = {"dict_file", "", "", fifo};
  p.custom_rules = {c};
  EXPECT_FALSE(scanner.SetPolicy(&p));
  EXPECT_EQ(scanner.RuleCount(), 10);
  p.custom_rules[0].match.path = dict;
  EXPECT_TRUE(scanner.SetPolicy(&p));
  EXPECT_EQ(scanner.RuleCount(), 11);
}

}  // namespace rules_test
}  // namespace zanu::audit
