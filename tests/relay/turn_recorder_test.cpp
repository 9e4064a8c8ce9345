// The turn recorder behind the real gateway route: history files, hub events, reply hooks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "gateway/reply_hooks.h"
#include "gateway/reply_loader.h"
#include "gateway/request_ids.h"
#include "gateway/response_parsing.h"
#include "gateway/status_map.h"
#include "hub/chat_hub.h"
#include "hub/runtime_events.h"
#include "net/router.h"
#include "relay/compressed_bodies.h"
#include "relay/gateway_route.h"
#include "relay/turn_recorder.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::eventually;
using test::FakeUpstream;
using test::FakeReply;

constexpr std::string_view kProviderKey = "sk-provider-secret-77";

// A hook that writes down every call.
struct RecordingHook : aiGatewayReplyHook {
  std::mutex mu;
  std::vector<std::vector<Json>> itemCalls;
  std::vector<aiGatewayReplySnapshot> finals;
  size_t eventCalls = 0;
  void finalize(const aiGatewayReplySnapshot& reply) override {
    std::lock_guard l(mu);
    finals.push_back(reply);
  }
  void handleEvents(const std::vector<aiGatewayReplyEvent>&) override {
    std::lock_guard l(mu);
    ++eventCalls;
  }
  void onItems(const std::vector<Json>& items) override {
    std::lock_guard l(mu);
    itemCalls.push_back(items);
  }
  size_t finalCount() {
    std::lock_guard l(mu);
    return finals.size();
  }
};

// An event-stream upstream that stops after `pauseAfter` chunks until released.
class PausingUpstream {
 public:
  PausingUpstream(std::vector<std::string> chunks, size_t pauseAfter)
      : chunks_(std::move(chunks)), pauseAfter_(pauseAfter) {
    server_ = std::make_unique<test::TestServer>([this](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "text/event-stream");
      w.writeHeader(200);
      for (size_t i = 0; i < chunks_.size(); ++i) {
        if (i == pauseAfter_) {
          std::unique_lock l(mu_);
          paused_ = true;
          cv_.wait(l, [&] { return released_; });
        }
        w.write(chunks_[i]);
        w.flush();
      }
    });
  }
  ~PausingUpstream() { release(); }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool paused() {
    std::lock_guard l(mu_);
    return paused_;
  }
  std::string url() const { return server_->url(); }

 private:
  std::vector<std::string> chunks_;
  size_t pauseAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, released_ = false;
  std::unique_ptr<test::TestServer> server_;
};

std::string sseData(const std::string& json) { return "data: " + json + "\n\n"; }

class TurnRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetRuntimeEventsForTests();
    theChatHub().resetForTests();
    hook_ = std::make_shared<RecordingHook>();
    setReplyHooksFactory([h = hook_](std::string_view, bool) { return aiGatewayReplyHooks{h}; });
    pointProvidersAt(upstream_.url());
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES (?, 1, ?), (?, 2, ?)",
                           {"w-1001:main.0", "claude", "w-1002:main.0", "codex"})
                    .has_value());
    registerRelayRoutes(router_);
    ServerOptions opts;
    opts.beforeBody = router_.guardHandler();
    server_ = std::make_unique<test::TestServer>(router_.asHandler(), opts);
    watcher_ = std::make_shared<chatClient>(nullptr, "w-1001", "watcher");
    ASSERT_TRUE(theChatHub().registerClient(watcher_));
    theChatHub().registerClientAgent("watcher", "w-1001");
  }
  void TearDown() override {
    setReplyHooksFactory(nullptr);
    theChatHub().resetForTests();
  }

  void pointProvidersAt(const std::string& url) {
    Json cfg = Json::parse(R"({"providers":{"default":{"claude":"anth","codex":"oai"},"items":[]}})");
    cfg["providers"]["items"].push_back(
        {{"key", "anth"}, {"protocol", "anthropic"}, {"url", url}, {"apiKey", std::string(kProviderKey)}});
    cfg["providers"]["items"].push_back(
        {{"key", "oai"}, {"protocol", "openai"}, {"url", url + "/v1"}, {"apiKey", std::string(kProviderKey)}});
    ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  }

  test::TestResponse call(const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return test::httpPost(server_->url(target), body, std::move(headers));
  }
  test::TestResponse messages(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"X-Api-Key", "ykyzez-omhk-izf-te"});
    return call("/api/ai-gateway/anthropic/w-1001/v1/messages", body, std::move(headers));
  }

  // Every frame the watcher has been sent since the last call.
  std::vector<Json> frames() {
    std::vector<Json> out;
    ChatFrame f;
    while (watcher_->send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
      out.push_back(parseJSON(*f).value_or(Json()));
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<Json>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(getString(f, "type"));
    return out;
  }

  std::string historyFile(const std::string& agent, const std::string& name) {
    return aiGatewayHistoryDir(agent) + "/" + name;
  }
  Json readJSON(const std::string& path) { return parseJSON(readFile(path).value_or("")).value_or(Json()); }
  // reply.json's light form has no answer; the live store keeps the full reply.
  static std::string liveAnswer(const std::string& agent) {
    auto live = aiGatewayGetLiveReplySnapshot(agent);
    return live ? live->answer : "<none>";
  }
  std::vector<Json> usageLines(const std::string& agent) {
    std::vector<Json> out;
    for (const auto& line : splitString(readFile(historyFile(agent, "usage.jsonl")).value_or(""), "\n")) {
      if (!line.empty()) out.push_back(parseJSON(line).value_or(Json()));
    }
    return out;
  }

  test::TempHome home_;
  FakeUpstream upstream_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::shared_ptr<chatClient> watcher_;
  std::shared_ptr<RecordingHook> hook_;
};

// Thinking, then an answer that pauses half way, then the end.
std::vector<std::string> thinkingThenAnswer() {
  return {
      sseData(R"({"type":"message_start","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":12,"output_tokens":0}}})"),
      sseData(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
      sseData(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"let me see"}})"),
      sseData(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
      sseData(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}})"),
      sseData(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}})"),
      sseData(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
      sseData(R"({"type":"message_stop"})"),
  };
}

TEST_F(TurnRecorder, StreamPublishesLiveEventsAndKeepsReplyCurrent) {
  PausingUpstream up(thinkingThenAnswer(), 5);
  pointProvidersAt(up.url());
  test::LogCapture logs;
  auto done = std::async(std::launch::async, [&] {
    return messages(R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"say hello"}]})");
  });
  ASSERT_TRUE(eventually([&] { return up.paused(); }));

  // Mid-stream: the thinking item is flushed and handed on; the answer is pending as id 2.
  ASSERT_TRUE(eventually([&] {
    Json reply = readJSON(historyFile("w-1001", "reply.json"));
    return reply["items"].is_array() && reply["items"].size() == 2 && reply["items"][1].value("text", "") == "Hel";
  })) << readFile(historyFile("w-1001", "reply.json")).value_or("");
  Json mid = readJSON(historyFile("w-1001", "reply.json"));
  EXPECT_EQ(mid["items"][0], sortedKeys(Json::parse(R"({"id":1,"type":"thinking","thinking":"let me see"})")));
  EXPECT_EQ(mid["items"][1]["id"], 2);
  EXPECT_EQ(mid["status"], "streaming");
  {
    std::lock_guard l(hook_->mu);
    ASSERT_EQ(hook_->itemCalls.size(), 1u);
    EXPECT_EQ(hook_->itemCalls[0].size(), 1u);
    EXPECT_EQ(hook_->itemCalls[0][0]["type"], "thinking");
    EXPECT_TRUE(hook_->finals.empty());
  }

  up.release();
  auto res = done.get();
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"text\":\"lo\""), std::string::npos);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));

  // The browser saw the start, each delta, each status change and the end; no tool_call event.
  auto fs = frames();
  auto ts = types(fs);
  ASSERT_GE(ts.size(), 4u);
  EXPECT_EQ(ts[0], "status_change");
  EXPECT_EQ(fs[0]["data"]["status"], "thinking");
  EXPECT_EQ(fs[0]["data"]["status_label"], "Thinking 思考中");
  EXPECT_EQ(ts[1], "current_updated");
  std::vector<std::string> chunks;
  std::vector<std::string> statuses;
  for (const auto& f : fs) {
    if (f["type"] == "ai_chunk") chunks.push_back(f["data"]["delta"]);
    if (f["type"] == "status_change" && f["data"].contains("status_map")) statuses.push_back(f["data"]["status"]);
    EXPECT_NE(f["type"], "tool_call");
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"thinking", "streaming", "completed"}));
  EXPECT_EQ(ts[ts.size() - 2], "status_change");
  EXPECT_EQ(ts.back(), "current_updated");
  EXPECT_EQ(fs.back()["data"]["answer"], "Hello");
  EXPECT_EQ(fs.back()["data"]["question"], "say hello");
  auto thinkingChunk = std::find(ts.begin(), ts.end(), "thinking_chunk");
  ASSERT_NE(thinkingChunk, ts.end());
  EXPECT_EQ(fs[thinkingChunk - ts.begin() - 1]["data"]["status"], "thinking");

  // The final files.
  Json reply = readJSON(historyFile("w-1001", "reply.json"));
  EXPECT_EQ(reply["status"], "completed");
  EXPECT_EQ(liveAnswer("w-1001"), "Hello");
  ASSERT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(reply["items"][1], sortedKeys(Json::parse(R"({"id":2,"type":"text","text":"Hello"})")));
  {
    std::lock_guard l(hook_->mu);
    ASSERT_EQ(hook_->itemCalls.size(), 2u);  // the thinking item, then the answer at completion
    EXPECT_EQ(hook_->itemCalls[1][0]["text"], "Hello");
    EXPECT_EQ(hook_->finals[0].answer, "Hello");
  }
  auto usage = usageLines("w-1001");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "completed");
  EXPECT_EQ(usage[0]["status_code"], 200);
  EXPECT_EQ(usage[0]["input_tokens"], 12);
  EXPECT_EQ(usage[0]["output_tokens"], 7);

  // The provider key is in no history file and no log line; the agent's placeholder neither.
  Json current = readJSON(historyFile("w-1001", "current.json"));
  EXPECT_EQ(current["headers"]["X-Api-Key"], Json::parse(R"(["***"])"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aiGatewayHistoryDir("w-1001"))) {
    if (!entry.is_regular_file()) continue;
    auto text = readFile(entry.path().string()).value_or("");
    EXPECT_EQ(text.find(kProviderKey), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("ykyzez-omhk-izf-te"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(logs.text().find(kProviderKey), std::string::npos);
}

TEST_F(TurnRecorder, WholeReplyItemsReachHooksThroughTheBackstop) {
  upstream_.script({FakeUpstream::json(200, R"({"type":"message","content":[{"type":"thinking","thinking":"hmm"},)"
                                            R"({"type":"text","text":"done it"}],"stop_reason":"end_turn",)"
                                            R"("usage":{"input_tokens":3,"output_tokens":2}})")});
  test::LogCapture logs;
  auto res = messages(R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})");
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));
  std::lock_guard l(hook_->mu);
  ASSERT_EQ(hook_->itemCalls.size(), 1u);
  ASSERT_EQ(hook_->itemCalls[0].size(), 2u);
  EXPECT_EQ(hook_->itemCalls[0][0]["type"], "thinking");
  EXPECT_EQ(hook_->itemCalls[0][1]["text"], "done it");
  EXPECT_EQ(hook_->finals[0].status, "completed");
  EXPECT_TRUE(logs.contains("reply backstop push agent=w-1001 items=2"));
}

TEST_F(TurnRecorder, TitleRequestWritesOnlyTheTitle) {
  upstream_.script({FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"first answer"}]})")});
  ASSERT_EQ(messages(R"({"model":"claude-x","messages":[{"role":"user","content":"real work"}]})").status, 200);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));
  const auto current = readFile(historyFile("w-1001", "current.json"));
  const auto reply = readFile(historyFile("w-1001", "reply.json"));
  const auto usage = readFile(historyFile("w-1001", "usage.jsonl"));
  ASSERT_TRUE(current && reply && usage);
  frames();

  upstream_.script({FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"Fixing the parser"}]})")});
  ASSERT_EQ(messages(R"({"model":"claude-x","messages":[{"role":"user","content":"name it"}]})", {{"X-Zanu-Aux", "title"}}).status,
            200);
  ASSERT_TRUE(eventually([&] { return readFile(historyFile("w-1001", "title.json")).has_value(); }));
  EXPECT_EQ(hook_->finalCount(), 1);  // a title request is no turn: the pane's hooks are not told
  EXPECT_EQ(readFile(historyFile("w-1001", "current.json")), current);
  EXPECT_EQ(readFile(historyFile("w-1001", "reply.json")), reply);
  EXPECT_EQ(readFile(historyFile("w-1001", "usage.jsonl")), usage);
  Json title = readJSON(historyFile("w-1001", "title.json"));
  EXPECT_EQ(title.value("title", ""), "Fixing the parser");
  EXPECT_EQ(title.value("status", ""), "completed");
  auto ts = types(frames());
  EXPECT_EQ(ts, (std::vector<std::string>{"status_change", "current_updated"}));
  EXPECT_FALSE(upstream_.requests().back().headers.has("X-Zanu-Aux"));
}

TEST_F(TurnRecorder, RateLimitedReplyFailsWithItsMessage) {
  upstream_.script({FakeUpstream::json(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "3600"}})});
  auto res = messages(R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})");
  EXPECT_EQ(res.status, 429);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));
  Json reply = readJSON(historyFile("w-1001", "reply.json"));
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(liveAnswer("w-1001"), "slow down");
  auto usage = usageLines("w-1001");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "failed");
  EXPECT_EQ(usage[0]["status_code"], 429);
}

TEST_F(TurnRecorder, UnreachableUpstreamFailsTheTurn) {
  // Held bound, so no other test's server can take the port and answer.
  test::RefusedPort dead;
  pointProvidersAt(dead.url());
  // The default waits between attempts apply here (about 5.5 s).
  auto res = messages(R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})");
  EXPECT_EQ(res.status, 502);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));
  Json reply = readJSON(historyFile("w-1001", "reply.json"));
  EXPECT_EQ(reply["status"], "failed");
  auto live = aiGatewayGetLiveReplySnapshot("w-1001");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->answer.empty());
  ASSERT_EQ(live->http_requests.size(), 1u);
  EXPECT_EQ(live->http_requests[0].status_code, 502);
}

TEST_F(TurnRecorder, ToolRoundKeepsTheTurnAndAttachesTheOutput) {
  upstream_.script({FakeUpstream::sse({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"a.txt\"}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]"})});
  const std::string first =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"read a.txt"}]})";
  ASSERT_EQ(call("/api/ai-gateway/openai/w-1002/v1/chat/completions", first).status, 200);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 1; }));
  Json reply = readJSON(historyFile("w-1002", "reply.json"));
  EXPECT_EQ(reply["status"], "working");
  const std::string turn = reply["turn_id"];
  ASSERT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["items"][0]["type"], "tool_use");
  EXPECT_EQ(reply["items"][0]["tool_id"], "call_1");
  EXPECT_EQ(reply["items"][0]["input"], Json::parse(R"({"path":"a.txt"})"));

  upstream_.script({FakeUpstream::sse({R"({"choices":[{"index":0,"delta":{"content":"it says hi"}}]})",
                                       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"})});
  const std::string second = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"read a.txt"},)"
                             R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                             R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
                             R"({"role":"tool","tool_call_id":"call_1","content":"hi"}]})";
  ASSERT_EQ(call("/api/ai-gateway/openai/w-1002/v1/chat/completions", second).status, 200);
  ASSERT_TRUE(eventually([&] { return hook_->finalCount() == 2; }));
  reply = readJSON(historyFile("w-1002", "reply.json"));
  EXPECT_EQ(reply["turn_id"], turn);
  EXPECT_EQ(reply["status"], "completed");
  ASSERT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(reply["items"][0]["output"], "hi");
  EXPECT_EQ(reply["items"][1]["text"], "it says hi");
  EXPECT_NE(readJSON(historyFile("w-1002", "current.json"))["turn_id"], turn);
}

// A usage line and a composition line hold what their own reply reported: cache counts of an
// earlier reply are not carried into later lines.
TEST_F(TurnRecorder, UsageLinesHoldOnlyTheirOwnRepliesCacheCounts) {
  upstream_.script({FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"one"}],"stop_reason":"end_turn",)"
                                            R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":700,"cache_creation_input_tokens":200}})"),
                    FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"two"}],"stop_reason":"end_turn",)"
                                            R"("usage":{"input_tokens":10,"output_tokens":5}})"),
                    FakeUpstream::json(400, R"({"type":"error","error":{"message":"bad request"}})")});
  const std::string ask = R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})";
  for (size_t i = 1; i <= 3; ++i) {
    messages(ask);
    ASSERT_TRUE(eventually([&] { return hook_->finalCount() == i; }));
  }
  auto usage = usageLines("w-1001");
  std::vector<Json> composition;
  for (const auto& line : splitString(readFile(historyFile("w-1001", "composition.jsonl")).value_or(""), "\n")) {
    if (!line.empty()) composition.push_back(parseJSON(line).value_or(Json()));
  }
  ASSERT_EQ(usage.size(), 3u);
  ASSERT_EQ(composition.size(), 3u);
  struct Want {
    int64_t read, creation;
    double hitRate;
  };
  // The first reply's input is 10 fresh, 700 read and 200 written tokens.
  const std::vector<Want> want = {{700, 200, 700.0 / 910.0}, {0, 0, 0}, {0, 0, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(usage[i].value("cache_read_input_tokens", int64_t{-1}), want[i].read) << i << " " << usage[i];
    EXPECT_EQ(usage[i].value("cache_creation_input_tokens", int64_t{-1}), want[i].creation) << i << " " << usage[i];
    EXPECT_EQ(composition[i].value("cache_read_input_tokens", int64_t{-1}), want[i].read) << i << " " << composition[i];
    EXPECT_DOUBLE_EQ(composition[i].value("hit_rate", -1.0), want[i].hitRate) << i << " " << composition[i];
  }
}

// current.json ends the turn with the turn's final status, as reply.json does.
TEST_F(TurnRecorder, CurrentFileTakesTheFinalStatus) {
  struct Case {
    FakeReply reply;
    std::string status;
  };
  const std::vector<Case> cases = {
      {FakeUpstream::json(200, R"({"type":"message","content":[{"type":"text","text":"done"}],"stop_reason":"end_turn"})"), "completed"},
      {FakeUpstream::json(400, R"({"type":"error","error":{"message":"no"}})"), "failed"},
  };
  size_t finals = 0;
  for (const auto& c : cases) {
    upstream_.script({c.reply});
    messages(R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})");
    ++finals;
    ASSERT_TRUE(eventually([&] { return hook_->finalCount() == finals; }));
    Json current = readJSON(historyFile("w-1001", "current.json"));
    EXPECT_EQ(current["status"], c.status);
    EXPECT_EQ(current["active_request_ids"], Json::array());
    EXPECT_EQ(readJSON(historyFile("w-1001", "reply.json"))["status"], c.status);
  }
}

// The live preview folded chunk by chunk equals the preview of the whole text after every
// chunk, wherever the chunks cut the white space.
TEST(GrowingPreview, EqualsThePreviewOfTheWholeText) {
  const std::vector<std::vector<std::string>> cases = {
      {"", "  ", "hello", " ", " world", "\n\n", "again  "},
      {"  lead", "ing\tspace", "\u00a0", "x"},
      {"日本語のテキスト ", "と\u3000全角スペース", "  終わり"},
      {std::string(150, 'a'), " ", std::string(60, 'b'), "  ", std::string(30, 'c'), " tail words here"},
      {"word ", "word ", "word ", std::string(400, 'z'), " after the cut"},
  };
  for (size_t n : {5u, 180u, 220u}) {
    for (const auto& chunks : cases) {
      aiGatewayGrowingPreview p(n);
      std::string whole;
      for (const auto& c : chunks) {
        p.add(c);
        whole += c;
        EXPECT_EQ(p.preview(), aiGatewayPreviewText(whole, static_cast<int64_t>(n))) << n << " after " << quoteQ(c);
      }
    }
  }
}

// The reader on its own: a session fed by hand.
class RecorderReader : public TurnRecorder {
 protected:
  void TearDown() override {
    setLiveReplyWriteInterval(kLiveReplyWriteInterval);
    TurnRecorder::TearDown();
  }
  std::shared_ptr<aiGatewayAuditSession> session() {
    Headers h;
    h.set("Authorization", "Bearer secret-token");
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages?key=k1&beta=1", "POST",
                                      h, R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(s->writeStartSnapshots().has_value());
    return s;
  }
  static Headers streamHeaders(bool gzip) {
    Headers h;
    h.set("Content-Type", "text/event-stream");
    if (gzip) h.set("Content-Encoding", "gzip");
    return h;
  }
  static std::string answerDelta(const std::string& text) {
    return sseData(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
  }
};

// A deferred start: nothing on disk until the turn's next write or the delay; concurrent turns
// of one agent still reach the files in the order they began.
TEST_F(RecorderReader, DeferredStartsReachTheFilesInTheOrderTheyBegan) {
  auto deferred = [](const std::string& question, const std::string& conversation) {
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", Headers{},
                                      R"({"model":"claude-x","metadata":{"session_id":")" + conversation +
                                          R"("},"messages":[{"role":"user","content":")" + question + R"("}]})");
    EXPECT_TRUE(s->writeStartSnapshots(aiGatewayStartWrite::Deferred).has_value());
    return s;
  };
  Headers json;
  json.set("Content-Type", "application/json");
  const std::string answer = R"({"type":"message","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";

  // Left alone, the start's files appear after the delay, the reply still thinking.
  auto lone = deferred("first", "c-1");
  ASSERT_TRUE(eventually([&] { return getString(readJSON(historyFile("w-1001", "current.json")), "turn_id") == lone->turnID(); }));
  ASSERT_TRUE(eventually([&] { return getString(readJSON(historyFile("w-1001", "reply.json")), "turn_id") == lone->turnID(); }));
  EXPECT_EQ(readJSON(historyFile("w-1001", "reply.json"))["status"], "thinking");
  lone->completeFromResponse(200, json, answer, std::nullopt);

  // An older turn still waiting when a newer one finishes first: the newer request is the
  // agent's current.json at the end, as when both starts were written at once. An older turn
  // of another conversation gets its own files within the delay, or when it ends, and never
  // takes the top-level links back.
  for (const std::string olderConversation : {"c-1", "c-2"}) {
    for (const bool olderEnds : {false, true}) {
      const std::string label = olderConversation + (olderEnds ? " ends" : " dropped");
      auto older = deferred("second", olderConversation);
      auto newer = deferred("third", "c-1");
      newer->completeFromResponse(200, json, answer, std::nullopt);
      EXPECT_EQ(readJSON(historyFile("w-1001", "current.json"))["turn_id"], newer->turnID()) << label;
      Json reply = readJSON(historyFile("w-1001", "reply.json"));
      EXPECT_EQ(reply["turn_id"], newer->turnID()) << label;
      EXPECT_EQ(reply["status"], "completed") << label;
      if (olderConversation == "c-2") {
        EXPECT_TRUE(eventually([&] {
          return getString(readJSON(historyFile("w-1001", "chat/c-2/current.json")), "turn_id") == older->turnID();
        })) << label;
      }
      const std::string olderID = older->turnID();
      if (olderEnds) older->completeFromResponse(200, json, answer, std::nullopt);
      older.reset();
      EXPECT_EQ(readJSON(historyFile("w-1001", "current.json"))["turn_id"], newer->turnID()) << label;
      EXPECT_EQ(readJSON(historyFile("w-1001", "reply.json"))["turn_id"], newer->turnID()) << label;
      if (olderConversation == "c-2") {
        Json own = readJSON(historyFile("w-1001", "chat/c-2/reply.json"));
        EXPECT_EQ(own["turn_id"], olderID) << label;
        if (olderEnds) {
          EXPECT_EQ(own["status"], "completed") << label;
        }
      }
    }
  }

  // Turns that wrote their own starts leave the background task looking again a delay later
  // rather than idle; a start left waiting just then still reaches its files.
  for (int i = 0; i < 3; ++i) {
    auto quick = deferred("quick", "c-1");
    quick->completeFromResponse(200, json, answer, std::nullopt);
  }
  auto late = deferred("late", "c-3");
  ASSERT_TRUE(eventually([&] { return getString(readJSON(historyFile("w-1001", "current.json")), "turn_id") == late->turnID(); }));
  ASSERT_TRUE(eventually([&] { return getString(readJSON(historyFile("w-1001", "reply.json")), "turn_id") == late->turnID(); }));
}

// The built-in agent owns its request's body and records a turn's outcome in current.json
// itself, after the turn began: neither the start (written late, in the background) nor the
// turn's final write, which comes when the gateway finds the agent gone, puts back the older
// body. The final status still reaches the file.
TEST_F(RecorderReader, TheAgentsOwnRecordOutlivesTheTurnsLaterWrites) {
  const std::string question = R"({"model":"claude-x","metadata":{"session_id":"c-own"},"messages":[{"role":"user","content":"hi"}]})";
  const Json outcome = Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"（本轮未生成回复·已停止）"}]})");
  // What the agent does: its edit, counted, under its lock.
  auto agentWrites = [&](const Json& message) {
    auto& edits = aiGatewayCurrentEditsOf("w-1001");
    std::lock_guard editing(edits.mu);
    ++edits.count;
    aiGatewayCurrentSnapshot cur = aiGatewayReadCurrentSnapshot("w-1001").record;
    cur.body["messages"].push_back(message);
    ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-1001", cur).has_value());
  };
  struct Case {
    aiGatewayStartWrite start;
    bool flushStartAfterTheEdit;  // the background task writes the start after the agent
  };
  for (const Case& c : {Case{aiGatewayStartWrite::Now, false}, Case{aiGatewayStartWrite::Deferred, true},
                        Case{aiGatewayStartWrite::Deferred, false}}) {
    // The agent's seeding: its conversation before the model call.
    aiGatewayCurrentSnapshot seeded;
    seeded.agent_id = "w-1001";
    seeded.conversation_id = "c-own";
    seeded.status = "completed";
    seeded.body = Json::parse(R"({"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-1001", seeded).has_value());
    Headers owned;
    owned.set("X-Zanu-Current-Owned", "1");
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", owned, question);
    ASSERT_TRUE(s->writeStartSnapshots(c.start).has_value());
    agentWrites(outcome);
    if (c.flushStartAfterTheEdit) s->flushStartFiles();
    s->completeFromResponse(200, streamHeaders(false), "", std::string(kClientClosedBeforeEnd));
    Json cur = readJSON(historyFile("w-1001", "current.json"));
    EXPECT_EQ(cur["turn_id"], s->turnID());
    EXPECT_EQ(cur["status"], "cancelled");
    EXPECT_EQ(cur["active_request_ids"], Json::array());
    ASSERT_EQ(cur["body"]["messages"].size(), 2u) << toJSON(cur["body"]);
    Json last = cur["body"]["messages"][1];
    EXPECT_EQ(last["id"], 2);
    last.erase("id");
    EXPECT_EQ(sortedKeys(last), sortedKeys(outcome));
    EXPECT_EQ(cur["max_history_id"], 2);
  }
}

// A long request's start is written out in the background and its final current.json is made
// around the start's body bytes: each holds what writing its record whole holds, whether the
// start was on disk by the end or not.
TEST_F(RecorderReader, LongRequestsFinalCurrentFileIsTheWholeRecord) {
  std::string question;
  while (question.size() < (2u << 20)) question += "a line of a long paste \"quoted\" <b>\u00e9\n";
  const std::string body = toJSON(Json{{"model", "claude-x"},
                                       {"metadata", Json{{"session_id", "c-long"}}},
                                       {"messages", Json::array({Json{{"role", "user"}, {"content", question}}})}});
  Headers json;
  json.set("Content-Type", "application/json");
  const std::string answer = R"({"type":"message","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";
  for (bool startOnDisk : {true, false}) {
    Headers agentHeaders;
    agentHeaders.set("X-Api-Key", "placeholder");
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST",
                                      agentHeaders, body);
    ASSERT_TRUE(s->writeStartSnapshots(aiGatewayStartWrite::Deferred).has_value());
    if (startOnDisk) {
      ASSERT_TRUE(eventually([&] {
        return getString(readJSON(historyFile("w-1001", "current.json")), "turn_id") == s->turnID();
      }));
      // The start as it began: the agent's headers, still thinking, the whole body.
      const std::string startFile = readFile(historyFile("w-1001", "current.json")).value_or("");
      Json start = parseJSON(startFile).value_or(Json());
      EXPECT_EQ(startFile, toJSONIndent(start, true));
      EXPECT_EQ(start["status"], "thinking");
      EXPECT_EQ(start["headers"], (Json{{"X-Api-Key", {"***"}}})) << start["headers"];
      EXPECT_EQ(start["active_request_ids"].size(), 1u);
      EXPECT_EQ(start["body"]["messages"][0]["content"], question);
    }
    // The request as it leaves: longer headers and another URL than the start wrote.
    Headers out;
    out.set("X-Api-Key", "real-key");
    out.set("X-Forwarded-For", "127.0.0.1");
    out.set("X_AGENT_ID", "w-1001");
    s->recordOutboundRequest("POST", "http://127.0.0.1:9/v1/messages?beta=true", out);
    s->completeFromResponse(200, json, answer, std::nullopt);

    const std::string file = readFile(historyFile("w-1001", "current.json")).value_or("");
    Json current = parseJSON(file).value_or(Json());
    ASSERT_TRUE(current.is_object()) << startOnDisk;
    EXPECT_EQ(file, toJSONIndent(current, true)) << startOnDisk;
    EXPECT_EQ(current["turn_id"], s->turnID());
    EXPECT_EQ(current["status"], "completed");
    EXPECT_EQ(current["active_request_ids"], Json::array());
    EXPECT_EQ(current["url"], "http://127.0.0.1:9/v1/messages?beta=true");
    EXPECT_EQ(current["headers"], (Json{{"X-Api-Key", {"***"}}, {"X-Forwarded-For", {"127.0.0.1"}}, {"X_agent_id", {"w-1001"}}}))
        << current["headers"];
    EXPECT_EQ(current["body"]["messages"][0]["content"], question);
    EXPECT_EQ(current["body"]["metadata"]["session_id"], "c-long");
  }
}

// Concurrent turns of one agent, each of its own conversation: the reply a new turn starts
// from is the one reply.json holds at that moment, found without reading the file when this
// process put it there, and never a turn's reply whose file the link has left.
TEST_F(RecorderReader, ConcurrentTurnsStartFromTheReplyTheFileHolds) {
  auto deferred = [](const std::string& conversation) {
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", Headers{},
                                      R"({"model":"claude-x","metadata":{"session_id":")" + conversation +
                                          R"("},"messages":[{"role":"user","content":"q"}]})");
    EXPECT_TRUE(s->writeStartSnapshots(aiGatewayStartWrite::Deferred).has_value());
    return s;
  };
  Headers json;
  json.set("Content-Type", "application/json");
  const std::string answer = R"({"type":"message","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";
  auto fileTurn = [&] { return getString(readJSON(historyFile("w-1001", "reply.json")), "turn_id"); };
  auto knownTurn = [&]() -> std::string {
    auto known = aiGatewayLiveReplyOfFile("w-1001", false);
    return known ? known->turn_id : "(none)";
  };

  auto first = deferred("c-1");
  first->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), first->turnID());
  EXPECT_EQ(knownTurn(), first->turnID());

  // A newer turn begins (its start still waiting): the file still holds the first reply.
  auto second = deferred("c-2");
  auto third = deferred("c-3");
  EXPECT_EQ(knownTurn(), first->turnID());

  // The second ends while the third, newer, still runs: its reply is the file's now.
  second->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), second->turnID());
  EXPECT_EQ(knownTurn(), second->turnID());
  EXPECT_EQ(aiGatewayLoadPreviousReply("w-1001", false).turn_id, second->turnID());

  // The third ends: the links move to it, and the second's reply no longer passes for the file.
  third->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), third->turnID());
  EXPECT_EQ(knownTurn(), third->turnID());

  // Two older turns end one after another while a newer one runs: each in turn is the file's.
  auto fourth = deferred("c-4");
  auto fifth = deferred("c-5");
  auto sixth = deferred("c-6");
  fourth->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), fourth->turnID());
  EXPECT_EQ(knownTurn(), fourth->turnID());
  fifth->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), fifth->turnID());
  EXPECT_EQ(knownTurn(), fifth->turnID());
  sixth->completeFromResponse(200, json, answer, std::nullopt);
  ASSERT_EQ(fileTurn(), sixth->turnID());
  EXPECT_EQ(knownTurn(), sixth->turnID());

  // The link is led back to an older turn's file: a new turn starts from what that file
  // holds, and nothing newer passes for it.
  ASSERT_EQ(::unlink(historyFile("w-1001", "reply.json").c_str()), 0);
  ASSERT_EQ(::symlink("chat/c-5/reply.json", historyFile("w-1001", "reply.json").c_str()), 0);
  EXPECT_EQ(aiGatewayLoadPreviousReply("w-1001", false).turn_id, fifth->turnID());
  ASSERT_EQ(::unlink(historyFile("w-1001", "reply.json").c_str()), 0);
  ASSERT_EQ(::symlink("chat/c-6/reply.json", historyFile("w-1001", "reply.json").c_str()), 0);

  // Another program rewrites the file: nothing known passes for it, and a new turn reads it.
  Json edited = readJSON(historyFile("w-1001", "reply.json"));
  edited["turn_id"] = "t-edited";
  ASSERT_TRUE(writeFileAtomic(historyFile("w-1001", "chat/c-6/reply.json"), toJSON(edited)));
  EXPECT_EQ(knownTurn(), "(none)");
  EXPECT_EQ(aiGatewayLoadPreviousReply("w-1001", false).turn_id, "t-edited");
}

TEST_F(RecorderReader, ClosesAndEndsCompleteOnce) {
  struct Case {
    std::string name;
    std::function<void(aiGatewayAuditReadCloser&)> finish;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"closed twice before the end", [](auto& r) { r.close(); r.close(); }, "cancelled"},
      {"end then close", [](auto& r) { r.end(); r.close(); }, "completed"},
      {"close then end", [](auto& r) { r.close(); r.end(); }, "cancelled"},
  };
  for (const auto& c : cases) {
    hook_->finals.clear();
    std::filesystem::remove(historyFile("w-1001", "usage.jsonl"));
    auto s = session();
    {
      aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
      reader.feed(answerDelta("part"));
      reader.feed("data: {\"type\":\"content_block_delta\",\"index\":0,");  // cut mid-line
      c.finish(reader);
      reader.close();
    }
    EXPECT_EQ(hook_->finalCount(), 1u) << c.name;
    EXPECT_EQ(usageLines("w-1001").size(), 1u) << c.name;
    Json reply = readJSON(historyFile("w-1001", "reply.json"));
    EXPECT_EQ(reply["status"], c.status) << c.name;
    EXPECT_EQ(liveAnswer("w-1001"), "part") << c.name;  // the streamed answer is kept
  }
}

TEST_F(RecorderReader, StreamRewritesReplyOnlyAtChangesAndGrowth) {
  setLiveReplyWriteInterval(std::chrono::hours(1));
  auto s = session();
  aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
  auto written = [] { return liveAnswer("w-1001"); };
  reader.feed(sseData(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"));
  reader.feed(answerDelta("a"));  // the thinking item is flushed and the status changes: written
  EXPECT_EQ(written(), "a");
  std::string more;
  for (char c = 'b'; c <= 'z'; ++c) {
    reader.feed(answerDelta(std::string(1, c)));
    more += c;
  }
  EXPECT_EQ(written(), "a");  // neither time nor a change of status or item
  EXPECT_EQ(s->replyCopy().answer, "a" + more);
  reader.feed(sseData(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{}}})"));
  EXPECT_EQ(written(), "a" + more);  // the text item was flushed
  Json reply = readJSON(historyFile("w-1001", "reply.json"));
  ASSERT_EQ(reply["items"].size(), 3u);
  EXPECT_EQ(reply["items"][1]["text"], "a" + more);
  EXPECT_EQ(reply["items"][2]["type"], "tool_use");  // pending, shown with the next id
  reader.end();
}

TEST_F(RecorderReader, GzipEventStreamIsDecodedLive) {
  auto s = session();
  const std::string plain = answerDelta("Hello ") + answerDelta("world");
  const std::string packed = test::gzipOf(plain);
  aiGatewayAuditReadCloser reader(s, 200, streamHeaders(true), -1);
  // Piece by piece: the first delta shows before the stream ends.
  const size_t half = packed.size() / 2;
  reader.feed(packed.substr(0, half));
  reader.feed(packed.substr(half));
  EXPECT_EQ(s->replyCopy().answer, "Hello world");
  EXPECT_FALSE(s->finalized());
  reader.end();
  Json reply = readJSON(historyFile("w-1001", "reply.json"));
  EXPECT_EQ(reply["status"], "completed");
  EXPECT_EQ(liveAnswer("w-1001"), "Hello world");  // parsed from the recorded compressed bytes
  Json current = readJSON(historyFile("w-1001", "current.json"));
  EXPECT_EQ(current["url"], "http://127.0.0.1:9/v1/messages?key=***&beta=1");
  EXPECT_EQ(current["headers"]["Authorization"], Json::parse(R"(["***"])"));
}

// The stream is parsed as it passes; the completion records what parsing the whole recorded
// body gives, however the bytes were cut into chunks.
TEST_F(RecorderReader, CompletionRecordsTheParseOfTheWholeStream) {
  const std::string messages =
      ": ping\n"
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":21,\"cache_read_input_tokens\":4}}}\r\n\r\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"plan \\u00e9\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \\\"you\\\" 中\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\ud83d\\ude00\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu1\",\"name\":\"Read\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"a\\\"}\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":9}}\n\n"
      "data: {\"type\":\"message_stop\"}";  // the last line has no line break
  // Chat Completions events are read as whole payloads: their texts too are the session's.
  const std::string chat =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"plan \\u00e9\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" \"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi \\\"you\\\" 中\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\\n\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\\ud83d\\ude00\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
      "\"function\":{\"name\":\"Read\",\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":9,\"total_tokens\":30}}\n\n"
      "data: [DONE]\n\n";
  for (const std::string& body : {messages, chat}) {
    const aiGatewayParsedReply whole = aiGatewayParseResponse(streamHeaders(false), body);
    ASSERT_TRUE(whole.answer.contains("Hi \"you\" 中")) << whole.answer;
    ASSERT_FALSE(whole.toolCalls.empty());
    for (size_t chunk : {body.size(), size_t{1}, size_t{7}, size_t{64}}) {
      auto s = session();
      {
        aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
        for (size_t at = 0; at < body.size(); at += chunk) reader.feed(std::string_view(body).substr(at, chunk));
        reader.end();
      }
      aiGatewayReplySnapshot r = s->replyCopy();
      EXPECT_EQ(r.answer, whole.answer) << chunk;
      EXPECT_EQ(r.thinking, whole.thinking) << chunk;
      ASSERT_EQ(r.tool_calls.size(), whole.toolCalls.size()) << chunk;
      for (size_t i = 0; i < r.tool_calls.size(); ++i) EXPECT_EQ(r.tool_calls[i].toJson(), whole.toolCalls[i].toJson());
      EXPECT_EQ(r.last_stop_reason, whole.stopReason) << chunk;
      EXPECT_EQ(r.usage, whole.usage) << chunk;
      EXPECT_EQ(r.http_requests.front().answer_preview, aiGatewayPreviewText(whole.answer, 220)) << chunk;
    }
  }
}

// Bytes written to files by this process (write(2) and friends; the log lines too).
int64_t processWriteBytes() {
  std::string io = readFile("/proc/self/io").value_or("");
  auto at = io.find("wchar:");
  return at == std::string::npos ? -1 : parseInt64(trimSpace(io.substr(at + 6, io.find('\n', at) - at - 6))).value_or(-1);
}

// All that a streamed turn writes (current.json, every reply.json, the usage records, the log
// lines) stays within three times its final reply.json, besides the final current.json, for
// answers of 200 deltas and more,
// even with no time between live rewrites, whether its start files are written at once (the
// interception proxy) or with its first reply write (the gateway). (Shorter answers write the
// start files, the status change and the records whatever their length.)
TEST_F(RecorderReader, TurnWritesAtMostThreeTimesItsFinalReply) {
  setLiveReplyWriteInterval(std::chrono::milliseconds(0));
  const std::string request = toJSON(Json{{"model", "claude-x"},
                                          {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q')}}})}});
  for (auto [mode, deltas] : {std::pair{aiGatewayStartWrite::Deferred, 200}, {aiGatewayStartWrite::Deferred, 2000},
                              {aiGatewayStartWrite::Deferred, 20000}, {aiGatewayStartWrite::Now, 200},
                              {aiGatewayStartWrite::Now, 2000}}) {
    SCOPED_TRACE(mode == aiGatewayStartWrite::Now ? "start written at once" : "start written with the reply");
    const int64_t before = processWriteBytes();
    ASSERT_GE(before, 0);
    {
      auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", Headers{},
                                        request);
      ASSERT_TRUE(s->writeStartSnapshots(mode).has_value());
      aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
      reader.feed(sseData(R"({"type":"message_start","message":{"usage":{"input_tokens":250,"output_tokens":1}}})"));
      std::string text;
      for (int i = 0; i < deltas; ++i) {
        text += "word " + std::to_string(i) + " ";
        reader.feed(answerDelta("word " + std::to_string(i) + " "));
      }
      if (deltas >= 2000) {
        // The live file still follows a long answer: the budget holds back rewrites, not all.
        Json live = readJSON(historyFile("w-1001", "reply.json"));
        ASSERT_FALSE(live["items"].empty());
        EXPECT_GE(getString(live["items"].back(), "text").size(), text.size() / 4);
      }
      reader.feed(sseData(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}})"));
      reader.end();
    }
    const int64_t written = processWriteBytes() - before;
    const auto final = static_cast<int64_t>(readFile(historyFile("w-1001", "reply.json")).value_or("").size());
    // The completion writes current.json once more, with the turn's final status.
    const auto current = static_cast<int64_t>(readFile(historyFile("w-1001", "current.json")).value_or("").size());
    ASSERT_GT(final, 0);
    EXPECT_LE(written, 3 * final + current) << deltas << " deltas, final reply.json " << final;
  }
}

// An older turn that finishes after a newer turn of the pane (its agent left, its upstream
// was slow) leaves the newer turn's files in place; its own conversation keeps its record.
TEST_F(RecorderReader, ALateFinishLeavesTheNewerTurnsRecord) {
  Headers json;
  json.set("Content-Type", "application/json");
  const std::string answer = R"({"type":"message","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";
  auto start = [](const std::string& conversation) {
    auto s = newAIGatewayAuditSession("anthropic", "w-1001", "http://127.0.0.1:9", "/v1/messages", "POST", Headers{},
                                      R"({"model":"claude-x","metadata":{"session_id":")" + conversation +
                                          R"("},"messages":[{"role":"user","content":"go"}]})");
    EXPECT_TRUE(s->writeStartSnapshots().has_value());
    return s;
  };
  for (const std::string olderConversation : {"c-old", "c-new"}) {
    SCOPED_TRACE(olderConversation);
    auto older = start(olderConversation);
    aiGatewayAuditReadCloser olderReader(older, 200, streamHeaders(false), -1);
    olderReader.feed(answerDelta("the older answer"));
    auto newer = start("c-new");
    newer->completeFromResponse(200, json, answer, std::nullopt);
    olderReader.close();  // the agent of the older turn left: it finishes now
    ASSERT_TRUE(older->finalized());
    for (const char* name : {"reply.json", "current.json"}) {
      Json top = readJSON(historyFile("w-1001", name));
      EXPECT_EQ(top["turn_id"], newer->turnID()) << name;
      EXPECT_EQ(top["conversation_id"], "c-new") << name;
      EXPECT_EQ(top["status"], "completed") << name;
    }
    if (olderConversation == "c-old") {
      Json own = readJSON(historyFile("w-1001", "chat/c-old/reply.json"));
      EXPECT_EQ(own["turn_id"], older->turnID());
      EXPECT_EQ(own["status"], "cancelled");
    }
  }
}

// A turn cut by the record limit or by its agent leaving still ends with whole JSON files and
// a whole usage line.
TEST_F(RecorderReader, CutTurnsEndWithWholeFiles) {
  setAIGatewayRecordLimit(64u << 10);
  struct Case {
    std::string name;
    bool agentLeaves;
    std::string status;
  };
  for (const auto& c : {Case{"past the limit", false, "cut"}, Case{"agent left past the limit", true, "cancelled"}}) {
    auto s = session();
    {
      aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
      reader.feed(sseData(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})"));
      for (int i = 0; i < 2000; ++i) reader.feed(answerDelta("piece " + std::to_string(i) + std::string(60, '.')));
      if (c.agentLeaves) {
        reader.close();
      } else {
        reader.end();
      }
    }
    ASSERT_TRUE(s->finalized()) << c.name;
    auto reply = parseJSON(readFile(historyFile("w-1001", "reply.json")).value_or(""));
    ASSERT_TRUE(reply && reply->is_object()) << c.name;
    EXPECT_EQ((*reply)["turn_id"], s->turnID()) << c.name;
    ASSERT_FALSE((*reply)["items"].empty()) << c.name;
    EXPECT_TRUE(getString((*reply)["items"].back(), "text").starts_with("piece 0")) << c.name;
    std::string usage = readFile(historyFile("w-1001", "usage.jsonl")).value_or("");
    ASSERT_TRUE(usage.ends_with("\n")) << c.name;
    usage.pop_back();
    auto line = parseJSON(usage.substr(usage.rfind('\n') + 1));
    ASSERT_TRUE(line && line->is_object()) << c.name << usage;
    EXPECT_EQ(line->value("status", ""), c.status) << c.name;
    EXPECT_EQ(line->value("input_tokens", 0), 25) << c.name;
  }
  setAIGatewayRecordLimit(kDefaultAIGatewayRecordLimit);
}

// Between turns the live store keeps what the next turn needs of a large reply (ids, status,
// totals, spans), not its text; reply.json holds the whole reply, and the next turn starts
// from its totals.
TEST_F(RecorderReader, TheLiveStoreKeepsNoLargeReplyText) {
  auto s = session();
  const std::string piece(4000, 'x');
  {
    aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
    reader.feed(sseData(R"({"type":"message_start","message":{"usage":{"input_tokens":250,"output_tokens":1}}})"));
    for (int i = 0; i < 300; ++i) reader.feed(answerDelta(piece));
    reader.feed(sseData(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}})"));
    reader.end();
  }
  auto live = aiGatewayGetLiveReplySnapshot("w-1001");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->turn_id, s->turnID());
  EXPECT_EQ(live->status, "completed");
  EXPECT_EQ(live->input_tokens, 250);
  EXPECT_EQ(live->output_tokens, s->replyCopy().output_tokens);
  ASSERT_EQ(live->http_requests.size(), 1u);
  EXPECT_EQ(live->http_requests[0].status, "completed");
  EXPECT_LT(live->answer.size() + live->thinking.size() + toJSON(Json(live->items)).size(), size_t{64u << 10});
  Json file = readJSON(historyFile("w-1001", "reply.json"));
  ASSERT_EQ(file["items"].size(), 1u);
  EXPECT_EQ(getString(file["items"][0], "text").size(), piece.size() * 300);
  auto next = session();
  aiGatewayReplySnapshot start = next->replyCopy();
  EXPECT_EQ(start.input_tokens, 250);
  EXPECT_EQ(start.total_tokens, 250);
}

// Payload by payload: the status map kept across text-only payloads is the one built afresh,
// and each live browser event carries its value and the turn's ids in their order.
TEST_F(RecorderReader, LiveEventsAndStatusMapFollowEachPayload) {
  auto s = session();
  Json cur = readJSON(historyFile("w-1001", "current.json"));
  const std::string ids = R"("agent_id":"w-1001","conversation_id":)" + toJSON(cur["conversation_id"]) +
                          R"(,"turn_id":)" + toJSON(cur["turn_id"]) + R"(,"history_id":)" + toJSON(cur["max_history_id"]);
  auto thinking = [](const std::string& t) {
    return sseData(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" + t + R"("}})");
  };
  struct Step {
    std::string payload;
    std::vector<std::string> events;  // "type data" of each live event, status broadcasts left out
  };
  const std::vector<Step> steps = {
      {thinking("  "), {R"(status_change {"status":"thinking",)" + ids + "}", R"(thinking_chunk {"delta":"  ",)" + ids + "}"}},
      {thinking("idea"), {R"(status_change {"status":"thinking",)" + ids + "}", R"(thinking_chunk {"delta":"idea",)" + ids + "}"}},
      {answerDelta(" "), {R"(ai_chunk {"delta":" ",)" + ids + "}"}},
      {answerDelta("Hi \\\"q\\\""), {R"(ai_chunk {"delta":"Hi \"q\"",)" + ids + "}"}},
      {answerDelta(" there"), {R"(ai_chunk {"delta":" there",)" + ids + "}"}},
      {sseData(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"ls"}})"),
       {R"(status_change {"status":"tool_use","tool_name":"ls",)" + ids + "}"}},
      {sseData(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})"),
       {R"(status_change {"status":"tool_use","tool_name":"tool_call",)" + ids + "}"}},
      {answerDelta("more"), {R"(ai_chunk {"delta":"more",)" + ids + "}"}},
  };
  aiGatewayAuditReadCloser reader(s, 200, streamHeaders(false), -1);
  frames();
  for (size_t i = 0; i < steps.size(); ++i) {
    reader.feed(steps[i].payload);
    std::vector<std::string> got;
    for (const auto& f : frames()) {
      if (f["data"].contains("status_map")) continue;
      got.push_back(getString(f, "type") + " " + toJSON(f["data"]));
    }
    EXPECT_EQ(got, steps[i].events) << i;
    aiGatewayReplySnapshot r = s->replyCopy();
    aiGatewayCurrentSnapshot c;
    c.status = r.status;
    c.active_request_ids = {"r"};
    EXPECT_EQ(r.status_map.toJson(), aiGatewayBuildStatusMap(c, r).toJson()) << i;
  }
  reader.end();
}

}  // namespace
}  // namespace zanu
