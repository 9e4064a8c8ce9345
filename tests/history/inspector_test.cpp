#include <gtest/gtest.h>

#include <filesystem>
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/db.h"
#include "gateway/history_files.h"
#include "gateway/reply_items.h"
#include "history/chat_turns.h"
#include "history/history_cache.h"
#include "history/history_routes.h"
#include "history/history_store.h"
#include "history/provider_request_view.h"
#include "history/usage_logs.h"
#include "base/timeutil.h"
#include "support/history_fixture.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerHistoryRoutes);
  }
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_->call(method, target, body);
  }
  Json json(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  test::TestResponse call_(const std::string& target) { return server_->call("GET", target, ""); }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(Inspector, HistoryView) {
  test::writeHistoryFile("w-9001", "current.json", test::historyFixture("f1_current.json"));
  test::writeHistoryFile("w-9001", "reply.json", test::historyFixture("f1_reply.json"));
  Json want = Json::parse(R"({"pane_id":"w-9001","data":[{"q":"Fix the test","a":"Done.","steps":[
    {"type":"tool","tools":[{"name":"Bash","arg":"make test","result":"ok"}]},{"type":"thinking","text":"plan"},
    {"type":"text","text":"Done."}],"status":"text","ts":1767225605,"start_ts":1767225600,"credit":0,
    "model":"claude-sonnet-4-6"}]})");
  auto res = call("GET", "/api/agents/history-view/w-9001");
  EXPECT_EQ(res.body, toJSON(sortedKeys(want)) + "\n");
  EXPECT_EQ(call("GET", "/api/agents/history-view/w-9001?x=1&limit=2").body, res.body);
  EXPECT_EQ(json(call("GET", "/api/agents/history-view/w-9003"))["data"], Json::array());
  EXPECT_EQ(json(call("GET", "/api/agents/history-view/"))["detail"], "pane id required");

  // A new reply (new "updated_at") is seen at once.
  test::writeHistoryFile("w-9001", "reply.json",
                         R"({"turn_id":"t1","status":"completed","updated_at":"2026-01-01T00:00:09Z","answer":"Done again.","models":["claude-sonnet-4-6"]})");
  EXPECT_EQ(json(call("GET", "/api/agents/history-view/w-9001"))["data"][0]["a"], "Done.\n\nDone again.");
}

// Each earlier turn has its own time and model from the calls the gateway recorded for it (the
// calls carried the conversation's first message and ended inside the turn); a turn whose calls
// were never recorded says nothing rather than taking a neighbour's; a side conversation's call
// (another first message) and a call of the logs' earlier days count for no turn. The first call
// carried the first message with the prompt-cache marker on it.
TEST_F(Inspector, HistoryViewTurnsTakeTheirOwnCalls) {
  Json msgs = Json::array({
      {{"role", "user"}, {"content", "first question"}},
      {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}},
      {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "a b"}}})}},
      {{"role", "assistant"}, {"content", "first answer"}},
      {{"role", "user"}, {"content", "second question"}},
      {{"role", "assistant"}, {"content", "second answer"}},
      {{"role", "user"}, {"content", "third question"}},
      {{"role", "assistant"}, {"content", "third answer"}},
      {{"role", "user"}, {"content", "fourth question"}},
  });
  // The snapshot numbers its messages by position; the calls carried them without.
  Json numbered = msgs;
  for (size_t i = 0; i < numbered.size(); ++i) numbered[i]["id"] = static_cast<int64_t>(i + 1);
  Json current = {{"turn_id", "t-4"}, {"conversation_id", "c"}, {"model", "m-now"}, {"status", "completed"},
                  {"timestamp", "2026-01-01T10:00:00Z"}, {"body", {{"messages", numbered}}}};
  test::writeHistoryFile("w-9004", "current.json", toJSON(current));
  test::writeHistoryFile("w-9004", "reply.json",
                         R"({"turn_id":"t-4","status":"completed","updated_at":"2026-01-01T10:00:07Z","answer":"fourth answer","models":["m-four"]})");
  const std::string h0 = hashJSON(msgs[0]);
  std::string usage, composition;
  auto call = [&](const std::string& id, const std::string& hash, int count, const std::string& ts, int latencyMs,
                  const std::string& model) {
    usage += toJSON(Json{{"ts", ts}, {"request_id", id}, {"model", model}, {"latency_ms", latencyMs}}) + "\n";
    composition += toJSON(Json{{"ts", ts}, {"request_id", id}, {"first_msg_hash", hash}, {"msg_count", count}}) + "\n";
  };
  call("old", h0, 3, "2025-06-01T00:00:00Z", 100, "m-old");     // an earlier conversation, longer than the first turn
  // The first call sent the first message as its last one, with the prompt-cache marker.
  const std::string h0Marked = hashJSON(Json{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "first question"},
                                                                                         {"cache_control", {{"type", "ephemeral"}}}}})}});
  call("r1a", h0Marked, 1, "2026-01-01T09:00:05Z", 5000, "m-one");  // first turn: its tool call ...
  call("side", "ffffffffffffffff", 2, "2026-01-01T09:00:06Z", 10, "m-side");
  call("r1b", h0, 3, "2026-01-01T09:00:09Z", 2000, "m-one-b");   // ... and its answer
  // The second turn's call went unrecorded; the third one's is not written yet.
  test::writeHistoryFile("w-9004", "usage.jsonl", usage);
  test::writeHistoryFile("w-9004", "composition.jsonl", composition);

  Json data = json(call_("/api/agents/history-view/w-9004"))["data"];
  ASSERT_EQ(data.size(), 4u) << data;
  auto unix = [](const char* t) { return unixSeconds(*parseRFC3339(t)); };
  EXPECT_EQ(data[0]["q"], "first question");
  EXPECT_EQ(data[0]["start_ts"], unix("2026-01-01T09:00:00Z"));  // the first call's start
  EXPECT_EQ(data[0]["ts"], unix("2026-01-01T09:00:09Z"));        // the last call's end
  EXPECT_EQ(data[0]["model"], "m-one-b");
  for (int i : {1, 2}) {
    EXPECT_EQ(data[i]["start_ts"], 0) << i;
    EXPECT_EQ(data[i]["ts"], 0) << i;
    EXPECT_EQ(data[i]["model"], "") << i;
  }
  EXPECT_EQ(data[3]["model"], "m-four");  // the reply's own turn keeps the reply's word
  EXPECT_EQ(data[3]["ts"], unix("2026-01-01T10:00:07Z"));

  // A call recorded later is seen at once, not hidden behind the kept view.
  call("r3", h0, 7, "2026-01-01T09:30:03Z", 3000, "m-three");
  test::writeHistoryFile("w-9004", "usage.jsonl", usage);
  test::writeHistoryFile("w-9004", "composition.jsonl", composition);
  data = json(call_("/api/agents/history-view/w-9004"))["data"];
  EXPECT_EQ(data[2]["start_ts"], unix("2026-01-01T09:30:00Z"));
  EXPECT_EQ(data[2]["ts"], unix("2026-01-01T09:30:03Z"));
  EXPECT_EQ(data[2]["model"], "m-three");
  EXPECT_EQ(data[1]["model"], "");
  EXPECT_EQ(data[0]["model"], "m-one-b");
}

// A Codex agent sends its conversation as a Responses "input" list: its earlier turns find their
// calls by the input figures of the composition records, written by the gateway's own record
// builder. A line written before those figures existed still reads and counts for no turn.
TEST_F(Inspector, HistoryViewCodexTurnsTakeTheirOwnCalls) {
  auto user = [](const char* text) {
    return Json{{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}};
  };
  auto answer = [](const char* text) {
    return Json{{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
  };
  Json developer = {{"type", "message"}, {"role", "developer"},
                    {"content", Json::array({{{"type", "input_text"}, {"text", "sandbox: workspace-write"}}})}};
  Json input = Json::array({
      developer,
      user("first question"),
      {{"type", "function_call"}, {"name", "shell"}, {"arguments", R"({"command":["ls"]})"}, {"call_id", "c1"}},
      {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "a b"}},
      answer("first answer"),
      user("second question"),
      answer("second answer"),
      user("third question"),
      answer("third answer"),
      user("fourth question"),
  });
  Json body = {{"model", "gpt-5-codex"}, {"instructions", "You are Codex."}, {"input", input}, {"stream", true}};
  Json numbered = body;
  for (size_t i = 0; i < numbered["input"].size(); ++i) numbered["input"][i]["id"] = static_cast<int64_t>(i + 1);
  Json current = {{"turn_id", "t-4"}, {"conversation_id", "c"}, {"model", "gpt-5-codex"}, {"status", "completed"},
                  {"timestamp", "2026-01-01T10:00:00Z"}, {"body", numbered}};
  test::writeHistoryFile("w-9006", "current.json", toJSON(current));
  test::writeHistoryFile("w-9006", "reply.json",
                         R"({"turn_id":"t-4","status":"completed","updated_at":"2026-01-01T10:00:07Z","answer":"fourth answer","models":["m-four"]})");

  // Each call as the gateway records it: the request's input so far, then its usage.
  std::string usage, composition;
  auto call = [&](const std::string& id, size_t items, const std::string& ts, int latencyMs, const std::string& model) {
    Json sent = body;
    sent["input"] = Json(std::vector<Json>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(items)));
    agentCompositionRecord c = agentCompositionFromBody(sent);
    c.ts = ts;
    c.request_id = id;
    composition += c.toLine() + "\n";
    usage += toJSON(Json{{"ts", ts}, {"request_id", id}, {"model", model}, {"latency_ms", latencyMs}}) + "\n";
  };
  // A line of before the input figures: it names no conversation.
  composition += R"({"ts":"2026-01-01T08:59:00Z","request_id":"old","system_hash":"","tools_hash":"","first_msg_hash":"",)"
                 R"("tools_count":0,"msg_count":0,"system_est":0,"tools_est":0,"history_est":0,"input_tokens":0,)"
                 R"("cache_read_input_tokens":0,"hit_rate":0})" "\n";
  usage += toJSON(Json{{"ts", "2026-01-01T08:59:00Z"}, {"request_id", "old"}, {"model", "m-old"}}) + "\n";
  call("r1a", 2, "2026-01-01T09:00:05Z", 5000, "m-one");    // first turn: its tool call ...
  call("r1b", 4, "2026-01-01T09:00:09Z", 2000, "m-one-b");  // ... and its answer
  call("r3", 8, "2026-01-01T09:30:03Z", 3000, "m-three");   // the second turn's call went unrecorded
  test::writeHistoryFile("w-9006", "usage.jsonl", usage);
  test::writeHistoryFile("w-9006", "composition.jsonl", composition);

  Json data = json(call_("/api/agents/history-view/w-9006"))["data"];
  ASSERT_EQ(data.size(), 4u) << data;
  auto unix = [](const char* t) { return unixSeconds(*parseRFC3339(t)); };
  EXPECT_EQ(data[0]["q"], "first question");
  EXPECT_EQ(data[0]["start_ts"], unix("2026-01-01T09:00:00Z")) << data[0];
  EXPECT_EQ(data[0]["ts"], unix("2026-01-01T09:00:09Z"));
  EXPECT_EQ(data[0]["model"], "m-one-b");
  EXPECT_EQ(data[1]["q"], "second question");
  EXPECT_EQ(data[1]["start_ts"], 0);
  EXPECT_EQ(data[1]["ts"], 0);
  EXPECT_EQ(data[1]["model"], "");
  EXPECT_EQ(data[2]["start_ts"], unix("2026-01-01T09:30:00Z")) << data[2];
  EXPECT_EQ(data[2]["ts"], unix("2026-01-01T09:30:03Z"));
  EXPECT_EQ(data[2]["model"], "m-three");
  EXPECT_EQ(data[3]["model"], "m-four");
  EXPECT_EQ(data[3]["ts"], unix("2026-01-01T10:00:07Z"));
}

// The kept view text follows the files: the same files are served without writing the turns
// again; a reply rewritten with everything of the records' key unchanged but the live turn's
// cost, or a current request asking another question, gives the new view at once (the records
// themselves stay those kept under their key).
TEST_F(Inspector, HistoryViewTextFollowsTheFiles) {
  const char* current = R"({"turn_id":"t1","conversation_id":"c","model":"m-cur","status":"completed","updated_at":"2026-01-01T00:00:00Z",
      "body":{"messages":[{"role":"user","content":"Q one"},{"role":"assistant","content":"A one"},{"role":"user","content":"Q two"}]}})";
  test::writeHistoryFile("w-9004", "current.json", current);
  auto reply = [](const char* cost, const char* model) {
    return std::string(R"({"turn_id":"t1","status":"completed","updated_at":"2026-01-01T00:00:05Z","answer":"A two","cost_credit":)") +
           cost + R"(,"models":[")" + model + R"("]})";
  };
  test::writeHistoryFile("w-9004", "reply.json", reply("0.5", "m1"));
  auto view = [&] { return json(call("GET", "/api/agents/history-view/w-9004"))["data"]; };
  Json first = view();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["credit"], 0.5);
  EXPECT_EQ(first[1]["model"], "m1");
  size_t writes = agentInspectorHistoryViewWrites();
  EXPECT_EQ(view(), first);
  EXPECT_EQ(agentInspectorHistoryViewWrites(), writes);

  test::writeHistoryFile("w-9004", "reply.json", reply("0.75", "m2"));
  Json second = view();
  EXPECT_EQ(second[1]["credit"], 0.75);
  EXPECT_EQ(second[0]["credit"], 0);

  // Same update time and status, another question in flight: the live turn moves.
  std::string other = current;
  other.replace(other.find("Q two"), 5, "Q one");
  test::writeHistoryFile("w-9004", "current.json", other);
  Json third = view();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0]["credit"], 0.75);
  EXPECT_EQ(third[1]["credit"], 0);

  // The kept text is what the turns written afresh give.
  aiGatewayCurrentSnapshot cur = aiGatewayCurrentSnapshot::fromJson(Json::parse(other));
  aiGatewayReplySnapshot rep = aiGatewayReplySnapshot::fromJson(Json::parse(reply("0.75", "m2")));
  auto records = agentInspectorSnapshotHistoryData("w-9004", cur, rep);
  EXPECT_EQ(*agentInspectorHistoryViewText("w-9004", cur, rep), toJSON(Json(agentInspectorBuildChatTurnsFromRecords(records, cur, rep))));
}

// Histories of many panes looked at one after another: the cache holds the panes looked at
// lately, at most its bound, and a pane looked at all along is still served from it.
TEST_F(Inspector, HistoryCacheKeepsThePanesLookedAtLately) {
  agentInspectorClearHistoryCache();
  auto cur = aiGatewayCurrentSnapshot::fromJson(Json::parse(
      R"({"turn_id":"t1","conversation_id":"c","status":"completed","updated_at":"2026-01-01T00:00:00Z",
          "body":{"messages":[{"role":"user","content":"Q one"},{"role":"assistant","content":"A one"}]}})"));
  auto rep = aiGatewayReplySnapshot::fromJson(Json::parse(R"({"turn_id":"t1","status":"completed","answer":"A one"})"));
  for (int i = 0; i < 1000; ++i) {
    (void)agentInspectorHistoryViewText("w-" + std::to_string(50000 + i), cur, rep);
    (void)agentInspectorHistoryViewText("w-9010", cur, rep);  // looked at all along
    ASSERT_LE(agentInspectorHistoryCacheSize(), kHistoryCachePanes) << i;
  }
  EXPECT_EQ(agentInspectorHistoryCacheSize(), kHistoryCachePanes);
  const size_t rebuilds = agentInspectorHistoryRebuilds(), writes = agentInspectorHistoryViewWrites();
  (void)agentInspectorHistoryViewText("w-9010", cur, rep);
  (void)agentInspectorHistoryViewText("w-50999", cur, rep);
  EXPECT_EQ(agentInspectorHistoryRebuilds(), rebuilds);
  EXPECT_EQ(agentInspectorHistoryViewWrites(), writes);
  (void)agentInspectorHistoryViewText("w-50000", cur, rep);  // let go long ago: built again
  EXPECT_EQ(agentInspectorHistoryRebuilds(), rebuilds + 1);
}

// The snapshots' model belongs to their own turn: an earlier turn of the conversation, which
// recorded no model, is not named after the model that served the latest one.
TEST_F(Inspector, HistoryViewNamesOnlyTheSnapshotsTurnAfterTheirModel) {
  test::writeHistoryFile("w-9005", "current.json",
                         R"({"turn_id":"t2","conversation_id":"c","model":"m-new","status":"completed","updated_at":"2026-01-01T00:00:00Z",
      "body":{"messages":[{"role":"user","content":"Q one"},{"role":"assistant","content":"A one"},{"role":"user","content":"Q two"}]}})");
  test::writeHistoryFile("w-9005", "reply.json",
                         R"({"turn_id":"t2","status":"completed","updated_at":"2026-01-01T00:00:05Z","answer":"A two","models":["m-new"]})");
  Json turns = json(call("GET", "/api/agents/history-view/w-9005"))["data"];
  ASSERT_EQ(turns.size(), 2u) << toJSON(turns);
  EXPECT_EQ(turns[0]["q"], "Q one");
  EXPECT_EQ(turns[0]["model"], "") << toJSON(turns);
  EXPECT_EQ(turns[1]["q"], "Q two");
  EXPECT_EQ(turns[1]["model"], "m-new") << toJSON(turns);
}

TEST(HistoryCache, HitMissAndPrivateCopies) {
  aiGatewayCurrentSnapshot cur;
  cur.body = Json::parse(R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})");
  cur.updated_at = "U1";
  aiGatewayReplySnapshot reply;
  size_t before = agentInspectorHistoryRebuilds();
  auto first = agentInspectorSnapshotHistoryData("w-cache", cur, reply);
  auto second = agentInspectorSnapshotHistoryData("w-cache", cur, reply);
  EXPECT_EQ(agentInspectorHistoryRebuilds() - before, 1u);
  ASSERT_EQ(second.size(), 1u);
  second[0].A = "changed by a caller";
  EXPECT_EQ(agentInspectorSnapshotHistoryData("w-cache", cur, reply)[0].A, "a");
  reply.updated_at = "R2";
  agentInspectorSnapshotHistoryData("w-cache", cur, reply);
  EXPECT_EQ(agentInspectorHistoryRebuilds() - before, 2u);
  agentInspectorSnapshotHistoryData("w-cache:main.0", cur, reply);  // spelled otherwise: its own entry
  EXPECT_EQ(agentInspectorHistoryRebuilds() - before, 3u);
  EXPECT_EQ(agentInspectorHistoryCacheKey("p", cur, reply), "p|U1|R2||||0|0||");
  EXPECT_TRUE(agentInspectorSnapshotHistoryData("w-empty", {}, {}).empty());
}

TEST(ChatTurns, OrderAndStatuses) {
  aiGatewayMessageRecord rec{"Q1", "Done.", "2026-01-01T00:00:00Z", "bad time", "", "plan",
                             {{"Read", "", "", 3}, {"Bash", "", "", 0}, {" ", "", "", 0}}};
  auto turns = agentInspectorBuildChatTurnsFromRecords({rec, {"\n", "x", "", "", "", "", {}}}, {}, {});
  ASSERT_EQ(turns.size(), 1u);
  std::vector<std::string> order;
  for (const auto& s : turns[0]["steps"]) {
    order.push_back(s["type"] == "tool" ? s["tools"][0]["name"].get<std::string>() : s["type"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Bash", "thinking", "Read", "text"}));
  EXPECT_EQ(turns[0]["status"], "text");
  EXPECT_EQ(turns[0]["ts"], turns[0]["start_ts"]);

  aiGatewayCurrentSnapshot cur;
  cur.body = Json::parse(R"({"messages":[{"role":"user","content":"Live Q"}]})");
  aiGatewayMessageRecord live{"live q", "", "", "", "", "", {}};
  aiGatewayMessageRecord nameless{"other", "", "", "", "", "", {{"", "", "", 0}}};
  struct Case {
    std::string liveStatus;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"streaming", "streaming"}, {"completed", "pending"}, {"working", "tool_use"},
                                         {"thinking", "tool_use"}, {"failed", "pending"}, {"odd", "pending"}}) {
    aiGatewayReplySnapshot reply;
    reply.turn_id = "t";
    reply.status = c.liveStatus;
    reply.cost_credit = 0.25;
    auto t = agentInspectorBuildChatTurnsFromRecords({live, nameless}, cur, reply);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["status"], c.want) << c.liveStatus;
    // Only a turn still under way says so: its status alone reads the same as a finished one's.
    EXPECT_EQ(t[0].value("running", false), c.liveStatus == "streaming" || c.liveStatus == "working" ||
                                              c.liveStatus == "thinking") << c.liveStatus;
    EXPECT_FALSE(t[1].contains("running"));
    EXPECT_EQ(t[0]["credit"], 0.25);
    EXPECT_EQ(t[1]["status"], "tool_use");  // nameless tools count, but show no step
    EXPECT_EQ(t[1]["steps"], Json::array());
    EXPECT_EQ(t[1]["credit"], 0);
  }
  EXPECT_EQ(agentInspectorBuildChatTurnsFromRecords({live}, cur, {})[0]["status"], "done");
}

TEST(ProviderRequestView, Shapes) {
  aiGatewayCurrentSnapshot cur;
  cur.provider = "anthropic";
  cur.model = "m";
  cur.body = Json::parse(R"({"system":[{"type":"text","text":"You are X","cache_control":{"type":"ephemeral"}},{"type":"text","text":""}],
    "tools":[{"type":"function","function":{"name":"f","description":"Do f","parameters":{"type":"object","properties":{"b":{"type":"string"},
    "a":{"type":"integer","description":"the a"}},"required":["a"," "]}}},{"description":"nameless"}],"messages":[{"role":"user","content":"hi"}]})");
  Json v = agentInspectorProviderRequestView(cur, {});
  EXPECT_EQ(v["request_kind"], "anthropic_messages");
  EXPECT_EQ(v["tool_count"], 1);
  ASSERT_EQ(v["sections"].size(), 3u);
  EXPECT_EQ(v["sections"][0], Json::parse(R"({"type":"prompt","label":"System","text":"You are X","items":[
    {"index":0,"text":"You are X","part_type":"text","cache_control":{"type":"ephemeral"}},
    {"index":1,"text":"{\"text\":\"\",\"type\":\"text\"}","part_type":"text"}]})"));
  EXPECT_EQ(v["sections"][1]["items"][0], Json::parse(R"({"name":"f","summary":"Do f","description":"Do f","schema_type":"object",
    "property_count":2,"properties":[{"name":"a","type":"integer","description":"the a"},{"name":"b","type":"string"}],"required":["a"]})"));
  std::vector<std::string> metaKeys;
  for (const auto& m : v["sections"][2]["items"]) metaKeys.push_back(m["key"]);
  EXPECT_EQ(metaKeys, (std::vector<std::string>{"provider", "model", "method", "url", "status"}));

  Json enums = Json::array();
  for (int i = 0; i < 20; ++i) enums.push_back("v" + std::to_string(i));
  cur.body = Json{{"instructions", "Be brief"},
                  {"input", Json::array({{{"role", "developer"}, {"content", "dev rule"}}, {{"role", "user"}, {"content", "hi"}}})},
                  {"tools", Json::array({{{"name", "t"}, {"input_schema", {{"properties", {{"p", {{"enum", enums}, {"description", std::string(500, 'd')}}}}}}}}})}};
  v = agentInspectorProviderRequestView(cur, {});
  EXPECT_EQ(v["request_kind"], "openai_responses");
  EXPECT_EQ(v["sections"][1]["items"], Json::parse(R"([{"role":"developer","text":"dev rule"}])"));
  const Json& prop = v["sections"][2]["items"][0]["properties"][0];
  EXPECT_EQ(prop["enum"].size(), 12u);
  EXPECT_EQ(prop["description"], std::string(400, 'd') + "...");

  cur.body = Json::parse(R"({"instructions":"x","input":"plain"})");
  EXPECT_EQ(agentInspectorProviderRequestView(cur, {})["sections"].size(), 2u);  // no developer messages
  for (const char* body : {"[]", "\"text\"", "{}"}) {
    cur.body = Json::parse(body);
    EXPECT_EQ(agentInspectorProviderRequestView(cur, {}), Json::object()) << body;
  }
  cur.body = Json::parse(R"({"messages":[{"role":"system","content":"s"}]})");
  cur.provider = "";
  aiGatewayReplySnapshot reply;
  reply.http_requests.push_back({});
  reply.http_requests[0].provider = "span-provider";
  v = agentInspectorProviderRequestView(cur, reply);
  EXPECT_EQ(v["request_kind"], "generic");
  EXPECT_EQ(v["provider"], "span-provider");
}

// A finished turn as the recorder leaves it: reply.json holds the answer only in its items (the
// light form has no "answer"), and the request holds no assistant message after the question. The
// view reads the turn's answer from those items, less the texts the request already holds.
TEST_F(Inspector, FinishedTurnTakesItsAnswerFromTheReplyItems) {
  struct Case {
    const char* name;
    const char* messages;  // the body's "messages"
    std::vector<std::string> itemTexts;
    const char* answer;
    const char* status;
  };
  const Case cases[] = {
      {"one text", R"([{"role":"user","content":"hello agent"}])", {"Hello from the fake upstream"},
       "Hello from the fake upstream", "text"},
      {"a tool round's text already in the request",
       R"([{"role":"user","content":"fix it"},{"role":"assistant","content":[{"type":"text","text":"Looking."}]}])",
       {"Looking.", "Fixed."}, "Looking.\n\nFixed.", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentInspectorClearHistoryCache();
    test::writeHistoryFile("w-9010", "current.json",
                           std::string(R"({"turn_id":"t1","conversation_id":"c1","model":"claude-sonnet-4-6","status":"completed",)") +
                               R"("updated_at":"2026-01-01T00:00:05Z","body":{"messages":)" + c.messages + "}}");
    aiGatewayReplySnapshot reply;
    reply.turn_id = "t1";
    reply.conversation_id = "c1";
    reply.status = "completed";
    reply.started_at = "2026-01-01T00:00:00Z";
    reply.updated_at = "2026-01-01T00:00:05Z";
    for (const auto& t : c.itemTexts) {
      reply.answer += t;
      reply.items.push_back(aiGatewayTextItem(static_cast<int64_t>(reply.items.size()) + 1, "text", t));
    }
    ASSERT_TRUE(aiGatewayWriteReplySnapshot("w-9010", reply));
    Json data = json(call("GET", "/api/agents/history-view/w-9010"))["data"];
    ASSERT_EQ(data.size(), 1u) << data.dump();
    EXPECT_EQ(data[0]["a"], std::string(c.answer));
    EXPECT_EQ(data[0]["status"], std::string(c.status));
  }
}

TEST_F(Inspector, PaneDetailAndNotes) {
  ASSERT_TRUE(db()->run("INSERT INTO machines (id, machine_key, label, url, capabilities_json) VALUES (7, 'mk7', 'box', 'http://box', '{\"runtime_kind\":\"docker\"}')").has_value());
  std::string token(46, 't');
  token.replace(42, 4, "WXYZ");
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, tg_token, config, machine_id) VALUES (?, 6, ?, ?, 7)",
                        {std::string("w-3006:main.0"), token,
                         std::string(R"({"proxy":{"password":"hunter2-long-pw","rule":"r"},"thinking":"on"})")})
                  .has_value());
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, machine_id) VALUES ('w-3007', 7, 0)").has_value());
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, machine_id) VALUES ('w-3008:main.0', 8, 0)").has_value());
  test::writeHistoryFile("w-3006", "current.json", test::historyFixture("f1_current.json"));

  Json a = json(call("GET", "/api/agents/inspector/w-3006"));
  EXPECT_EQ(call("GET", "/api/agents/inspector/w-3006:main.0").body, call("GET", "/api/agents/inspector/w-3006").body);
  EXPECT_EQ(a["pane_id"], "w-3006");
  EXPECT_EQ(a["pane"]["tg_token"], "****WXYZ");
  EXPECT_EQ(a["pane"]["config"], R"({"proxy":{"password":"****g-pw","rule":"r"},"thinking":"on"})");
  EXPECT_EQ(a["pane"]["machine_label"], "box");
  EXPECT_EQ(a["pane"]["runtime_kind"], "docker");
  EXPECT_EQ(a["pane"]["machine_id"], 7);
  EXPECT_EQ(a["pane"]["capabilities"], Json::parse(R"({"runtime_kind":"docker"})"));
  EXPECT_TRUE(a["pane"]["group_id"].is_null());
  EXPECT_EQ(a["provider_request_view"]["request_kind"], "generic");
  EXPECT_EQ(call("GET", "/api/agents/inspector/w-3006").body.find("hunter2"), std::string::npos);

  Json none = json(call("GET", "/api/agents/inspector/w-3999"));
  EXPECT_TRUE(none["pane"].is_null());
  EXPECT_EQ(none["provider_request_view"], Json::object());
  // The detail reads the target form only; notes also reach a row stored under the short id.
  EXPECT_TRUE(json(call("GET", "/api/agents/inspector/w-3007"))["pane"].is_null());
  Json plain = json(call("GET", "/api/agents/inspector/w-3008"));
  EXPECT_TRUE(plain["pane"]["machine_id"].is_null());
  EXPECT_EQ(plain["pane"]["capabilities"], Json::object());
  EXPECT_EQ(plain["pane"]["tg_token"], "");

  auto saved = call("PUT", "/api/agents/inspector/w-3006/notes", R"({"content":" a ","other":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json s = json(saved);
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["notes"]["content"], " a ");
  EXPECT_TRUE(parseRFC3339(s["notes"]["updated_at"].get<std::string>()).has_value());
  auto stored = db()->queryRow("SELECT inspector_notes FROM agent_config WHERE pane_id = 'w-3006:main.0'");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->text(0), " a ");
  EXPECT_EQ(json(call("PUT", "/api/agents/inspector/w-3006/notes", "{}"))["notes"]["content"], "");
  EXPECT_EQ(json(call("PUT", "/api/agents/inspector/w-3007/notes", R"({"content":"x"})"))["notes"]["content"], "x");
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/agents/inspector/w-3006/notes", "", 400, "invalid request body"},
      {"PUT", "/api/agents/inspector/w-3999/notes", "{}", 500, "file does not exist"},
      {"GET", "/api/agents/inspector/", "", 404, "not found"},
      {"GET", "/api/agents/inspector/w-3006/notes", "", 404, "not found"},
      {"PUT", "/api/agents/inspector/w-3006", "{}", 404, "not found"},
      {"POST", "/api/agents/inspector/w-3006", "{}", 404, "not found"},
      {"GET", "/api/agents/inspector/a%5Cb", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.method << " " << c.target;
  }
}

TEST_F(Inspector, ChatHistoryByIndex) {
  auto first = json(call("POST", "/api/tmux/chat_history", R"({"pane_id":"w-9014"})"));
  EXPECT_EQ(first, Json::parse(R"({"found":false,"index":0,"pane_id":"w-9014"})"));
  std::string path = agentHistoryDBPath("w-9014");
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    for (auto [key, agent, q] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"k1", "w-9014", "q1"}, {"k2", "w-9014", "q2"}, {"k3", "w-9014", "q3"}, {"k4", "w-9015", "qx"}}) {
      SQLite::Statement ins(db, "INSERT INTO history_turns (conversation_id, turn_key, agent_id, q, item_json) VALUES ('c',?,?,?,'{}')");
      ins.bind(1, key);
      ins.bind(2, agent);
      ins.bind(3, q);
      ins.exec();
    }
  }
  Json newest = json(call("POST", "/api/tmux/chat_history", R"({"pane_id":"w-9014","index":0})"));
  EXPECT_EQ(newest["found"], true);
  EXPECT_EQ(newest["q"], "q3");
  EXPECT_EQ(newest["turn_id"], "k3");
  EXPECT_EQ(newest["conversation_id"], "c");
  Json oldest = json(call("POST", "/api/tmux/chat_history", R"({"pane_id":"w-9014:main.0","index":2})"));
  EXPECT_EQ(oldest["q"], "q1");
  EXPECT_EQ(oldest["pane_id"], "w-9014");
  EXPECT_EQ(json(call("POST", "/api/tmux/chat_history", R"({"pane_id":"w-9014","index":3})"))["found"], false);
  struct Case {
    std::string method, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"pane_id":"w-9014","index":-1})", 400, "index must be >= 0"},
      {"POST", R"({"pane_id":"w-9014","index":"1"})", 400, "invalid body"},
      {"POST", R"({"pane_id":"w-9014","index":1.5})", 400, "invalid body"},
      {"POST", "", 400, "invalid body"},
      {"GET", "", 405, "POST required"},
      {"POST", R"({"win_id":"a\\b"})", 400, "pane_id required"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, "/api/tmux/chat_history", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body;
  }
}

}  // namespace
}  // namespace zanu
