#include <gtest/gtest.h>

#include "audit/policy.h"
#include "audit/redact.h"
#include "audit/scanner.h"
#include "base/json.h"

namespace zanu::audit {
namespace scanner_test {

const std::string kAKID = "AKIAABCDEFGHIJKLMNOP";
const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3";

struct Got {
  std::string rule, path, context;
  int64_t start = 0;
};

std::vector<Got> flatten(const std::vector<Finding>& fs) {
  std::vector<Got> out;
  for (const auto& f : fs)
    for (const auto& s : f.spans) out.push_back({f.rule_id, s.path, s.context, s.start});
  return out;
}

std::vector<Got> only(const std::vector<Got>& all, const std::string& rule) {
  std::vector<Got> out;
  for (const auto& g : all)
    if (g.rule == rule) out.push_back(g);
  return out;
}

TEST(ScannerTest, JSONAwareScanning) {
  BuiltinScanner sc;
  std::string big(300, 'A');
  std::string small(200, 'A');
  std::string b64;  // what a real signature or image looks like
  for (int i = 0; i < 12; i++) b64 += "Ab3+/9Xz";
  struct Row {
    std::string name, body, direction;
    size_t akids;          // secret.aws_akid spans expected
    std::string path;      // of the first, when any
    std::string context;   // of the first ("*": any non-empty)
  };
  std::vector<Row> rows{
      {"plain JSON", R"({"messages":[{"content":"key )" + kAKID + R"( here"}]})", "outbound", 1,
       ".messages[0].content", R"(:"key AKIA****MNOP here")"},
      {"leading space", R"( {"a":")" + kAKID + R"("})", "outbound", 1, "", ""},
      {"image data over 256 bytes skipped",
       R"({"messages":[{"content":[{"type":"text","text":"hi"},{"source":{"data":")" + big + kAKID + R"("}}]}]})",
       "outbound", 0, "", ""},
      {"image data of 256 bytes or less scanned",
       R"({"messages":[{"content":[{"type":"text","text":"hi"},{"source":{"data":")" + small + kAKID + R"("}}]}]})",
       "outbound", 1, ".messages[0].content[1].source.data", "*"},
      {"data without .source scanned", R"({"x":{"data":")" + big + kAKID + R"("}})", "outbound", 1, ".x.data", "*"},
      {"base64 signature skipped", R"({"signature":")" + b64 + kAKID + R"("})", "outbound", 0, "", ""},
      {"signature holding text scanned", R"({"signature":"key )" + kAKID + R"( and more"})", "outbound", 1,
       ".signature", "*"},
      {"signature holding only a key id scanned", R"({"signature":")" + kAKID + R"("})", "outbound", 1, ".signature",
       "*"},
      {"base64 image url skipped", R"({"url":"data:image/png;base64,)" + b64 + kAKID + R"("})", "outbound", 0, "", ""},
      {"image url holding text scanned", R"({"url":"data:image/png;base64,x )" + b64 + kAKID + R"("})", "outbound", 1,
       ".url", "*"},
      {"url naming an image elsewhere scanned", R"({"url":"https://x/?q=data:image/png;base64,)" + kAKID + R"("})",
       "outbound", 1, ".url", "*"},
      {"image data of text scanned",
       R"({"messages":[{"content":[{"source":{"data":"key )" + big + " " + kAKID + R"("}}]}]})", "outbound", 1,
       ".messages[0].content[0].source.data", "*"},
      {"url without an image scanned", R"({"url":"https://x/)" + kAKID + R"("})", "outbound", 1, ".url", "*"},
      {"cut JSON scanned whole", R"({"a":")" + kAKID + R"(", "b": [)", "outbound", 1, "", ""},
      {"key id in an object key", R"({")" + kAKID + R"(":1})", "outbound", 1, "", ""},
      {"no match across a removed field", R"({"a":"AKIAABCDEF","signature":")" + b64 + R"(","b":"GHIJKLMNOP"})",
       "outbound", 0, "", ""},
      {"direction with a capital", R"({"a":")" + kAKID + R"("})", "Outbound", 0, "", ""},
      {"empty direction", R"({"a":")" + kAKID + R"("})", "", 0, "", ""},
      {"inbound is not scanned for key ids", R"({"a":")" + kAKID + R"("})", "inbound", 0, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = only(flatten(sc.Scan(row.body, row.direction, nullptr)), "secret.aws_akid");
    ASSERT_EQ(got.size(), row.akids);
    if (got.empty()) continue;
    EXPECT_EQ(got[0].path, row.path);
    if (row.context == "*") EXPECT_FALSE(got[0].context.empty());
    else EXPECT_EQ(got[0].context, row.context);
    EXPECT_EQ(row.body.substr(got[0].start, kAKID.size()), kAKID);  // offsets are the body's
  }
  // Everything found is also reported with an empty result list, never absent.
  EXPECT_TRUE(sc.Scan("{}", "outbound", nullptr).empty());
}

// Escapes inside JSON strings hide nothing: the rules run on every string's decoded value, and
// each hit maps back to the raw bytes that spell it, whole escapes included.
TEST(ScannerTest, EscapedSecretsAreFoundInlineAndInTheFullScan) {
  BuiltinScanner sc;
  struct Row {
    std::string name, body, rule, raw, path;
  };
  const std::string akid = R"(AKIA\u0041BCDEFGHIJKLMNOP)";
  const std::string header = R"(-----BEGIN RSA PRIVATE\u0020KEY-----)";
  std::vector<Row> rows{
      {"key id with an escaped letter", R"({"messages":[{"content":"key )" + akid + R"( end"}]})", "secret.aws_akid",
       akid, ".messages[0].content"},
      {"key id whose first letter is escaped", R"({"a":"x \u0041KIAABCDEFGHIJKLMNOP"})", "secret.aws_akid",
       R"(\u0041KIAABCDEFGHIJKLMNOP)", ".a"},
      {"private key header with an escaped blank", R"({"a":"pem )" + header + R"(\nMIIE\n"})", "secret.private_key",
       header, ".a"},
      {"escapes before the hit shift nothing", R"({"a":"\u00e9\ud83d\ude00\n\"q\" )" + akid + R"("})",
       "secret.aws_akid", akid, ".a"},
      {"escaped key id in a signature", R"({"signature":")" + akid + R"("})", "secret.aws_akid", akid, ".signature"},
      {"JSON after white space", R"(  {"a":"k )" + akid + R"("})", "secret.aws_akid", akid, ""},
      {"cut JSON with a stray backslash", R"({"a":"\q k )" + akid + R"( and)", "secret.aws_akid", akid, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool inl : {false, true}) {
      auto fs = inl ? sc.ScanInline(row.body, "outbound", nullptr) : sc.Scan(row.body, "outbound", nullptr);
      auto got = only(flatten(fs), row.rule);
      ASSERT_EQ(got.size(), 1u) << (inl ? "inline" : "full");
      EXPECT_EQ(got[0].path, row.path);
      const Finding* f = nullptr;
      for (const auto& x : fs)
        if (x.rule_id == row.rule) f = &x;
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(row.body.substr(f->spans[0].start, f->spans[0].end - f->spans[0].start), row.raw);
    }
  }
  // Hundreds of hits deep in one long escaped value each map to their own raw bytes.
  std::string many = R"({"a":")";
  for (int i = 0; i < 300; i++) many += R"(\n\u00e9 )" + akid;
  many += R"("})";
  auto fs = sc.Scan(many, "outbound", nullptr);
  auto hits = only(flatten(fs), "secret.aws_akid");
  ASSERT_EQ(hits.size(), kMaxSpansPerFinding);
  for (const auto& f : fs)
    if (f.rule_id == "secret.aws_akid") {
      EXPECT_EQ(f.match_count, 300);
      for (const auto& sp : f.spans) EXPECT_EQ(many.substr(sp.start, sp.end - sp.start), akid);
    }
  // Redacted over its raw bytes, the body stays JSON and its decoded text holds no key.
  std::string body = rows[0].body;
  std::string red = RedactPayload(body, sc.ScanInline(body, "outbound", nullptr));
  auto j = parseJSON(red);
  ASSERT_TRUE(j) << red;
  EXPECT_EQ((*j)["messages"][0]["content"], "key [REDACTED:secret.aws_akid] end");
  // A private key whose closing line is escaped too: the block goes to the end of its string.
  std::string pem = R"({"a":"pem )" + header + R"(\nMIIE\n-----END RSA PRIVATE\u0020KEY-----\n","b":"kept"})";
  red = RedactPayload(pem, sc.ScanInline(pem, "outbound", nullptr));
  j = parseJSON(red);
  ASSERT_TRUE(j) << red;
  EXPECT_EQ((*j)["a"], "pem [REDACTED:secret.private_key]");
  EXPECT_EQ((*j)["b"], "kept");
}

TEST(ScannerTest, DisabledPolicyAndTheInlineSubset) {
  BuiltinScanner sc;
  Policy off;
  off.enabled = false;
  std::string body = "-----BEGIN RSA PRIVATE KEY----- " + kAKID + " " + kJWT;
  EXPECT_TRUE(sc.Scan(body, "outbound", &off).empty());
  EXPECT_TRUE(sc.ScanInline(body, "outbound", &off).empty());
  auto all = sc.Scan(body, "outbound", nullptr);
  auto inl = sc.ScanInline(body, "outbound", nullptr);
  std::vector<std::string> inlIDs;
  for (auto& f : inl) inlIDs.push_back(f.rule_id);
  EXPECT_EQ(inlIDs, (std::vector<std::string>{"secret.private_key", "secret.aws_akid"}));
  EXPECT_GT(all.size(), inl.size());
  EXPECT_EQ(inl[0].rule_version, "2026.05.15-skeleton");
}

TEST(ScannerTest, BearerJWTGivesTwoFindingsWithOnePath) {
  BuiltinScanner sc;
  std::string body = R"({"headers":{"authorization":"Bearer )" + kJWT + R"("}})";
  auto got = flatten(sc.Scan(body, "outbound", nullptr));
  auto bearer = only(got, "secret.bearer_token");
  auto jwt = only(got, "secret.jwt");
  ASSERT_EQ(bearer.size(), 1u);
  ASSERT_EQ(jwt.size(), 1u);
  EXPECT_EQ(bearer[0].path, ".headers.authorization");
  EXPECT_EQ(jwt[0].path, ".headers.authorization");
  EXPECT_NE(bearer[0].context, jwt[0].context);
}

TEST(ScannerTest, ContextsAreCutMarkedAndSanitized) {
  std::string body = std::string(50, 'L') + "SECRETVALUE1" + std::string(50, 'R');
  EXPECT_EQ(matchContext(body, 0, body.size(), 50, 62),
            "…" + std::string(40, 'L') + "SECR****LUE1" + std::string(40, 'R') + "…");
  EXPECT_EQ(matchContext(body, 45, 70, 50, 62), std::string(5, 'L') + "SECR****LUE1" + std::string(8, 'R'));
  EXPECT_EQ(matchContext(body, 60, 70, 50, 62), "");
  EXPECT_EQ(sanitizeContext(" a\\nb\tc\x01\xff "), "a\\nb c");
  std::string longer(300, 'x');
  EXPECT_EQ(sanitizeContext(longer), std::string(220, 'x') + "…");
}

TEST(ScannerTest, ManyHitsKeepTheirCountButAHundredSpans) {
  BuiltinScanner sc;
  std::string body;
  for (int i = 0; i < 5000; i++) body += "13812345678, ";
  auto fs = sc.Scan(body, "outbound", nullptr);
  const Finding* phone = nullptr;
  for (auto& f : fs)
    if (f.rule_id == "pii.phone_cn") phone = &f;
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->match_count, 5000);
  EXPECT_EQ(phone->spans.size(), 100u);
}

TEST(ScannerTest, TheStringIndexFollowsPathsAndRefusesBrokenJSON) {
  auto idx = indexJSONStrings(R"({"a":[{"b":"x"},"y",1,{"c\u0041":"z"}],"d":"w"})");
  ASSERT_TRUE(idx);
  std::vector<std::string> paths;
  for (auto& r : *idx) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".a[0].b", ".a[1]", ".a[3].cA", ".d"}));
  EXPECT_EQ((*idx)[0].start, 10u);  // from the end of the key, so the ":" is inside
  for (std::string bad : {R"({"a":"x",})", R"({"a" "x"})", R"({"a":"x"}})", R"(["a",,"b"])", R"({"a":tru})",
                          "{\"a\":\"\x01\"}", R"({"a":"\q"})", R"({1:"x"})"})
    EXPECT_FALSE(indexJSONStrings(bad)) << bad;
}

}  // namespace scanner_test
}  // namespace zanu::audit
