#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/strings.h"

#include "gateway/adapt_test_util.h"

namespace zanu {
namespace {

using test::Dialect;
using test::SseEvent;

const std::vector<std::string> kStreams = {
    "done_only",        "text_only",     "reasoning_text_call",   "args_before_name",  "parallel_calls",
    "tool_alone",       "finish_length", "finish_content_filter", "no_finish_no_done", "cache_hit_tokens",
    "bad_payload",      "late_data",
};

std::string goldenName(const std::string& stream, Dialect d) {
  return "streams/" + stream + "." + test::dialectName(d) + ".sse";
}

std::vector<SseEvent> convertFixture(Dialect d, const std::string& stream) {
  return test::parseSseEvents(test::convertInChunks(d, test::readAdapterFixture("streams/" + stream + ".sse"), 0));
}

// Every recorded stream, converted whole and in chunks of several sizes, equals its golden
// output event by event (clock ids compared by pattern). ZANU_UPDATE_GOLDENS=1 rewrites the
// golden files from the current output, for review in the diff.
TEST(AdaptStreams, GoldenOutputsInAnyChunking) {
  const bool update = std::getenv("ZANU_UPDATE_GOLDENS") != nullptr;
  for (Dialect d : {Dialect::Responses, Dialect::Messages}) {
    for (const auto& stream : kStreams) {
      SCOPED_TRACE(stream + " -> " + test::dialectName(d));
      std::string input = test::readAdapterFixture("streams/" + stream + ".sse");
      std::string whole = test::normalizeClockIDs(test::convertInChunks(d, input, 0));
      test::parseSseEvents(whole);  // wire form of every event
      if (update) {
        std::ofstream(test::adapterFixturePath(goldenName(stream, d)), std::ios::binary) << whole;
        continue;
      }
      auto want = test::parseSseEvents(test::readAdapterFixture(goldenName(stream, d)));
      for (size_t chunk : {size_t(0), size_t(1), size_t(7), size_t(61), size_t(4096)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        auto got = test::parseSseEvents(test::normalizeClockIDs(test::convertInChunks(d, input, chunk)));
        ASSERT_EQ(test::eventNames(got), test::eventNames(want));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].raw, want[i].raw) << "event " << i;
      }
    }
  }
}

TEST(AdaptStreams, DoneAloneGivesOnlyTheCompletionOrNothing) {
  auto events = convertFixture(Dialect::Responses, "done_only");
  ASSERT_EQ(test::eventNames(events), (std::vector<std::string>{"response.completed", "[DONE]"}));
  const Json& resp = events[0].data["response"];
  EXPECT_TRUE(RE2::FullMatch(getString(resp, "id"), R"(resp_\d{9,})")) << resp;
  EXPECT_EQ(resp["output"], Json::array());
  EXPECT_FALSE(resp.contains("usage"));
  EXPECT_EQ(getString(resp, "status"), "completed");

  EXPECT_TRUE(convertFixture(Dialect::Messages, "done_only").empty());
}

TEST(AdaptStreams, ResponsesItemsTakeOutputIndexesInStartOrder) {
  auto events = convertFixture(Dialect::Responses, "reasoning_text_call");
  // The order of a reply with reasoning, answer text and one call.
  EXPECT_EQ(test::eventNames(events),
            (std::vector<std::string>{
                "response.created", "response.output_item.added", "response.reasoning_summary_part.added",
                "response.reasoning_summary_text.delta", "response.reasoning_summary_text.delta",
                "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                "response.output_item.done", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_item.added",
                "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                "response.output_text.done", "response.content_part.done", "response.output_item.done",
                "response.function_call_arguments.done", "response.output_item.done", "response.completed",
                "[DONE]"}));
  std::map<std::string, int64_t> indexOfKind;
  for (const auto& e : events) {
    if (e.name == "response.output_item.added") indexOfKind[e.data["item"]["type"].get<std::string>()] = e.data["output_index"].get<int64_t>();
  }
  EXPECT_EQ(indexOfKind, (std::map<std::string, int64_t>{{"reasoning", 0}, {"message", 1}, {"function_call", 2}}));

  const Json& resp = events[events.size() - 2].data["response"];
  EXPECT_EQ(getString(resp, "id"), "resp_chatcmpl-7a");
  EXPECT_EQ(getString(resp, "model"), "req-model");
  ASSERT_EQ(resp["output"].size(), 3u);
  EXPECT_EQ(resp["output"][0]["summary"][0]["text"], "Need to list.");
  EXPECT_EQ(resp["output"][1]["content"][0]["text"], "Listing files.");
  EXPECT_EQ(resp["output"][2]["arguments"], "{\"path\":\".\"}");
  EXPECT_EQ(resp["output"][2]["call_id"], "call_1");
  // Usage that came after the finish reason is in the completion.
  EXPECT_EQ(resp["usage"], Json::parse(R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":30},
                                          "output_tokens":20,"total_tokens":120})"));

  auto text = convertFixture(Dialect::Responses, "text_only");
  for (const auto& e : text) {
    EXPECT_FALSE(e.name.find("reasoning") != std::string::npos) << e.raw;
    if (e.data.contains("output_index")) {
      EXPECT_EQ(e.data["output_index"], 0) << e.raw;
    }
  }
}

TEST(AdaptStreams, ArgumentsBeforeTheNameLeaveInOneDeltaAtItemStart) {
  for (Dialect d : {Dialect::Responses, Dialect::Messages}) {
    SCOPED_TRACE(test::dialectName(d));
    auto events = convertFixture(d, "args_before_name");
    std::vector<std::string> deltas;
    bool startedBeforeFirstDelta = false;
    for (const auto& e : events) {
      if (e.name == "response.function_call_arguments.delta") deltas.push_back(e.data["delta"].get<std::string>());
      if (e.name == "content_block_delta") deltas.push_back(e.data["delta"]["partial_json"].get<std::string>());
      if ((e.name == "response.output_item.added" || e.name == "content_block_start") && deltas.empty())
        startedBeforeFirstDelta = true;
    }
    EXPECT_TRUE(startedBeforeFirstDelta);
    EXPECT_EQ(deltas, (std::vector<std::string>{"{\"a\":1}"}));
  }
}

TEST(AdaptStreams, MessagesBlocksStopReasonsAndUsage) {
  auto events = convertFixture(Dialect::Messages, "reasoning_text_call");
  EXPECT_EQ(test::eventNames(events),
            (std::vector<std::string>{"message_start", "ping", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "content_block_start",
                                      "content_block_delta", "content_block_delta", "content_block_stop",
                                      "message_delta", "message_stop"}));
  EXPECT_EQ(events[5].data["index"], 0);  // the text block stops before the tool block starts
  EXPECT_EQ(events[6].data["index"], 1);
  EXPECT_EQ(events[6].data["content_block"]["type"], "tool_use");
  EXPECT_EQ(events[0].data["message"]["model"], "req-model");
  EXPECT_EQ(events[0].data["message"]["id"], "msg_chatcmpl-7a");

  auto tool = convertFixture(Dialect::Messages, "tool_alone");
  for (const auto& e : tool) {
    if (e.data.contains("index")) {
      EXPECT_EQ(e.data["index"], 0) << e.raw;
    }
    if (e.name == "content_block_start") {
      EXPECT_EQ(e.data["content_block"]["type"], "tool_use");
    }
  }

  struct Case {
    std::string stream, stopReason;
    Json usage;
  };
  const std::vector<Case> cases = {
      {"reasoning_text_call", "tool_use", Json::parse(R"({"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20})")},
      {"finish_length", "max_tokens", Json::parse(R"({"output_tokens":0})")},
      {"finish_content_filter", "stop_sequence", Json::parse(R"({"output_tokens":0})")},
      {"no_finish_no_done", "end_turn", Json::parse(R"({"output_tokens":0})")},
      {"text_only", "end_turn", Json::parse(R"({"input_tokens":12,"output_tokens":3})")},
      {"cache_hit_tokens", "end_turn", Json::parse(R"({"cache_read_input_tokens":40,"input_tokens":10,"output_tokens":5})")},
  };
  for (const auto& c : cases) {
    auto ev = convertFixture(Dialect::Messages, c.stream);
    ASSERT_GE(ev.size(), 2u) << c.stream;
    const Json& delta = ev[ev.size() - 2].data;
    EXPECT_EQ(ev.back().name, "message_stop") << c.stream;
    EXPECT_EQ(delta["delta"]["stop_reason"], c.stopReason) << c.stream;
    EXPECT_EQ(delta["usage"], c.usage) << c.stream;
  }
  for (const auto& stream : kStreams) {
    EXPECT_EQ(test::convertInChunks(Dialect::Messages, test::readAdapterFixture("streams/" + stream + ".sse"), 0)
                  .find("[DONE]"),
              std::string::npos)
        << stream;
  }
}

TEST(AdaptStreams, ResponsesCompletionWhateverTheFinish) {
  struct Case {
    std::string stream;
    Json usage;  // null: none
  };
  const std::vector<Case> cases = {
      {"finish_length", nullptr},
      {"no_finish_no_done", nullptr},
      {"cache_hit_tokens", Json::parse(R"({"input_tokens":50,"input_tokens_details":{"cached_tokens":40},
                                           "output_tokens":5,"total_tokens":55})")},
  };
  for (const auto& c : cases) {
    auto ev = convertFixture(Dialect::Responses, c.stream);
    ASSERT_GE(ev.size(), 2u) << c.stream;
    EXPECT_EQ(ev.back().name, "") << c.stream;  // data: [DONE]
    const Json& resp = ev[ev.size() - 2].data["response"];
    EXPECT_EQ(resp["status"], "completed") << c.stream;
    EXPECT_EQ(resp.contains("usage") ? resp["usage"] : Json(), c.usage) << c.stream;
  }
}

// Each converted delta leaves with the feed of the line that brought it.
TEST(AdaptStreams, DeltasLeaveAtOnce) {
  const std::string input = test::readAdapterFixture("streams/reasoning_text_call.sse");
  for (Dialect d : {Dialect::Responses, Dialect::Messages}) {
    SCOPED_TRACE(test::dialectName(d));
    auto conv = test::newConverter(d);
    size_t at = 0;
    int checked = 0;
    while (at < input.size()) {
      size_t nl = input.find('\n', at);
      std::string line = input.substr(at, nl - at + 1);
      at = nl + 1;
      std::string out = conv->feed(line);
      auto payload = parseJSON(trimSpace(line).substr(std::min<size_t>(5, trimSpace(line).size())));
      if (!payload || !payload->is_object()) continue;
      const Json* choice = firstChoice(*payload);
      const Json* delta = choice ? getMember(*choice, "delta") : nullptr;
      std::string content = delta ? getString(*delta, "content") : "";
      if (content.empty()) continue;
      ++checked;
      std::string want = d == Dialect::Responses ? R"("delta":)" + toJSON(Json(content))
                                                 : R"("text":)" + toJSON(Json(content)) + R"(,"type":"text_delta")";
      EXPECT_NE(out.find(want), std::string::npos) << line << " gave " << out;
    }
    EXPECT_EQ(checked, 2);
  }
}

// An upstream that fails mid-stream: what arrived is converted, the closing events are not.
TEST(AdaptStreams, ReadErrorWritesNoClosingEvents) {
  const std::string input = test::readAdapterFixture("streams/reasoning_text_call.sse");
  const std::string cut = input.substr(0, input.find("\"tool_calls\""));  // inside the first tool payload
  const std::string lastWhole = "data: {\"choices\":[{\"delta\":{\"content\":\" tail\"}}]}";  // no newline
  for (Dialect d : {Dialect::Responses, Dialect::Messages}) {
    SCOPED_TRACE(test::dialectName(d));
    auto conv = test::newConverter(d);
    std::string out = conv->feed(cut.substr(0, cut.rfind("\n\n") + 2));
    out += conv->feed(lastWhole);
    out += conv->finish(/*readError=*/true);
    auto names = test::eventNames(test::parseSseEvents(out));
    for (const char* closing : {"response.completed", "[DONE]", "response.output_text.done", "message_delta",
                                "message_stop", "content_block_stop"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), closing), 0) << closing;
    }
    EXPECT_NE(out.find(" tail"), std::string::npos);  // the unterminated line still counted
    EXPECT_EQ(conv->feed("data: [DONE]\n\n"), "");
    EXPECT_EQ(conv->finish(), "");
  }
}

// A server that answers a streaming request with one whole "chat.completion" object: the
// agent gets the events the same reply would have given as a stream, however the body is cut
// into reads; a whole body cut short by a read error gives nothing to close.
TEST(AdaptStreams, WholeReplyToAStreamingRequestConvertsLikeItsStream) {
  const std::string args = R"({\"status\":\"done\"})";
  const std::string stream =
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"Hi there","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"todo_list","arguments":")" +
      args + R"("}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})" +
      "\n\ndata: [DONE]\n\n";
  const std::string whole =
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there","tool_calls":[{"id":"call_1","type":"function","function":{"name":"todo_list","arguments":")" +
      args + R"("}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
  for (Dialect d : {Dialect::Responses, Dialect::Messages}) {
    SCOPED_TRACE(test::dialectName(d));
    const std::string expected = test::normalizeClockIDs(test::convertInChunks(d, stream, 0));
    for (const std::string& body : {whole, "\n  " + whole + "\n"}) {
      for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
        EXPECT_EQ(test::normalizeClockIDs(test::convertInChunks(d, body, chunk)), expected) << "chunk " << chunk;
      }
    }
    auto cut = test::newConverter(d);
    EXPECT_EQ(cut->feed(whole.substr(0, 40)), "");
    EXPECT_EQ(cut->finish(/*readError=*/true), "");
  }
  // What the Messages agent reads out of it: the text, the tool call and the stop reason.
  auto events = test::parseSseEvents(test::convertInChunks(Dialect::Messages, whole, 5));
  std::string text, tool;
  Json stop;
  for (const auto& e : events) {
    if (e.name == "content_block_delta" && e.data["delta"]["type"] == "text_delta") text += e.data["delta"]["text"].get<std::string>();
    if (e.name == "content_block_start" && e.data["content_block"]["type"] == "tool_use") tool = e.data["content_block"]["name"];
    if (e.name == "message_delta") stop = e.data;
  }
  EXPECT_EQ(text, "Hi there");
  EXPECT_EQ(tool, "todo_list");
  EXPECT_EQ(stop["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(stop["usage"]["input_tokens"], 12);
}

// Late data opens a new item of its kind at the next index, with its own id.
TEST(AdaptStreams, LateDataOpensNewItems) {
  auto events = convertFixture(Dialect::Responses, "late_data");
  std::vector<std::pair<std::string, int64_t>> added;
  std::set<std::string> ids;
  for (const auto& e : events) {
    if (e.name != "response.output_item.added") continue;
    added.emplace_back(e.data["item"]["type"].get<std::string>(), e.data["output_index"].get<int64_t>());
    ids.insert(e.data["item"]["id"].get<std::string>());
  }
  EXPECT_EQ(added, (std::vector<std::pair<std::string, int64_t>>{
                       {"reasoning", 0}, {"message", 1}, {"reasoning", 2}, {"function_call", 3}, {"message", 4},
                       {"function_call", 5}}));
  EXPECT_EQ(ids.size(), added.size());
  const Json& output = events[events.size() - 2].data["response"]["output"];
  std::vector<std::string> texts;
  for (const auto& item : output) {
    if (item["type"] == "reasoning") texts.push_back(item["summary"][0]["text"].get<std::string>());
    if (item["type"] == "message") texts.push_back(item["content"][0]["text"].get<std::string>());
    if (item["type"] == "function_call") texts.push_back(item["call_id"].get<std::string>() + item["arguments"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"r1", "r2", "t1t2t3", "t4", "call_l{}", "call_l{\"more\":1}"}));

  auto msgs = convertFixture(Dialect::Messages, "late_data");
  std::vector<std::string> starts;
  for (const auto& e : msgs) {
    if (e.name == "content_block_start")
      starts.push_back(e.data["content_block"]["type"].get<std::string>() + std::to_string(e.data["index"].get<int>()));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"text0", "tool_use1", "text2"}));
}

}  // namespace
}  // namespace zanu
