#include <gtest/gtest.h>

#include "history/snapshot_records.h"

namespace zanu {
namespace {

aiGatewayCurrentSnapshot bodyOf(const char* body) {
  aiGatewayCurrentSnapshot c;
  c.body = Json::parse(body);
  return c;
}

std::vector<aiGatewayMessageRecord> recordsOf(const char* body, const aiGatewayReplySnapshot& reply = {}) {
  return agentInspectorBuildSnapshotHistory(bodyOf(body), reply);
}

TEST(SnapshotRecords, OneExchangeWithThinkingToolAndAnswer) {
  auto recs = recordsOf(R"({"messages":[
    {"role":"user","content":"Fix the test"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"looking"},
      {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},
    {"role":"assistant","content":"Done."}]})");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Q, "Fix the test");
  EXPECT_EQ(recs[0].Thinking, "plan\n\nlooking");
  EXPECT_EQ(recs[0].A, "Done.");
  ASSERT_EQ(recs[0].ToolCalls.size(), 1u);
  EXPECT_EQ(recs[0].ToolCalls[0].name, "Bash");
  EXPECT_EQ(recs[0].ToolCalls[0].input, R"({"command":"make test"})");
  EXPECT_EQ(recs[0].ToolCalls[0].output, "ok");
}

TEST(SnapshotRecords, ItemRules) {
  // Results alone, or next to text, open no record; items before the first question drop.
  auto recs = recordsOf(R"({"messages":[
    {"role":"assistant","content":"early"},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"lost"}]},
    {"role":"user","content":"Q1"},
    {"role":"assistant","content":"same"},
    {"role":"assistant","content":"same"},
    {"role":"user","content":[{"type":"text","text":"not a question"},{"type":"tool_result","tool_use_id":"z","content":"r"}]}]})");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Q, "Q1");
  EXPECT_EQ(recs[0].A, "same");

  // Responses commentary goes to thinking, plain output_text to the answer.
  auto resp = recordsOf(R"({"input":[
    {"role":"user","content":[{"type":"input_text","text":"Q"}]},
    {"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"thinking aloud"}]},
    {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
    {"type":"function_call_output","call_id":"c1","output":"a.txt"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"answer"}]}]})");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].Thinking, "thinking aloud");
  EXPECT_EQ(resp[0].A, "answer");
  ASSERT_EQ(resp[0].ToolCalls.size(), 1u);
  EXPECT_EQ(resp[0].ToolCalls[0].output, "a.txt");
}

TEST(SnapshotRecords, ToolStepsWithoutIDAndJoinedOutputs) {
  aiGatewayMessageRecord rec;
  agentInspectorToolIndex index;
  auto step = [](const char* id, const char* name, const char* in, const char* out) {
    return Json{{"tool_id", id}, {"tool_name", name}, {"input", in}, {"output", out}};
  };
  agentInspectorMergeHistoryToolStep(nullptr, index, step("", "Bash", "ls", ""));  // no record: nothing
  agentInspectorMergeHistoryToolStep(&rec, index, step("", "Bash", "ls", ""));
  agentInspectorMergeHistoryToolStep(&rec, index, step("", "Bash", "", "out"));   // fits the first
  agentInspectorMergeHistoryToolStep(&rec, index, step("", "Bash", "pwd", ""));   // conflicts: new
  agentInspectorMergeHistoryToolStep(&rec, index, step("id", "Read", "a", "one"));
  agentInspectorMergeHistoryToolStep(&rec, index, step("id", "", "", "two"));
  ASSERT_EQ(rec.ToolCalls.size(), 3u);
  EXPECT_EQ(rec.ToolCalls[0].output, "out");
  EXPECT_EQ(rec.ToolCalls[1].input, "pwd");
  EXPECT_EQ(rec.ToolCalls[2].output, "one\n\ntwo");
  // A joined text past 12000 characters is cut.
  agentInspectorMergeHistoryToolStep(&rec, index, step("id", "", "", std::string(12000, 'x').c_str()));
  EXPECT_EQ(rec.ToolCalls[2].output, ("one\n\ntwo\n\n" + std::string(12000 - 10, 'x')) + "... [truncated]");
}

TEST(SnapshotRecords, LiveReplyMergesOrAppends) {
  const char* body = R"({"messages":[{"role":"user","content":"Fix It"},{"role":"assistant","content":"old"}]})";
  aiGatewayReplySnapshot reply;
  reply.answer = "new";
  reply.updated_at = "2026-01-01T00:00:05Z";
  reply.models = {"m1"};
  auto cur = bodyOf(R"({"messages":[{"role":"user","content":"Fix It"},{"role":"assistant","content":"old"},{"role":"user","content":"  fix   it "}]})");
  auto merged = agentInspectorBuildSnapshotHistory(cur, reply);
  // The live question matches the last record's (case and spaces aside): merged into it.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].A, "new");
  EXPECT_EQ(merged[1].Model, "m1");
  EXPECT_EQ(merged[1].ATime, "2026-01-01T00:00:05Z");

  // No question on file: the live reply is a record of its own, with its time and model.
  auto appended = agentInspectorBuildSnapshotHistory(bodyOf("{}"), reply);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].Q, "");
  EXPECT_EQ(appended[0].A, "new");
  EXPECT_EQ(appended[0].Model, "m1");
  EXPECT_EQ(appended[0].ATime, "2026-01-01T00:00:05Z");

  EXPECT_EQ(agentInspectorBuildSnapshotHistory(bodyOf(body), {}).size(), 1u);  // empty live record adds nothing
}

TEST(SnapshotRecords, CanonicalQuestions) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"intro\nQ\nWhat is X?\nA\nanswer", "What is X?"},
      {"Q\n\n\nmore", ""},
      {"  plain text  ", "plain text"},
      {"Q\nline one\nline two\n模型: m", "line one\nline two"},
      {"Q", "Q"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentInspectorCanonicalQuestion(c.text), c.want) << c.text;
  EXPECT_EQ(agentInspectorNormalizeQuestion("  Hello\t  WORLD  Ä"), "hello world ä");
}

TEST(SnapshotRecords, MergeWindowAndCollapse) {
  aiGatewayMessageRecord a{"Same", "first", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "", "", {}};
  aiGatewayMessageRecord b = a;
  b.A = "second";
  b.QTime = "2026-01-01T00:10:00Z";
  b.ATime = "2026-01-01T00:20:00Z";
  EXPECT_TRUE(agentInspectorShouldMergeHistoryRecord(a, b));  // exactly 1200 s
  b.ATime = "2026-01-01T00:20:01Z";
  EXPECT_FALSE(agentInspectorShouldMergeHistoryRecord(a, b));
  b.ATime = "not a time";
  b.QTime = "";
  EXPECT_TRUE(agentInspectorShouldMergeHistoryRecord(a, b));
  aiGatewayMessageRecord empty;
  EXPECT_FALSE(agentInspectorShouldMergeHistoryRecord(empty, empty));

  b.ATime = "2026-01-01T00:05:00Z";
  auto collapsed = agentInspectorCollapseHistoryRecords({a, b});
  ASSERT_EQ(collapsed.size(), 1u);
  EXPECT_EQ(collapsed[0].Q, "Same");
  EXPECT_EQ(collapsed[0].QTime, "2026-01-01T00:00:00Z");
  EXPECT_EQ(collapsed[0].A, "second");
}

TEST(SnapshotRecords, ToolCallUnionAndCompactText) {
  std::vector<aiGatewayMessageToolCall> first{{"a", "1", "", 0}, {"a", "1", "", 0}};
  std::vector<aiGatewayMessageToolCall> second{{"a", " 1 ", "", 3}, {"b", "", "", 2}, {"b", "", "", 2}};
  auto u = agentInspectorMergeToolCalls(first, second);
  ASSERT_EQ(u.size(), 3u);  // duplicates inside first stay; second's known key skipped
  EXPECT_EQ(u[2].name, "b");
  EXPECT_EQ(agentInspectorMergeToolCalls({}, second).size(), 3u);

  std::string t220(220, 'x');
  EXPECT_EQ(agentInspectorCompactText(t220, 220), t220);
  EXPECT_EQ(agentInspectorCompactText(t220 + "y", 220), t220 + "...");
  EXPECT_EQ(agentInspectorCompactText(" a\r\n\r\nb\n\n\nc ", 0), "a\nb\n\nc");
}

}  // namespace
}  // namespace zanu
