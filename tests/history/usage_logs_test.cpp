#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "history/usage_logs.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  for (auto& l : splitString(readFile(path).value_or(""), "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(JSONEstimates, HashAndTokens) {
  EXPECT_EQ(hashJSON(Json(nullptr)), "");
  EXPECT_EQ(hashJSON(Json::parse(R"({"a":1,"b":[1,2]})")), hashJSON(Json::parse(R"({"b":[1,2],"a":1})")));
  EXPECT_NE(hashJSON(Json::parse(R"({"a":1})")), hashJSON(Json::parse(R"({"a":2})")));
  // FNV-1a 64 of the encodings (worked out apart from this code); the first has a leading zero.
  EXPECT_EQ(hashJSON(Json("")), "07cc7607b4949e25");
  EXPECT_EQ(hashJSON(Json::parse(R"({"a":1.0})")), "9c3e82dd6fcae8b1");
  for (const char* v : {"1", "\"x\"", "[]", "{\"k\":\"<&>\"}"}) {
    std::string h = hashJSON(Json::parse(v));
    EXPECT_EQ(h.size(), 16u) << v;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
  }

  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "漢";
  const std::vector<std::pair<Json, int64_t>> cases = {
      {Json("abc"), 1}, {Json(7), 1}, {Json(cjk), 20}, {Json(nullptr), 0},
      {Json(std::string(40, 'a')), 10},  // 42 narrow code points
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(estJSONTokens(v), want) << v.dump();

  // Counted over the sorted encoding, rune by rune: member order and the byte-wise fast path
  // for ASCII change nothing.
  auto bySortedRunes = [](const Json& v) {
    std::string enc = toJSONSorted(v);
    int64_t narrow = 0, wide = 0;
    for (const RuneStep& r : runesOf(enc)) ((r.valid ? r.rune : 0xFFFD) >= 0x2E80 ? wide : narrow)++;
    int64_t est = narrow / 4 + static_cast<int64_t>(static_cast<double>(wide) / 1.5);
    return est == 0 && !enc.empty() ? int64_t{1} : est;
  };
  const std::vector<Json> values = {
      Json::parse(R"({"zeta":"漢字かな","alpha":[1,2.5,{"y":"é€","b":"😀"}],"mid":{"q":null,"a":true}})"),
      Json::parse(R"([{"b":"\u2e7f\u2e80","a":"tab\there"},"plain ascii text that runs on"])"),
      Json(std::string("bad \xff\xfe bytes and \xe6\xbc")),
      Json(std::string(1000, 'x') + cjk),
      // Every escape the writer makes, numbers of each kind, empty containers: the estimate
      // is counted from the value, and must match the encoding's count.
      Json(std::string("q\"b\\s/<t>&\b\f\n\r\t\x01\x1f\x7f\u2028\u2029 \xc3\xa9 \xf0\x9f\x98\x80")),
      Json::parse(R"([0,-7,18446744073709551615,-9223372036854775808,1.5,-0.0,1e21,1e-7,0.1,true,false,null,[],{},[[]],{"":{}}])"),
      Json{{"k\x01<", Json::array({Json::object(), "\xff"})}, {"\u2028", 2.5}},
      Json(std::nan("")),
  };
  for (const auto& v : values) EXPECT_EQ(estJSONTokens(v), bySortedRunes(v)) << v.dump();
}

// Lines are written field by field, without the record's Json value: they must be the bytes
// of that value's encoding, escapes and number forms included.
TEST(UsageLogs, LinesAreTheRecordsEncodings) {
  agentUsageLogRecord bare;
  agentUsageLogRecord full;
  full.ts = "2026-12-14T12:00:00.5+08:00";
  full.conversation_id = "c<1>&\"q\"\\";
  full.turn_id = "t\x01\n";
  full.request_id = "r\xff";
  full.provider = "prov\u2028";
  full.model = "模型 😀";
  full.status = "cut";
  full.status_code = -1;
  full.reply_start_ms = 12;
  full.latency_ms = 9223372036854775807;
  full.input_tokens = 1;
  full.output_tokens = 2;
  full.cache_read_input_tokens = 3;
  full.cache_creation_input_tokens = 4;
  full.total_tokens = 10;
  full.cost_credit = 0.1;
  agentUsageLogRecord odd = full;
  odd.cost_credit = std::nan("");
  agentUsageLogRecord big = full;
  big.cost_credit = 1e21;
  for (const auto& r : {bare, full, odd, big}) EXPECT_EQ(r.toLine(), toJSON(r.toJson()));

  agentCompositionRecord c;
  EXPECT_EQ(c.toLine(), toJSON(c.toJson()));
  c.ts = "x";
  c.request_id = "id\t";
  c.system_hash = "07cc7607b4949e25";
  c.tools_count = 40;
  c.history_est = -5;
  for (double rate : {0.0, 0.5, 1e-7, 1.0 / 3, -0.0}) {
    c.hit_rate = rate;
    EXPECT_EQ(c.toLine(), toJSON(c.toJson())) << rate;
  }
}

TEST(UsageLogs, AppendsWithOmissionRules) {
  test::TempHome home;
  agentUsageLogRecord bare;
  bare.ts = "2026-12-14T12:00:00+08:00";
  aiGatewayAppendUsageLog(" w-1001 ", bare);
  agentUsageLogRecord full;
  full.conversation_id = "c";
  full.turn_id = "t";
  full.request_id = "r";
  full.provider = "p";
  full.model = "m";
  full.status = "completed";
  full.status_code = 200;
  full.reply_start_ms = 5;
  full.latency_ms = 9;
  full.input_tokens = 10000;
  full.output_tokens = 2;
  full.cache_read_input_tokens = 8000;
  full.cache_creation_input_tokens = 1;
  full.total_tokens = 10002;
  full.cost_credit = 0.5;
  aiGatewayAppendUsageLog("w-1001", full);

  auto got = lines(aiGatewayHistoryDir("w-1001") + "/usage.jsonl");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            R"({"ts":"2026-12-14T12:00:00+08:00","reply_start_ms":0,"latency_ms":0,"input_tokens":0,)"
            R"("output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"total_tokens":0})");
  auto second = Json::parse(got[1]);
  std::vector<std::string> keys;
  for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(joinStrings(keys, ","),
            "ts,conversation_id,turn_id,request_id,provider,model,status,status_code,reply_start_ms,latency_ms,"
            "input_tokens,output_tokens,cache_read_input_tokens,cache_creation_input_tokens,total_tokens,cost_credit");
  // A blank time stamp is filled with the local time and its zone.
  std::string ts = second["ts"];
  EXPECT_TRUE(ts.starts_with("20")) << ts;
  EXPECT_TRUE(ts.ends_with("Z") || ts[ts.size() - 3] == ':') << ts;
}

// A caller's memo of "system" and "tools" gives the figures a fresh reading gives, turn after
// turn, whichever of the two changed or went away.
TEST(UsageLogs, CompositionMemoGivesTheFreshFigures) {
  const std::vector<std::string> bodies = {
      R"({"system":"sys","tools":[{"name":"a"}],"messages":[{"role":"user","content":"q1"}]})",
      R"({"system":"sys","tools":[{"name":"a"}],"messages":[{"role":"user","content":"q1"},{"role":"user","content":"q2"}]})",
      R"({"system":"sys","tools":[{"name":"a"},{"name":"b"}],"messages":[]})",
      R"({"system":"other","tools":[{"name":"a"},{"name":"b"}]})",
      R"({"tools":[{"name":"a"}]})",
      R"({"system":"sys"})",
      R"({"system":null,"tools":[]})",
      R"([1,2])",
  };
  agentCompositionMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : bodies) {
      Json body = Json::parse(text);
      EXPECT_EQ(agentCompositionFromBody(body, memo).toJson(), agentCompositionFromBody(body).toJson()) << text;
    }
  }
}

TEST(UsageLogs, CompositionFromTheBody) {
  test::TempHome home;
  Json body = Json::parse(R"({"system":"sys","tools":[{"name":"a"},{"name":"b"}],
      "messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})");
  auto rec = agentCompositionFromBody(body);
  EXPECT_EQ(rec.system_hash, hashJSON(Json("sys")));
  EXPECT_EQ(rec.tools_hash, hashJSON(body["tools"]));
  EXPECT_EQ(rec.first_msg_hash, hashJSON(body["messages"][0]));
  EXPECT_EQ(rec.tools_count, 2);
  EXPECT_EQ(rec.msg_count, 2);
  EXPECT_EQ(rec.history_est, estJSONTokens(body["messages"]));
  EXPECT_EQ(rec.system_est, estJSONTokens(Json("sys")));
  EXPECT_EQ(rec.tools_est, estJSONTokens(body["tools"]));
  // Blocks with members out of order and text past U+2E80: one encoding serves hash and
  // estimate both.
  Json wide = Json::parse(R"({"tools":[{"name":"t","input_schema":{"type":"object","properties":{}}}],
      "system":[{"type":"text","text":"系统提示 with ascii"}],"messages":[]})");
  auto w = agentCompositionFromBody(wide);
  EXPECT_EQ(w.system_hash, hashJSON(wide["system"]));
  EXPECT_EQ(w.system_est, estJSONTokens(wide["system"]));
  EXPECT_EQ(w.tools_hash, hashJSON(wide["tools"]));
  EXPECT_EQ(w.tools_est, estJSONTokens(wide["tools"]));
  EXPECT_EQ(w.first_msg_hash, "");
  EXPECT_EQ(w.history_est, estJSONTokens(Json::array()));
  auto none = agentCompositionFromBody(Json::object());
  EXPECT_EQ(none.system_hash + none.tools_hash + none.first_msg_hash, "");
  EXPECT_EQ(none.system_est + none.tools_est + none.history_est, 0);
  rec.ts = "T";
  rec.input_tokens = 10000;
  rec.cache_read_input_tokens = 8000;
  rec.hit_rate = 0.8;
  aiGatewayAppendComposition("w-2", rec);

  // A Responses body's "input" list counts as no messages; it has figures of its own, written
  // after the others and read back.
  auto empty = agentCompositionFromBody(Json::parse(R"({"input":[1]})"));
  empty.ts = "T";
  EXPECT_EQ(empty.first_input_hash, hashJSON(Json(1)));
  EXPECT_EQ(empty.input_count, 1);
  aiGatewayAppendComposition("w-2", empty);
  auto got = lines(aiGatewayHistoryDir("w-2") + "/composition.jsonl");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with(R"("input_tokens":10000,"cache_read_input_tokens":8000,"hit_rate":0.8})")) << got[0];
  EXPECT_EQ(got[1],
            R"({"ts":"T","system_hash":"","tools_hash":"","first_msg_hash":"","tools_count":0,"msg_count":0,)"
            R"("system_est":0,"tools_est":0,"history_est":0,"input_tokens":0,"cache_read_input_tokens":0,"hit_rate":0,)"
            R"("first_input_hash":")" + hashJSON(Json(1)) + R"(","input_count":1})");
  auto back = agentCompositionRead("w-2", 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first_input_hash, hashJSON(Json(1)));
  EXPECT_EQ(back[0].input_count, 1);
  EXPECT_EQ(back[1].first_input_hash, "");
  EXPECT_EQ(back[1].input_count, 0);
  Json codex = Json::parse(R"({"instructions":"i","input":[{"type":"message","role":"user","content":"q"},{"type":"reasoning"}]})");
  auto c = agentCompositionFromBody(codex);
  EXPECT_EQ(c.first_input_hash, hashJSON(codex["input"][0]));
  EXPECT_EQ(c.input_count, 2);
  EXPECT_EQ(c.first_msg_hash, "");
  EXPECT_EQ(c.msg_count, 0);
}

TEST(UsageLogs, AgentIDsThatNameNoFolderWriteNothing) {
  test::TempHome home;
  for (const char* id : {"", "   ", "../x", "a/b", ".."}) {
    aiGatewayAppendUsageLog(id, agentUsageLogRecord{});
    aiGatewayAppendComposition(id, agentCompositionRecord{});
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(home.stateRoot(), ec));
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/x", ec));
}

// A key of the wrong type counts as absent and a token count is truncated; the line still reads.
TEST(UsageLogs, ReadersTakeOddlyTypedLinesLeniently) {
  test::TempHome home;
  std::string dir = aiGatewayHistoryDir("w-1001");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(appendFile(dir + "/usage.jsonl",
                         "{\"ts\":\"a\",\"input_tokens\":1.5,\"output_tokens\":-2.9,\"total_tokens\":1e30}\n"
                         "{\"ts\":\"b\",\"status_code\":\"200\",\"model\":7,\"cost_credit\":\"x\",\"latency_ms\":[1]}\n"
                         "[1,2]\n"
                         "{\"ts\":\"c\",\"status_code\":200,\"cache_read_input_tokens\":9007199254740993}\n"));
  auto recs = agentUsageLogRead("w-1001", 0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ts, "c");
  EXPECT_EQ(recs[0].status_code, 200);
  EXPECT_EQ(recs[0].cache_read_input_tokens, 9007199254740993);
  EXPECT_EQ(recs[1].ts, "b");
  EXPECT_EQ(recs[1].status_code, 0);
  EXPECT_EQ(recs[1].model, "");
  EXPECT_EQ(recs[1].cost_credit, 0);
  EXPECT_EQ(recs[1].latency_ms, 0);
  EXPECT_EQ(recs[2].ts, "a");
  EXPECT_EQ(recs[2].input_tokens, 1);
  EXPECT_EQ(recs[2].output_tokens, -2);
  EXPECT_EQ(recs[2].total_tokens, std::numeric_limits<int64_t>::max());

  ASSERT_TRUE(appendFile(dir + "/composition.jsonl",
                         "{\"ts\":\"a\",\"system_hash\":1,\"tools_count\":2.7,\"hit_rate\":\"0.5\"}\n"
                         "{\"ts\":\"b\",\"input_tokens\":10.2,\"hit_rate\":0.25,\"msg_count\":true}\n"));
  auto comps = agentCompositionRead("w-1001", 10);
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0].ts, "b");
  EXPECT_EQ(comps[0].input_tokens, 10);
  EXPECT_EQ(comps[0].hit_rate, 0.25);
  EXPECT_EQ(comps[0].msg_count, 0);
  EXPECT_EQ(comps[1].ts, "a");
  EXPECT_EQ(comps[1].system_hash, "");
  EXPECT_EQ(comps[1].tools_count, 2);
  EXPECT_EQ(comps[1].hit_rate, 0);
}

}  // namespace
}  // namespace zanu
