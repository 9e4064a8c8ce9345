#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "base/files.h"
#include "core/db.h"
#include "gateway/history_files.h"
#include "gateway/reply_loader.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

aiGatewayCurrentSnapshot currentFor(const std::string& turn) {
  aiGatewayCurrentSnapshot c;
  c.turn_id = " " + turn + " ";
  c.conversation_id = "conv";
  c.model = " cur-model ";
  c.status = " thinking ";
  c.started_at = "2026-12-14T10:00:00Z";
  c.updated_at = "2026-12-14T10:00:09Z";
  c.active_request_ids = {"r1"};
  c.body = Json::parse(R"({"messages":[{"role":"user","content":"q"}]})");
  return c;
}

// Replaces the turn sources for one test.
class TurnSources {
 public:
  explicit TurnSources(ReplyTurnSources s) { setReplyTurnSources(std::move(s)); }
  ~TurnSources() { setReplyTurnSources({}); }
};

TEST(ReplyLoader, SourcesInOrder) {
  test::TempHome home;
  // Nothing at all: the empty record.
  auto nothing = aiGatewayLoadReplySnapshot("w-41");
  EXPECT_EQ(nothing.turn_id, "");
  EXPECT_EQ(nothing.status, "");
  EXPECT_TRUE(nothing.tool_calls.empty());
  EXPECT_TRUE(nothing.status_map.Items.empty());

  // Only current.json: its turn, status, times and model.
  auto cur = currentFor("t-cur");
  ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-41", cur).has_value());
  auto fromCurrent = aiGatewayLoadReplySnapshot("w-41");
  EXPECT_EQ(fromCurrent.turn_id, "t-cur");
  EXPECT_EQ(fromCurrent.status, "thinking");
  EXPECT_EQ(fromCurrent.started_at, "2026-12-14T10:00:00Z");
  EXPECT_EQ(fromCurrent.updated_at, "2026-12-14T10:00:09Z");
  EXPECT_EQ(fromCurrent.models, std::vector<std::string>{"cur-model"});
  EXPECT_EQ(fromCurrent.status_map.Primary, "completed");  // recomputed from the reply alone

  // A live entry wins over current.json and comes back unchanged.
  aiGatewayReplySnapshot live;
  live.turn_id = "t-live";
  live.status = "streaming";
  live.answer = "partial";
  live.status_map.Primary = "kept as stored";
  aiGatewayStoreLiveReplySnapshot("w-41", live);
  auto fromLive = aiGatewayLoadReplySnapshot("w-41");
  EXPECT_EQ(fromLive.turn_id, "t-live");
  EXPECT_EQ(fromLive.status_map.Primary, "kept as stored");

  // reply.json wins over a newer live entry, which it then replaces.
  aiGatewayReplySnapshot file;
  file.turn_id = "t-file";
  file.status = "completed";
  file.answer = "not in the light file";
  file.last_stop_reason = "tool_use";
  ASSERT_TRUE(aiGatewayWriteReplySnapshot("w-41", file).has_value());
  aiGatewayStoreLiveReplySnapshot("w-41", live);
  auto fromFile = aiGatewayLoadReplySnapshot("w-41");
  EXPECT_EQ(fromFile.turn_id, "t-file");
  EXPECT_EQ(fromFile.answer, "");
  EXPECT_EQ(fromFile.status_map.Primary, "working");  // the stop reason asks for a tool round
  EXPECT_EQ(aiGatewayGetLiveReplySnapshot("w-41")->turn_id, "t-file");
}

TEST(ReplyLoader, StoredTurns) {
  auto cur = currentFor("t9");
  struct Case {
    std::string status, want;
  };
  const std::vector<Case> cases = {
      {"Pending", "thinking"}, {" Streaming ", "Streaming"}, {"", "completed"}, {"done", "completed"},
      {"IDLE", "completed"},   {"text", "completed"},        {"failed", "failed"},
  };
  for (const auto& c : cases) {
    Json turn = {{"status", c.status}};
    EXPECT_EQ(aiGatewayBuildReplySnapshotFromTurn(turn, cur).status, c.want) << c.status;
  }
  Json turn = Json::parse(R"({"model":" turn-model ","start_ts":"1765000000","ts":1765000060.9,"credit":0.25,"a":" answer ",
      "steps":[{"type":"thinking","text":"same"},{"type":"Thinking","text":" same "},{"type":"thinking","text":"other"},
               {"type":"tool","tools":[{"tool_id":"x","name":"Read","arg":"a.txt"},{}]},{"type":"text","text":"t"},"junk"]})");
  auto r = aiGatewayBuildReplySnapshotFromTurn(turn, cur);
  EXPECT_EQ(r.turn_id, "t9");
  EXPECT_EQ(r.models, std::vector<std::string>{"turn-model"});
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(r.started_at, "2025-12-06T05:46:40Z");
  EXPECT_EQ(r.updated_at, "2025-12-06T05:47:40Z");
  EXPECT_DOUBLE_EQ(r.cost_credit, 0.25);
  EXPECT_EQ(r.answer, "answer");
  EXPECT_EQ(r.thinking, "same\n\nother");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].toJson(), (aiGatewayToolCall{"x", "Read", "a.txt"}.toJson()));
  EXPECT_EQ(r.request_count, 1);
  EXPECT_EQ(aiGatewayBuildReplySnapshotFromTurn(Json::object(), cur).models, std::vector<std::string>{"cur-model"});

  EXPECT_TRUE(agentInspectorTurnHasAssistantActivity(Json::parse(R"({"steps":[{"type":"tool","tools":[{}]}]})")));
  EXPECT_FALSE(agentInspectorTurnHasAssistantActivity(Json::parse(R"({"a":" ","steps":[{"type":"text","text":" "},{"type":"tool","tools":[]}]})")));
  EXPECT_EQ(agentInspectorHistoryUnix(Json::parse(R"({"a":" 12 ","b":"1.5","c":7.9,"d":null})"), "a"), 12);
  EXPECT_EQ(agentInspectorHistoryUnix(Json::parse(R"({"b":"1.5"})"), "b"), 0);
  EXPECT_EQ(agentInspectorHistoryUnix(Json::parse(R"({"c":7.9})"), "c"), 7);
}

TEST(ReplyLoader, RebuildUsesTheTurnSources) {
  test::TempHome home;
  auto cur = currentFor("t-src");
  ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-42", cur).has_value());
  std::string askedConversation;
  TurnSources sources({
      [](const aiGatewayCurrentSnapshot&) {
        return std::vector<Json>{Json::parse(R"({"a":"older answer"})"), Json::parse(R"({"a":" "})")};
      },
      [&](std::string_view, std::string_view conv) -> std::optional<Json> {
        askedConversation = conv;
        return Json::parse(R"({"a":"stored"})");
      },
  });
  auto r = aiGatewayBuildReplySnapshotFromCurrent("w-42");
  EXPECT_EQ(r.answer, "older answer");  // the newest turn with assistant activity
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.request_count, 1);
  EXPECT_EQ(askedConversation, "");  // not asked: the current turns answered

  TurnSources storedOnly({{}, [&](std::string_view, std::string_view conv) -> std::optional<Json> {
                            askedConversation = conv;
                            return Json::parse(R"({"a":"stored"})");
                          }});
  EXPECT_EQ(aiGatewayBuildReplySnapshotFromCurrent("w-42").answer, "stored");
  EXPECT_EQ(askedConversation, "conv");
}

TEST(ReplyLoader, Totals) {
  aiGatewayReplySnapshot r;
  aiGatewayRequestSpan a, aux, b;
  a.input_tokens = 10, a.output_tokens = 2, a.total_tokens = 12;
  aux.input_tokens = 100, aux.output_tokens = 100, aux.total_tokens = 200, aux.auxiliary = true;
  b.input_tokens = 5, b.output_tokens = 1, b.total_tokens = 6;
  r.http_requests = {a, aux, b};
  EXPECT_EQ(aiGatewayReplyTotals(r), (aiGatewayUsageTotalsResult{15, 3, 18}));
  r.usage = Json::parse(R"({"input_tokens":7,"output_tokens":1})");
  EXPECT_EQ(aiGatewayReplyTotals(r), (aiGatewayUsageTotalsResult{7, 1, 8}));
  r.output_tokens = 4;
  EXPECT_EQ(aiGatewayReplyTotals(r), (aiGatewayUsageTotalsResult{0, 4, 0}));
  EXPECT_TRUE(isAIGatewayReplyTerminal(" Completed "));
  EXPECT_TRUE(isAIGatewayReplyTerminal("FAILED"));
  EXPECT_FALSE(isAIGatewayReplyTerminal("done"));
  EXPECT_FALSE(isAIGatewayReplyTerminal(""));
}

// A large reply.json that another run left: a new turn reads its figures without building its
// texts, and later turns find the store matched to the file until someone else writes it.
TEST(ReplyLoader, ANewTurnReadsALargePreviousReplysFiguresOnly) {
  test::TempHome home;
  const std::string agent = "w-77";
  aiGatewayReplySnapshot r;
  r.turn_id = "t-prev";
  r.conversation_id = "c";
  r.status = "completed";
  r.items = {Json{{"id", 1}, {"type", "text"}, {"text", std::string(700u << 10, 'i')}}};
  r.input_tokens = 70, r.output_tokens = 5, r.total_tokens = 75, r.cost_credit = 1.5;
  r.models = {"m"};
  std::filesystem::create_directories(aiGatewayHistoryDir(agent));
  const std::string path = aiGatewayReplySnapshotPath(agent);
  ASSERT_TRUE(writeFileAtomic(path, aiGatewayReplyFileBytes(r)).has_value());
  EXPECT_FALSE(aiGatewayLiveReplyOfFile(agent, false).has_value());  // this run has not read it

  auto prev = aiGatewayLoadPreviousReply(agent, false);
  EXPECT_EQ(prev.turn_id, "t-prev");
  EXPECT_EQ(prev.status, "completed");
  EXPECT_EQ(aiGatewayReplyTotals(prev), (aiGatewayUsageTotalsResult{70, 5, 75}));
  EXPECT_EQ(prev.cost_credit, 1.5);
  EXPECT_EQ(prev.model, "m");
  EXPECT_TRUE(prev.items.empty());
  auto known = aiGatewayLiveReplyOfFile(agent, false);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->turn_id, "t-prev");

  // A tool round carries the items on: the file is read whole.
  auto withItems = aiGatewayLoadPreviousReply(agent, true);
  ASSERT_EQ(withItems.items.size(), 1u);
  EXPECT_EQ(withItems.items[0]["text"].get<std::string>().size(), 700u << 10);

  // Another writer replaces the file: the store no longer stands for it.
  r.turn_id = "t-other";
  r.total_tokens = 80;
  ASSERT_TRUE(writeFileAtomic(path, aiGatewayReplyFileBytes(r)).has_value());
  EXPECT_FALSE(aiGatewayLiveReplyOfFile(agent, false).has_value());
  EXPECT_EQ(aiGatewayLoadPreviousReply(agent, false).turn_id, "t-other");

  // A file the fast walk leaves to the parser is still read.
  r.turn_id = "t-emoji";
  r.items[0]["text"] = "\xf0\x9f\x98\x80" + r.items[0]["text"].get<std::string>();
  std::string bytes = aiGatewayReplyFileBytes(r);
  const std::string raw = "\xf0\x9f\x98\x80";
  bytes.replace(bytes.find(raw), raw.size(), "\\ud83d\\ude00");
  ASSERT_TRUE(writeFileAtomic(path, bytes).has_value());
  EXPECT_EQ(aiGatewayLoadPreviousReply(agent, false).turn_id, "t-emoji");
}

TEST(ReplyLoader, StaleReplySweep) {
  test::TempHome home;
  test::LogCapture logs;
  aiGatewaySweepStaleReplies();  // no database: nothing happens
  EXPECT_TRUE(logs.lines().empty());

  home.initDatabase();
  const std::vector<std::pair<std::string, std::string>> agents = {
      {"w-1001", " Streaming "}, {"w-1002", "thinking"}, {"w-1003", "working"}, {"w-1004", ""},
      {"w-1005", "idle"},        {"w-1006", "DONE"},     {"w-1007", "completed"}, {"w-1008", "failed"},
      {"w-1009", "streaming"},   {"w-1010", "completed"},
  };
  // Large replies: their heads are read first, and an unfinished one whole.
  auto large = [](const std::string& agent) { return agent == "w-1009" || agent == "w-1010"; };
  for (const auto& [agent, status] : agents) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {agent + ":main.0"}).has_value());
    aiGatewayReplySnapshot r;
    r.turn_id = "turn-" + agent;
    r.conversation_id = "c";
    r.status = status;
    r.updated_at = "2020-01-01T00:00:00Z";
    r.items = {Json::parse(R"({"id":1,"type":"text","text":"kept"})")};
    if (large(agent)) r.items.push_back(Json{{"id", 2}, {"type", "text"}, {"text", std::string(400u << 10, 'a')}});
    // As the previous run left them: this run has not read or written them.
    std::filesystem::create_directories(aiGatewayHistoryDir(agent));
    ASSERT_TRUE(writeFileAtomic(aiGatewayReplySnapshotPath(agent), aiGatewayReplyFileBytes(r)).has_value());
  }
  // w-1002's reply.json is a plain file and a file named "chat" blocks its conversation folder.
  std::string h2 = aiGatewayHistoryDir("w-1002");
  std::string plain = readFile(h2 + "/reply.json").value_or("");
  ASSERT_EQ(::unlink((h2 + "/reply.json").c_str()), 0);
  ASSERT_TRUE(writeFileDirect(h2 + "/reply.json", plain, 0644, false).has_value());
  std::filesystem::remove_all(h2 + "/chat");
  ASSERT_TRUE(writeFileDirect(h2 + "/chat", "x", 0644, false).has_value());

  logs.clear();
  aiGatewaySweepStaleReplies();
  // The first turn after start finds the large replies' figures without reading them again.
  for (const char* agent : {"w-1009", "w-1010"}) {
    auto known = aiGatewayLiveReplyOfFile(agent, false);
    ASSERT_TRUE(known.has_value()) << agent;
    EXPECT_EQ(known->turn_id, std::string("turn-") + agent);
  }
  EXPECT_TRUE(logs.contains("[ai-gateway] stale reply swept agent=w-1001 turn=turn-w-1001 streaming→failed")) << logs.text();
  EXPECT_TRUE(logs.contains("[ai-gateway] stale reply sweep agent=w-1002 write failed: ")) << logs.text();
  EXPECT_TRUE(logs.contains("[ai-gateway] stale reply swept agent=w-1003 turn=turn-w-1003 working→failed")) << logs.text();
  EXPECT_TRUE(logs.contains("[ai-gateway] stale reply swept agent=w-1009 turn=turn-w-1009 streaming→failed")) << logs.text();
  EXPECT_EQ(logs.lines().size(), 4u) << logs.text();

  for (const auto& [agent, status] : agents) {
    auto back = aiGatewayReadReplySnapshotFile(agent);
    ASSERT_FALSE(back.err.has_value()) << agent;
    bool swept = agent == "w-1001" || agent == "w-1003" || agent == "w-1009";
    EXPECT_EQ(back.record.status, swept ? "failed" : status) << agent;
    EXPECT_EQ(back.record.updated_at != "2020-01-01T00:00:00Z", swept) << agent;
    EXPECT_EQ(back.record.items.size(), large(agent) ? 2u : 1u) << agent;
  }
}

}  // namespace
}  // namespace zanu
